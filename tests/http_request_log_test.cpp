// The request log: every event logged while a request is handled (layers, access rule, handler
// after it resumed elsewhere) lies in the "request" span whose id the answer carries.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <sstream>

#include "http/access.hpp"
#include "http/liveness.hpp"
#include "http/responses.hpp"
#include "http_test_support.hpp"
#include "logging/log.hpp"

namespace corvantis::http {
namespace {

namespace asio = boost::asio;
using test::Client;
using test::get;
using namespace std::chrono_literals;

using test::LogCapture;

std::string basic_header(const std::string& user_password_base64) {
    return "Authorization: Basic " + user_password_base64 + "\r\n";
}

TEST(HttpRequestLog, EveryEventOfARequestCarriesItsId) {
    LogCapture capture;
    auto app = std::make_shared<App>();
    app->options.request_ids = std::make_shared<std::atomic<std::uint64_t>>(0x42);
    app->options.access =
        basic_auth_rule(auth::new_auth_state(std::nullopt, std::string("pw"), std::nullopt));
    app->router.add("GET", "/health", liveness_handler);
    app->router.add("GET", "/api/v1/tags", [](Request& request) -> asio::awaitable<Response> {
        for (int i = 0; i < 3; ++i) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
            co_await timer.async_wait(asio::use_awaitable);
            CV_LOG_IN(request.spans(), logging::Level::Debug, "corvantis::handlers", "handler resumed",
                      {"round", i});
        }
        co_return bad_request_response(request.spans(), "type must be client or server");
    });
    std::string ok_id, refused_id;
    {
        test::TestServer server;
        const auto port = server.start(app);
        Client client(port);
        // "vornask:pw"
        auto ok = client.request(get("/api/v1/tags?type=x", basic_header("dm9ybmFzazpwdw==")));
        EXPECT_EQ(ok.result_int(), 400);
        EXPECT_EQ(ok.body(), R"({"error":"type must be client or server"})");
        ok_id = std::string(ok["x-request-id"]);
        auto refused = client.request(get("/api/v1/tags?type=x"));
        EXPECT_EQ(refused.result_int(), 401);
        EXPECT_EQ(refused["www-authenticate"], "Basic realm=\"corvantis\"");
        EXPECT_EQ(refused.count("content-type"), 0u);
        EXPECT_EQ(refused.body(), "Unauthorized");
        refused_id = std::string(refused["x-request-id"]);
    }
    EXPECT_EQ(ok_id, "0000000042");
    EXPECT_EQ(refused_id, "0000000043");

    const auto lines = capture.lines();
    // Every event of these requests lies in a "request" span.
    for (const auto& line : lines) EXPECT_NE(line.find("\"name\":\"request\""), std::string::npos) << line;
    auto count_in = [&](const std::string& id, const std::string& needle) {
        int n = 0;
        for (const auto& line : lines) {
            n += line.find(needle) != std::string::npos &&
                 line.find("\"req\":\"" + id + "\"") != std::string::npos;
        }
        return n;
    };
    EXPECT_EQ(count_in(ok_id, "handler resumed"), 3);
    EXPECT_EQ(count_in(ok_id, "Auth succeeded"), 1);
    EXPECT_EQ(count_in(ok_id, "request rejected"), 1);
    EXPECT_EQ(count_in(refused_id, "Auth failed: missing or invalid credentials"), 1);
    EXPECT_EQ(count_in(ok_id, "Request started") + count_in(refused_id, "Request started"), 2);
    bool saw_start = false, saw_completion = false;
    for (const auto& line : lines) {
        if (line.find("Request started") != std::string::npos && line.find(ok_id) != std::string::npos) {
            saw_start = true;
            EXPECT_NE(line.find("\"path\":\"/api/v1/tags\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"method\":\"GET\""), std::string::npos) << line;
        }
        if (line.find("Request completed") != std::string::npos &&
            line.find(refused_id) != std::string::npos) {
            saw_completion = true;
            EXPECT_NE(line.find("\"status\":401"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(saw_start);
    EXPECT_TRUE(saw_completion);
}

TEST(HttpRequestLog, TimedOutRequestHasNoCompletionEvent) {
    LogCapture capture;
    auto app = std::make_shared<App>();
    app->options.request_ids = std::make_shared<std::atomic<std::uint64_t>>(7);
    app->options.request_timeout = 1s;
    app->router.add("GET", "/stuck", [](Request&) -> asio::awaitable<Response> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        co_await timer.async_wait(asio::use_awaitable);
        co_return empty_response(200);
    });
    {
        test::TestServer server;
        Client client(server.start(app));
        EXPECT_EQ(client.request(get("/stuck")).result_int(), 503);
    }
    int started = 0, completed = 0;
    for (const auto& line : capture.lines()) {
        started += line.find("Request started") != std::string::npos;
        completed += line.find("Request completed") != std::string::npos;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(completed, 0);
}

// How many captured lines hold `needle`.
int count_lines(const std::vector<std::string>& lines, std::string_view needle) {
    int n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
}

// A body read that is abandoned, by the request timeout or by a client that leaves half-way, ends
// the request like a handler cut off the same way: no completion event (and no answer of its own).
// A body the client did send but that cannot be read is refused with 400 as before.
TEST(HttpRequestLog, AbandonedBodyReadHasNoCompletionEvent) {
    const std::string partial = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial";
    struct Case {
        const char* name;
        std::uint64_t timeout_secs;
        std::string request;
        bool hang_up;           // the client ends its side after sending
        unsigned status;        // the answer it gets, 0 for none
        const char* completed;  // the completion event expected, null for none
    };
    const Case cases[] = {
        {"request timeout", 1, partial, false, 503, nullptr},
        {"client leaves", 0, partial, true, 0, nullptr},
        {"client leaves under a timeout", 20, partial, true, 0, nullptr},
        {"malformed body", 0, "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         false, 400, "\"status\":400"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        auto app = std::make_shared<App>();
        app->options.request_ids = std::make_shared<std::atomic<std::uint64_t>>(7);
        app->options.request_timeout = std::chrono::seconds(c.timeout_secs);
        app->router.add("POST", "/echo", [](Request& request) -> asio::awaitable<Response> {
            auto body = co_await request.read_body();
            if (!body) co_return std::move(body.error());
            co_return text_response(200, std::move(*body));
        });
        {
            test::TestServer server;
            Client client(server.start(app));
            client.send(c.request);
            if (c.hang_up) client.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
            if (c.status == 0) {
                EXPECT_TRUE(client.closed_without_bytes()) << c.name;
            } else {
                EXPECT_EQ(client.read_response().result_int(), c.status) << c.name;
            }
        }
        const auto lines = capture.lines();
        EXPECT_EQ(count_lines(lines, "Request started"), 1) << c.name;
        const int completed = count_lines(lines, "Request completed");
        if (c.completed == nullptr) {
            EXPECT_EQ(completed, 0) << c.name;
        } else {
            EXPECT_EQ(completed, 1) << c.name;
            for (const auto& line : lines) {
                if (line.find("Request completed") == std::string::npos) continue;
                EXPECT_NE(line.find(c.completed), std::string::npos) << c.name << ": " << line;
            }
        }
    }
}

// At debug, the trace's span lies inside the request span, around the route: its start event after
// "Request started", its end event with the status before "Request completed", and every event of
// the handler inside it. A request the access rule refuses never reaches the trace.
TEST(HttpRequestLog, TraceEventsSitInsideTheRequestLog) {
    LogCapture capture;
    auto app = std::make_shared<App>();
    app->options.request_ids = std::make_shared<std::atomic<std::uint64_t>>(0x42);
    app->options.access = [](const Request& request) -> std::optional<Response> {
        if (request.path() == "/refused") return Response{401, {}, "Unauthorized"};
        return std::nullopt;
    };
    app->router.add("GET", "/work", [](Request& request) -> asio::awaitable<Response> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        CV_LOG_IN(request.spans(), logging::Level::Debug, "corvantis::handlers", "handler ran");
        co_return empty_response(204);
    });
    {
        test::TestServer server;
        Client client(server.start(app));
        EXPECT_EQ(client.request(get("/work?x=1")).result_int(), 204);
        EXPECT_EQ(client.request(get("/refused")).result_int(), 401);
    }
    const auto lines = capture.lines();
    const std::string request_span = R"("span":{"req":"0000000042","name":"request"})";
    const std::string trace_span = R"("span":{"method":"GET","path":"/work","name":"http"},)"
                                   R"("spans":[{"req":"0000000042","name":"request"},)";
    // The events of the first request in their order, each with the innermost span it must lie in.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Request started", request_span},
        {"request received", trace_span},
        {"handler ran", trace_span},
        {"response ready", trace_span},
        {"Request completed", request_span},
    };
    std::vector<std::string> first;
    for (const auto& line : lines) {
        if (line.find("\"req\":\"0000000042\"") != std::string::npos) first.push_back(line);
    }
    ASSERT_EQ(first.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(first[i].find("\"message\":\"" + expected[i].first + "\""), std::string::npos) << first[i];
        EXPECT_NE(first[i].find(expected[i].second), std::string::npos) << first[i];
    }
    EXPECT_NE(first[3].find("\"status\":204"), std::string::npos) << first[3];
    EXPECT_NE(first[3].find("\"target\":\"corvantis::http\""), std::string::npos) << first[3];
    EXPECT_NE(first[3].find("\"level\":\"DEBUG\""), std::string::npos) << first[3];
    // The refused request: the request log's two events and nothing of the trace.
    EXPECT_EQ(count_lines(lines, "0000000043"), 2);
    EXPECT_EQ(count_lines(lines, "request received"), 1);
}

}  // namespace
}  // namespace corvantis::http
