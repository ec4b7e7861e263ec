// The HTTP server core end to end on a loopback port: routing, layers, bodies, timeouts, drain.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "http/liveness.hpp"
#include "http/responses.hpp"
#include "http_test_support.hpp"

namespace corvantis::http {
namespace {

namespace asio = boost::asio;
using test::Client;
using test::get;
using test::TestServer;
using namespace std::chrono_literals;

asio::awaitable<Response> echo_query(Request& request) {
    co_return text_response(200, std::string(request.query()));
}

asio::awaitable<Response> echo_body(Request& request) {
    auto body = co_await request.read_body();
    if (!body) co_return std::move(body.error());
    co_return text_response(200, std::move(*body));
}

asio::awaitable<Response> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return text_response(200, "slept");
}

// What a handler tells the test: that it has started, and that it was cancelled.
struct HandlerProbe {
    test::Latch started;
    test::Latch cancelled;
};

// A handler that waits 30 s unless cancelled.
Handler stuck_handler(std::shared_ptr<HandlerProbe> probe) {
    return [probe](Request&) -> asio::awaitable<Response> {
        probe->started.set();
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) probe->cancelled.set();
        co_return text_response(200, "late");
    };
}

// A handler that sleeps for `delay` after telling the test it has started.
Handler slow_handler(std::shared_ptr<HandlerProbe> probe, std::chrono::milliseconds delay) {
    return [probe, delay](Request&) -> asio::awaitable<Response> {
        probe->started.set();
        return sleep_for(delay);
    };
}

// A sweep period for the tests of parking and of the departure watch, and a wait that spans
// several sweeps: a connection is parked (an answer watched) after one to two of them.
constexpr std::chrono::milliseconds kShortSweep{50};
constexpr std::chrono::milliseconds kSweeps = 6 * kShortSweep;

struct AppConfig {
    std::uint64_t timeout_secs = 0;
    std::uint64_t first_id = 0x12345;
    AccessRule access;
};

std::shared_ptr<App> make_app(AppConfig config = {}) {
    auto app = std::make_shared<App>();
    app->options.request_ids = std::make_shared<std::atomic<std::uint64_t>>(config.first_id);
    app->options.request_timeout = std::chrono::seconds(config.timeout_secs);
    app->options.access = std::move(config.access);
    app->router.add("GET", "/health", liveness_handler);
    app->router.add("GET", "/api/v1/tags", echo_query);
    app->router.add("POST", "/echo", echo_body);
    app->router.add("POST", "/big", echo_body, 4096);
    app->router.add("GET", "/slow", [](Request&) { return sleep_for(500ms); });
    app->router.add("POST", "/message/{id}", [](Request& r) -> asio::awaitable<Response> {
        co_return text_response(200, std::string(r.path_param()));
    });
    return app;
}

bool is_request_id(const std::string& text) {
    return text.size() == 10 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(HttpServer, HealthAnswersWithRequestIdsThatCountUp) {
    TestServer server;
    const auto port = server.start(make_app({.timeout_secs = 0, .first_id = 0xFF'FFFF'FFFF, .access = {}}));
    Client client(port);
    auto first = client.request(get("/health", "X-Request-ID: mine\r\n"));
    EXPECT_EQ(first.result_int(), 200);
    EXPECT_EQ(first.body(), R"({"status":"ok","version":"1.12.6-bcd8897"})");
    EXPECT_EQ(first["content-type"], "application/json");
    EXPECT_EQ(first["x-request-id"], "ffffffffff");
    auto second = client.request(get("/health?x=1"));  // same connection: keep-alive
    EXPECT_EQ(second.result_int(), 200);
    EXPECT_EQ(second["x-request-id"], "0000000000");
}

TEST(HttpServer, RawPathsMatchExactlyElse404And405) {
    TestServer server;
    const auto port = server.start(make_app());
    Client client(port);
    struct Case {
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {get("/api/v1/tags?type=client"), 200},
        {get("//api/v1/tags"), 404},
        {get("/%61pi/v1/tags"), 404},
        {get("/x/../api/v1/tags"), 404},
        {get("/api/v1/tags/"), 404},
        {get("/API/v1/tags"), 404},
        {get("/nowhere"), 404},
        {"POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405},
        {"DELETE /echo HTTP/1.1\r\nHost: t\r\n\r\n", 405},
        {"POST /message/abc HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200},
        {"POST /message/ HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404},
        {"POST /message/a/b HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        auto response = client.request(c.request);
        EXPECT_EQ(response.result_int(), c.status) << c.request;
        EXPECT_TRUE(is_request_id(std::string(response["x-request-id"]))) << c.request;
    }
    auto not_allowed = client.request("PUT /health HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(not_allowed["allow"], "GET,HEAD");
    auto query = client.request(get("/api/v1/tags?type=a%20b&type=c+d"));
    EXPECT_EQ(query.body(), "type=a%20b&type=c+d");
    auto param = client.request("POST /message/abc HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(param.body(), "abc");
}

TEST(HttpServer, HeadAnswersLikeGetWithoutBody) {
    TestServer server;
    const auto port = server.start(make_app());
    Client client(port);
    auto head = client.request("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head["content-type"], "application/json");
    EXPECT_EQ(head["content-length"], "42");
    EXPECT_TRUE(head.body().empty());
    // The connection is still in step: the next answer is read whole.
    auto next = client.request(get("/health"));
    EXPECT_EQ(next.body().size(), 42u);
}

TEST(HttpServer, BodyLimitsPerRoute) {
    TestServer server;
    const auto port = server.start(make_app());
    auto post = [](const std::string& path, std::size_t size) {
        return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) +
               "\r\n\r\n" + std::string(size, 'b');
    };
    {
        Client client(port);
        auto ok = client.request(post("/echo", 1024));
        EXPECT_EQ(ok.result_int(), 200);
        EXPECT_EQ(ok.body().size(), 1024u);
        auto big_route = client.request(post("/big", 4096));
        EXPECT_EQ(big_route.result_int(), 200);
    }
    for (const auto& [path, size] : {std::pair<std::string, std::size_t>{"/echo", 1025}, {"/big", 4097}}) {
        Client client(port);
        auto refused = client.request(post(path, size));
        EXPECT_EQ(refused.result_int(), 413);
        EXPECT_EQ(refused.body(), "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(refused["content-type"], "text/plain; charset=utf-8");
        EXPECT_TRUE(is_request_id(std::string(refused["x-request-id"])));
    }
    {
        // Chunked: the limit holds while reading.
        Client client(port);
        auto refused = client.request(
            "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            "400\r\n" +
            std::string(1024, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n");
        EXPECT_EQ(refused.result_int(), 413);
    }
    {
        // A route that never reads the body neither refuses it nor loses the connection's step.
        Client client(port);
        auto ignored = client.request("GET /health HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" +
                                      std::string(5000, 'x'));
        EXPECT_EQ(ignored.result_int(), 200);
        EXPECT_EQ(client.request(get("/health")).result_int(), 200);
    }
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheHandlerReads) {
    TestServer server;
    const auto port = server.start(make_app());
    Client client(port);
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto interim = client.read_response();
    EXPECT_EQ(interim.result_int(), 100);
    auto final_answer = client.request("hello");
    EXPECT_EQ(final_answer.result_int(), 200);
    EXPECT_EQ(final_answer.body(), "hello");

    // Over the limit: refused without asking for the body.
    Client other(port);
    auto refused = other.request(
        "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n");
    EXPECT_EQ(refused.result_int(), 413);
}

TEST(HttpServer, RequestTimeoutCancelsTheHandlerAndAnswers503) {
    auto probe = std::make_shared<HandlerProbe>();
    auto app = make_app({.timeout_secs = 1, .first_id = 0, .access = {}});
    app->router.add("GET", "/stuck", stuck_handler(probe));
    // Needs more than what is left of the previous request's second, less than a whole one.
    app->router.add("GET", "/slower", [](Request&) { return sleep_for(800ms); });
    app->router.add("POST", "/stuck-post", [](Request& r) -> asio::awaitable<Response> {
        auto body = co_await r.read_body();
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        co_await timer.async_wait(asio::use_awaitable);
        co_return text_response(200, body ? *body : std::string());
    });
    TestServer server;
    const auto port = server.start(app);
    Client client(port);
    const auto started = std::chrono::steady_clock::now();
    auto response = client.request(get("/stuck"));
    EXPECT_EQ(response.result_int(), 503);
    EXPECT_TRUE(response.body().empty());
    EXPECT_EQ(response.count("x-request-id"), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(probe->cancelled.wait());
    // The connection carries on with the next request. Its deadline, still pending when the next
    // request starts, must not cut that one short: each request gets its whole second, so a
    // handler that needs 800 ms after one of 500 ms still answers.
    EXPECT_EQ(client.request(get("/slow")).result_int(), 200);
    EXPECT_EQ(client.request(get("/slower")).result_int(), 200);

    // A request with a body is answered on the connection's own task; after its timeout the same
    // connection answers the next request as usual.
    Client poster(port);
    auto stuck_post = poster.request("POST /stuck-post HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(stuck_post.result_int(), 503);
    EXPECT_TRUE(stuck_post.keep_alive());
    auto echoed = poster.request("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nagain");
    EXPECT_EQ(echoed.result_int(), 200);
    EXPECT_EQ(echoed.body(), "again");

    // A body that stops arriving is abandoned too; the connection cannot be reused after it.
    Client slow_body(port);
    const auto body_started = std::chrono::steady_clock::now();
    auto abandoned =
        slow_body.request("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial");
    EXPECT_EQ(abandoned.result_int(), 503);
    EXPECT_FALSE(abandoned.keep_alive());
    EXPECT_LT(std::chrono::steady_clock::now() - body_started, 10s);
}

TEST(HttpServer, ClientThatHangsUpAbandonsTheRequest) {
    // With a request timeout and without one (the handler then runs without a deadline of its own).
    for (const std::uint64_t timeout : {0, 20}) {
        auto probe = std::make_shared<HandlerProbe>();
        auto app = make_app({.timeout_secs = timeout, .first_id = 0, .access = {}});
        app->options.park_sweep = kShortSweep;
        app->router.add("GET", "/stuck", stuck_handler(probe));
        TestServer server;
        const auto port = server.start(app);
        {
            Client client(port);
            client.send(get("/stuck"));
            ASSERT_TRUE(probe->started.wait());
        }
        EXPECT_TRUE(probe->cancelled.wait()) << timeout;
    }
    // An answer that takes long is watched for the client's departure (from the second sweep on):
    // a client that only pipelines its next request, or simply waits, is not taken for gone, and
    // its connection carries on.
    auto app = make_app({.timeout_secs = 20, .first_id = 0, .access = {}});
    app->options.park_sweep = kShortSweep;
    app->router.add("GET", "/long", [](Request&) { return sleep_for(kSweeps); });
    TestServer server;
    const auto port = server.start(app);
    Client client(port);
    client.send(get("/long") + get("/health"));
    EXPECT_EQ(client.read_response().body(), "slept");
    EXPECT_EQ(client.read_response().result_int(), 200);
    EXPECT_EQ(client.request(get("/long")).body(), "slept");
    EXPECT_EQ(client.request(get("/api/v1/tags?after=long")).body(), "after=long");
}

TEST(HttpServer, AccessRuleRefusesInsideTheRequestLog) {
    auto app = make_app(
        {.timeout_secs = 0, .first_id = 0, .access = [](const Request& r) -> std::optional<Response> {
             if (r.path() == "/health") return std::nullopt;
             Response refusal{401, {}, "Unauthorized"};
             refusal.headers.add("www-authenticate", "Basic realm=\"corvantis\"");
             return refusal;
         }});
    TestServer server;
    const auto port = server.start(app);
    Client client(port);
    auto refused = client.request(get("/api/v1/tags?type=client"));
    EXPECT_EQ(refused.result_int(), 401);
    EXPECT_EQ(refused.body(), "Unauthorized");
    EXPECT_TRUE(is_request_id(std::string(refused["x-request-id"])));
    // The rule sees unknown paths too (it runs before routing).
    EXPECT_EQ(client.request(get("/nowhere")).result_int(), 401);
    EXPECT_EQ(client.request(get("/health")).result_int(), 200);
}

TEST(HttpServer, PipelinedRequestsAndLongQueries) {
    TestServer server;
    const auto port = server.start(make_app());
    Client client(port);
    client.send(get("/health") + get("/api/v1/tags?a=1"));
    EXPECT_EQ(client.read_response().result_int(), 200);
    EXPECT_EQ(client.read_response().body(), "a=1");
    // Up to 576 KiB of header: room for a series query naming 4,096 tags.
    const std::string query(570 * 1024, 'q');
    EXPECT_EQ(client.request(get("/api/v1/tags?" + query)).body(), query);
    Client too_long(port);
    auto refused = too_long.request(get("/api/v1/tags?" + std::string(580 * 1024, 'q')));
    EXPECT_EQ(refused.result_int(), 431);
}

TEST(HttpServer, SlowHeadersAndIdleConnectionsTimeOut) {
    auto app = make_app();
    app->options.header_timeout = 300ms;
    TestServer server;
    const auto port = server.start(app);
    Client partial(port);
    partial.send("GET /health HTTP/1.1\r\nHost:");
    Client idle(port);
    EXPECT_EQ(idle.request(get("/health")).result_int(), 200);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(partial.closed_without_bytes());
    EXPECT_TRUE(idle.closed_without_bytes());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Connections silent for a sweep or two are parked (their task, read buffer and frames go); they
// are served as before when the next request comes, pipelined or in pieces that straddle a sweep,
// and the header timeout still closes one that stays silent. Bytes that wake a parked connection
// meet the header deadline of the read that was parked, not a new one.
TEST(HttpServer, ParkedConnectionsServeTheirNextRequestAndStillTimeOut) {
    auto app = make_app();
    app->options.park_sweep = kShortSweep;
    // Long enough for the steps below: the header timeout counts from the start of the wait.
    app->options.header_timeout = 3s;
    TestServer server;
    const auto port = server.start(app);
    Client pipelined(port);
    Client pieces(port);
    Client silent(port);
    Client woken(port);
    for (Client* client : {&pipelined, &pieces, &silent, &woken})
        EXPECT_EQ(client->request(get("/health")).result_int(), 200);
    const auto answered = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSweeps);

    pipelined.send(get("/health") + get("/api/v1/tags?a=1"));
    EXPECT_EQ(pipelined.read_response().result_int(), 200);
    EXPECT_EQ(pipelined.read_response().body(), "a=1");
    pieces.send("GET /api/v1/tags?b=2 HTTP/1.1\r\n");
    std::this_thread::sleep_for(kSweeps);  // sweeps see the read of the partial header
    pieces.send("Host: t\r\n\r\n");
    const auto answer = pieces.read_response();
    EXPECT_EQ(answer.body(), "b=2") << answer.result_int();
    // Woken a second into its wait, it still closes with the silent one, not a second later.
    std::this_thread::sleep_until(answered + 1s);
    woken.send("GET /health HTTP/1.1\r\n");
    EXPECT_TRUE(silent.closed_without_bytes());
    const auto silent_closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(woken.closed_without_bytes());
    EXPECT_LT(std::chrono::steady_clock::now() - silent_closed, 500ms);
    EXPECT_LT(silent_closed - answered, 4500ms);
}

TEST(HttpServer, DrainClosesParkedConnectionsAtOnce) {
    auto probe = std::make_shared<HandlerProbe>();
    auto app = make_app();
    app->options.park_sweep = kShortSweep;
    app->router.add("GET", "/slow-probe", slow_handler(probe, 500ms));
    TestServer server;
    const auto port = server.start(app);
    Client parked(port);
    Client busy(port);
    for (Client* client : {&parked, &busy}) EXPECT_EQ(client->request(get("/health")).result_int(), 200);
    std::this_thread::sleep_for(kSweeps);
    busy.send(get("/slow-probe"));  // woken from parking, answered while the drain runs
    ASSERT_TRUE(probe->started.wait());
    server.begin_stop();
    EXPECT_EQ(busy.read_response().body(), "slept");
    EXPECT_TRUE(parked.closed_without_bytes());
    EXPECT_TRUE(server.finished_within(2000ms));
}

TEST(HttpServer, MalformedRequestGets400AndClose) {
    TestServer server;
    const auto port = server.start(make_app());
    Client client(port);
    auto response = client.request("GARBAGE\r\n\r\n");
    EXPECT_EQ(response.result_int(), 400);
    EXPECT_TRUE(client.closed_without_bytes());
}

TEST(HttpServer, DrainClosesIdleConnectionsAndFinishesRequestsInFlight) {
    auto probe = std::make_shared<HandlerProbe>();
    auto app = make_app();
    app->router.add("GET", "/slow-probe", slow_handler(probe, 500ms));
    TestServer server;
    const auto port = server.start(app);
    Client idle(port);
    EXPECT_EQ(idle.request(get("/health")).result_int(), 200);  // now an idle keep-alive connection
    Client busy(port);
    busy.send(get("/slow-probe"));
    ASSERT_TRUE(probe->started.wait());
    server.begin_stop();
    auto answer = busy.read_response();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), "slept");
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_TRUE(server.finished_within(3000ms));
    EXPECT_TRUE(idle.closed_without_bytes());
    boost::system::error_code ec;
    Client* late = nullptr;
    try {
        late = new Client(port);
    } catch (const boost::system::system_error&) {
    }
    EXPECT_EQ(late, nullptr) << "the listener still accepts";
    delete late;
}

TEST(HttpResponses, ErrorAnswers) {
    auto busy = busy_response("server overloaded", 5);
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, R"({"error":"server overloaded"})");
    EXPECT_EQ(busy.headers.find("Retry-After"), "5");
    EXPECT_EQ(busy.headers.find("content-type"), "application/json");
    EXPECT_FALSE(busy_response("server overloaded", 0).headers.find("retry-after"));
    EXPECT_EQ(storage_error_response().status, 500u);
    EXPECT_EQ(storage_error_response().body, R"({"error":"internal storage error"})");
    auto bad = bad_request_response(nullptr, "a \"quoted\" \\ \n\x01 é");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, "{\"error\":\"a \\\"quoted\\\" \\\\ \\n\\u0001 é\"}");
}

TEST(HttpResponses, JsonContentType) {
    for (const char* yes :
         {"application/json", "Application/JSON; charset=utf-8", "  application/json  ;x=y"}) {
        EXPECT_TRUE(is_json_content_type(yes)) << yes;
    }
    for (const char* no :
         {"application/json-seq", "text/json", "application/vnd.api+json", "application/jsonx", ""}) {
        EXPECT_FALSE(is_json_content_type(no)) << no;
    }
}

// The configuration gives the request timeout in whole seconds. One too long for the clock
// saturates, and the server then answers as without a timeout (no overflowing deadline).
TEST(HttpServer, TimeoutsFromSecondsSaturate) {
    constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(timeout_from_secs(0), 0ms);
    EXPECT_EQ(timeout_from_secs(10), 10s);
    EXPECT_EQ(timeout_from_secs(kHuge), std::chrono::milliseconds::max());
    for (const std::uint64_t secs : {std::uint64_t{200} * 365 * 24 * 3600, kHuge}) {
        auto app = make_app();
        app->options.request_timeout = timeout_from_secs(secs);
        TestServer server;
        Client client(server.start(app));
        const auto answer = client.request(get("/slow"));
        EXPECT_EQ(answer.result_int(), 200) << secs;
        EXPECT_EQ(answer.body(), "slept") << secs;
    }
}

TEST(HttpRequestIds, FormatAndSeed) {
    EXPECT_EQ(format_request_id(0), "0000000000");
    EXPECT_EQ(format_request_id(0x1'00AB'CDEF'0123ULL), "abcdef0123");
    using std::chrono::system_clock;
    EXPECT_EQ(request_id_seed(system_clock::time_point(std::chrono::milliseconds(0x1'2345'6789'ABLL))),
              0x23'4567'89ABULL);
    EXPECT_EQ(request_id_seed(system_clock::time_point(-std::chrono::milliseconds(5))), 0u);
}

}  // namespace
}  // namespace corvantis::http
