// GET and POST "/api/v1/series" over a real server: painting and following real rings across a
// restart and a run change, POST answering like GET, every refusal of both routes, the route's body
// limit, the header limit for the largest tag list, the gate, and a timed-out call giving its
// permits back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/serving.hpp"
#include "handlers/handlers.hpp"
#include "handlers/series.hpp"
#include "http_test_support.hpp"
#include "series_test_support.hpp"

namespace corvantis::handlers {
namespace {

using service::testing::Limits;
using service::testing::series_state;
using service::testing::settings_with_tags;
using service::testing::stand_in_dispatcher;
using service::testing::Traffic;
using test::get;
using Answer = test::bhttp::response<test::bhttp::string_body>;

// Options for one SeriesServer: `limits` feeds both the shared state and the series body limit,
// and `stand_in` replaces only the client dispatcher; the server-side dispatcher is always a real
// one.
struct SeriesOptions {
    Limits limits;
    std::uint64_t request_timeout_secs = 0;
    // Copied only into the client dispatcher's settings; FollowAcrossARunChange sets it to 1 so
    // that a silent client tag gets evicted while the test waits.
    std::uint64_t idle_timeout = 0;
    std::shared_ptr<Traffic> stand_in;  // when set, client requests go to the stand-in dispatcher
};

// The series and collect routes over fresh dispatchers.
class SeriesServer {
  public:
    explicit SeriesServer(SeriesOptions options = {}) {
        auto ex = server_.executor();
        auto settings = settings_with_tags(25);
        settings.idle_timeout = options.idle_timeout;
        auto client = options.stand_in ? stand_in_dispatcher(ex, options.stand_in)
                                       : storage::spawn_dispatcher<models::ClientStats>(ex, settings);
        state_ = series_state(std::move(client),
                              storage::spawn_dispatcher<models::ServerStats>(ex, settings_with_tags(5)),
                              options.limits);
        auto app = std::make_shared<http::App>();
        register_main_routes(app->router, state_);
        // The series body limit is derived from `max_tags`; BodyAndHeaderLimits expects 2 * 112 +
        // 1024 = 1248 bytes when `max_tags` is 2.
        register_series_routes(app->router, state_,
                               static_cast<std::size_t>(app::series_body_limit(options.limits.max_tags)));
        app->options.request_timeout = std::chrono::seconds(options.request_timeout_secs);
        // The port is kept because each request opens its own connection to it.
        port_ = server_.start(app);
    }
    // Stops the server before the shared state and dispatchers go away with the members.
    ~SeriesServer() { server_.stop(); }

    // A fresh test::Client per call, so no connection state carries over from one request to the
    // next.
    Answer request(const std::string& raw) {
        test::Client client(port_);
        return client.request(raw);
    }
    Answer get_target(const std::string& target) { return request(get(target)); }
    // Builds a raw HTTP/1.1 POST. An empty `content_type` leaves the header out entirely, which
    // the 415 refusal case relies on.
    Answer post(const std::string& path, const std::string& body,
                const std::string& content_type = "application/json") {
        std::string raw = "POST " + path + " HTTP/1.1\r\nHost: test\r\n";
        if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
        // Content-Length is the exact body size, so bodies padded with spaces are measured byte
        // for byte against the route's limit.
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return request(raw);
    }
    Answer post_series(const std::string& body, const std::string& content_type = "application/json") {
        return post("/api/v1/series", body, content_type);
    }
    // One client record; counters and gauges as given.
    void collect(const std::string& tag, int second, std::uint64_t uptime_ms, std::uint64_t lost,
                 std::uint64_t rtt_p99_ns) {
        // `uptime_ms` is written as both uptime_ms and sent, so `sent` grows with uptime and falls
        // with it on a restart. The seconds field is zero-padded into the timestamp.
        const auto answer =
            post("/api/v1/collect",
                 fmt::format(
                     R"({{"tag":"{}","timestamp":"2024-05-01T12:00:{:02}Z","event":"stats","uptime_ms":{},)"
                     R"("sent":{},"received":1,"rtt_avg_ns":1,"rtt_min_ns":1,"rtt_max_ns":1,"rtt_p99_ns":{},)"
                     R"("lost":{},"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,)"
                     R"("recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,)"
                     R"("icmp_network_unreachable":0}})",
                     tag, second, uptime_ms, uptime_ms, rtt_p99_ns, lost));
        // EXPECT rather than ASSERT: a refused record is reported with its body, and the calling
        // test carries on.
        EXPECT_EQ(answer.result_int(), 202) << answer.body();
    }

    // Gives tests the shared state so they can hold or inspect the series gate's permits directly.
    const service::SharedAppState& state() const { return state_; }

  private:
    test::TestServer server_;
    service::SharedAppState state_;
    unsigned short port_ = 0;
};

// The run text of the first entry for `tag` in an answer.
std::string run_of(const std::string& body, const std::string& tag) {
    // The run is generated, so tests read it back from the first `"next":"TAG:RUN:` they find.
    std::smatch match;
    const std::regex pattern("\"next\":\"" + tag + ":([0-9a-f]{16}):");
    // On no match it returns readable text instead of throwing, so later comparisons fail with a
    // clear message.
    if (!std::regex_search(body, match, pattern)) return "no run for " + tag;
    return match[1];
}

// Answers render timestamps with nine fractional digits even though collect sends whole seconds.
std::string stamp(int second) {
    return fmt::format("2024-05-01T12:00:{:02}.000000000Z", second);
}

// edge-1: a restart between sequences 2 and 3 (uptime falls, the counters start again).
void fill_edge_1(SeriesServer& server) {
    // Uptime falls from 3000 to 500 at index 3, which marks sequence 3 as a restart.
    const std::uint64_t uptime[] = {1000, 2000, 3000, 500, 1500, 2500};
    const std::uint64_t lost[] = {0, 2, 5, 1, 1, 4};
    for (int i = 0; i < 6; ++i) {
        // rtt_p99_ns is 100 * (i + 1), a gauge shown as given: 400, 500, 600 for sequences 3 to 5.
        server.collect("edge-1", i, uptime[i], lost[i], 100 * static_cast<std::uint64_t>(i + 1));
    }
}

TEST(SeriesRoutes, PaintAndFollowAcrossARestart) {
    SeriesServer server;
    fill_edge_1(server);
    // edge-2 exists in storage but is not named, so it must not appear in the answer.
    server.collect("edge-2", 7, 10, 0, 9);

    // Names `lost` twice and `edge-1` twice; the answer lists each once, and the unknown `nope`
    // goes to "missing". samples=4 yields three points, sequences 3 to 5.
    const auto paint = server.get_target(
        "/api/v1/series?type=client&fields=lost,rtt_p99_ns,lost&tag=edge-1&tag=nope,edge-1&samples=4");
    ASSERT_EQ(paint.result_int(), 200) << paint.body();
    EXPECT_EQ(paint[test::bhttp::field::content_type], "application/json");
    const std::string run = run_of(paint.body(), "edge-1");
    // lost is a counter shown as a delta: null at sequence 3 because of the restart, then 1-1=0
    // and 4-1=3. Keys come out in alphabetical order.
    EXPECT_EQ(
        paint.body(),
        fmt::format(R"({{"busy":[],"failed":[],"fields":["lost","rtt_p99_ns"],"missing":["nope"],"series":[)"
                    R"({{"cursor":5,"gap":false,"lost":[null,0,3],"max_sequence":5,"min_sequence":0,)"
                    R"("next":"edge-1:{0}:5","reset":false,"restart":[true,false,false],)"
                    R"("rtt_p99_ns":[400,500,600],"run":"{0}","sequence":[3,4,5],"tag":"edge-1",)"
                    R"("timestamp":["{1}","{2}","{3}"],"truncated":false}}]}})",
                    run, stamp(3), stamp(4), stamp(5)));

    // time=offset replaces the timestamp array with t0 and dt_ms. sent deltas are 1500-500=1000
    // and 2500-1500=1000, and samples=3 gives sequences 4 and 5.
    const auto offset =
        server.get_target("/api/v1/series?type=client&fields=sent&tag=edge-1&samples=3&time=offset");
    EXPECT_EQ(
        offset.body(),
        fmt::format(R"({{"busy":[],"failed":[],"fields":["sent"],"missing":[],"series":[)"
                    R"({{"cursor":5,"dt_ms":[0,1000],"gap":false,"max_sequence":5,"min_sequence":0,)"
                    R"("next":"edge-1:{0}:5","reset":false,"restart":[false,false],"run":"{0}",)"
                    R"("sent":[1000,1000],"sequence":[4,5],"t0":"{1}","tag":"edge-1","truncated":false}}]}})",
                    run, stamp(4)));

    // Follow with a limit: the walk stops at its limit and "next" continues right behind it.
    const auto first =
        server.get_target("/api/v1/series?type=client&fields=lost&after=edge-1:" + run + ":1&limit=2");
    // From cursor 1, limit=2 gives sequences 2 and 3: lost 5-2=3, then null at the restart. next
    // then points at 3.
    EXPECT_NE(first.body().find(R"("lost":[3,null],)"), std::string::npos) << first.body();
    EXPECT_NE(first.body().find(R"("sequence":[2,3],)"), std::string::npos) << first.body();
    EXPECT_NE(first.body().find(R"("truncated":true)"), std::string::npos) << first.body();
    EXPECT_NE(first.body().find("\"next\":\"edge-1:" + run + ":3\""), std::string::npos) << first.body();
    const auto rest =
        server.get_target("/api/v1/series?type=client&fields=lost&after=edge-1:" + run + ":3&limit=2");
    // From 3 the walk reaches the ring's end at 5 (lost 1-1=0, 4-1=3), so the answer is not
    // truncated.
    EXPECT_NE(rest.body().find(R"("lost":[0,3],)"), std::string::npos) << rest.body();
    EXPECT_NE(rest.body().find(R"("truncated":false)"), std::string::npos) << rest.body();
    EXPECT_NE(rest.body().find(R"("gap":false)"), std::string::npos) << rest.body();

    // The legacy cursor carries no run: nothing new yet, then the new record.
    const auto idle = server.get_target("/api/v1/series?type=client&fields=lost&after=edge-1:5");
    // A cursor at the newest sequence gives an empty walk that keeps the cursor at 5.
    EXPECT_NE(idle.body().find(R"("cursor":5,)"), std::string::npos) << idle.body();
    EXPECT_NE(idle.body().find(R"("sequence":[],)"), std::string::npos) << idle.body();
    // Uptime 3500 is above 2500, so there is no restart, and lost becomes 6-4=2 at sequence 6.
    server.collect("edge-1", 6, 3500, 6, 700);
    const auto fresh = server.get_target("/api/v1/series?type=client&fields=lost&after=edge-1:5");
    EXPECT_NE(fresh.body().find(R"("lost":[2],)"), std::string::npos) << fresh.body();
    EXPECT_NE(fresh.body().find(R"("sequence":[6],)"), std::string::npos) << fresh.body();

    // A cursor ahead of the ring: reset, and a repaint.
    const auto ahead =
        server.get_target("/api/v1/series?type=client&fields=lost&after=edge-1:" + run + ":99");
    // Sequence 99 lies beyond the ring's newest sequence, so the answer flags a gap and a reset.
    EXPECT_NE(ahead.body().find(R"("gap":true,)"), std::string::npos) << ahead.body();
    EXPECT_NE(ahead.body().find(R"("reset":true,)"), std::string::npos) << ahead.body();
}

TEST(SeriesRoutes, FollowAcrossARunChange) {
    SeriesOptions options;
    options.idle_timeout = 1;
    SeriesServer server(options);
    server.collect("edge-9", 0, 1000, 0, 1);
    server.collect("edge-9", 1, 2000, 1, 1);
    server.collect("edge-9", 2, 3000, 3, 1);
    const auto before = server.get_target("/api/v1/series?type=client&fields=lost&tag=edge-9");
    const std::string old_run = run_of(before.body(), "edge-9");

    // The silent tag is evicted; its next record starts a new ring under a new run.
    bool evicted = false;
    // Polls the tags route up to 100 times, 50 ms apart, about five seconds in all, until edge-9
    // is gone.
    for (int i = 0; i < 100 && !evicted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        evicted = server.get_target("/api/v1/tags?type=client").body().find("edge-9") == std::string::npos;
    }
    ASSERT_TRUE(evicted);
    // The new ring starts from sequence 0; its single point is sequence 1 with lost 2-0=2.
    server.collect("edge-9", 5, 100, 0, 1);
    server.collect("edge-9", 6, 200, 2, 1);

    const auto after =
        server.get_target("/api/v1/series?type=client&fields=lost&after=edge-9:" + old_run + ":2");
    const std::string new_run = run_of(after.body(), "edge-9");
    EXPECT_NE(new_run, old_run);
    EXPECT_EQ(new_run.size(), 16u);
    EXPECT_NE(after.body().find(R"("gap":true,)"), std::string::npos) << after.body();
    EXPECT_NE(after.body().find(R"("reset":true,)"), std::string::npos) << after.body();
    EXPECT_NE(after.body().find(R"("lost":[2],)"), std::string::npos) << after.body();
    EXPECT_NE(after.body().find("\"next\":\"edge-9:" + new_run + ":1\""), std::string::npos) << after.body();
}

TEST(SeriesRoutes, PostAnswersLikeGet) {
    SeriesServer server;
    fill_edge_1(server);
    server.collect("edge-2", 7, 10, 0, 9);
    const std::string run =
        run_of(server.get_target("/api/v1/series?type=client&fields=lost&tag=edge-1").body(), "edge-1");

    struct Pair {
        std::string get;
        std::string post;
    };
    // POST accepts arrays or comma strings for tags and afters, numbers given as strings, null
    // from/to, unknown keys and a trailing newline. Each pair must yield the GET answer.
    const Pair pairs[] = {
        {"type=client&fields=lost,rtt_p99_ns&tag=edge-1,edge-2&tag=nope&samples=4",
         R"({"type":"client","fields":["lost","rtt_p99_ns"],"tag":["edge-1,edge-2","nope"],"from":null,"samples":4})"},
        {"type=client&fields=lost&after=edge-1:" + run + ":2&after=edge-2:0&limit=2&time=offset",
         R"({"type":"client","fields":"lost","after":["edge-1:)" + run +
             R"(:2","edge-2:0"],"limit":"2","time":"offset","to":null})"},
        {"type=client&fields=lost&after=edge-1:" + run + ":2&after=edge-2:0",
         R"({"type":"client","fields":"lost","after":"edge-1:)" + run + R"(:2,edge-2:0"})" + "\n"},
        {"type=client&fields=sent&tag_contains=edge&samples=2",
         R"({"type":"client","fields":"sent","tag_contains":"edge","samples":"2","unknown":5})"},
    };
    for (const auto& pair : pairs) {
        const auto by_get = server.get_target("/api/v1/series?" + pair.get);
        // The media type is matched case-insensitively, and its charset parameter is accepted.
        const auto by_post = server.post_series(pair.post, "Application/JSON; charset=utf-8");
        EXPECT_EQ(by_get.result_int(), 200) << by_get.body();
        EXPECT_EQ(by_post.result_int(), 200) << by_post.body();
        EXPECT_EQ(by_post.body(), by_get.body()) << pair.post;
        // Every pair reaches edge-2, whether by name, by an after cursor or by tag_contains.
        EXPECT_NE(by_get.body().find("edge-2"), std::string::npos) << by_get.body();
    }
}

TEST(SeriesRoutes, RefusalsInTheirOrder) {
    SeriesOptions options;
    // Low enough that samples=60 on one field counts 118 cells and is refused.
    options.limits.max_cells = 100;
    SeriesServer server(options);
    struct Case {
        std::string target_or_body;  // a GET target, or a POST body when `post`
        unsigned status;
        std::string body;
        bool post = false;
        std::string content_type = "application/json";
    };
    // Query-string decoding refusals (missing or duplicate keys) come back as plain text, not
    // JSON.
    const std::string query_refusal = "Failed to deserialize query string: ";
    const auto error = [](std::string_view message) { return fmt::format(R"({{"error":"{}"}})", message); };
    // Several cases carry more than one fault, and the expected message shows which check comes
    // first. For example, from/to is refused before the malformed after, and type=both before the
    // empty fields and tag.
    const Case cases[] = {
        {"?fields=lost&tag=a", 400, query_refusal + "missing field `type`"},
        {"?type=client&tag=a", 400, query_refusal + "missing field `fields`"},
        {"?type=client&type=client&tag=a", 400, query_refusal + "duplicate field `type`"},
        {"?type=client&fields=lost&tag=a&samples=1&samples=2", 400,
         query_refusal + "duplicate field `samples`"},
        {"?type=client&fields=lost&after=edge-1&from=", 400, error("series does not accept from or to")},
        {"?type=client&fields=lost&after=edge-1&to=x", 400, error("series does not accept from or to")},
        {"?type=client&fields=lost&after=a:1&after=edge-1", 400,
         error("after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE")},
        {"?type=both&fields=&tag=", 400, error("invalid type 'both': must be 'client' or 'server'")},
        {"?type=client&fields=lost&tag=a&time=RFC3339", 400,
         error("invalid time 'RFC3339': must be 'rfc3339' or 'offset'")},
        {"?type=client&fields=lost", 400, error("missing required argument: tag")},
        {"?type=client&fields=lost&tag=a&limit=2", 400, error("limit cannot be combined with tag")},
        {"?type=client&fields=lost&tag_contains=a.b", 400,
         error("tag_contains contains invalid character: '.'")},
        {"?type=client&fields=lost&tag=a&samples=361", 400,
         error("samples 361 exceeds maximum 360 (configure endpoints.series_max_points to raise)")},
        {"?type=client&fields=&tag=a", 400, error("unknown field ''")},
        {"?type=client&fields=lost&tag=a,,b", 400, error("tag must not be empty")},
        {"?type=client&fields=lost&after=:42", 400, error("tag must not be empty")},
        {"?type=client&fields=lost&after=a:1&after=a:2", 400, error("duplicate tag in after: 'a'")},
        {"?type=client&fields=lost&after=a:00000000000000FF:7&limit=10", 400, error("after run must be 16 lowercase hex digits")},
        {"?type=client&fields=lost&tag=a&samples=60", 400,
         error("cells 118 exceeds maximum 100 (configure endpoints.series_max_cells to raise)")},
        {R"({"type":"client","fields":"lost","tag":"a"})", 415,
         error("Content-Type must be application/json"), true, ""},
        {R"({"type":"client","fields":"lost","tag":"a"})", 415,
         error("Content-Type must be application/json"), true, "text/plain"},
        {"[1]", 400, error("request body must be a JSON object"), true},
        {"{", 400, error("request body must be a JSON object"), true},
        {R"({"type":"client"} x)", 400, error("request body must be a JSON object"), true},
        {"{}", 400, error("missing required argument: type"), true},
        {R"({"type":"client","from":null,"to":""})", 400, error("series does not accept from or to"), true},
        {R"({"type":"client","tag":[1]})", 400,
         error("argument 'tag' must be a string or an array of strings"), true},
        {R"({"type":"client","after":""})", 400, error("after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE"),
         true},
        {R"({"type":"client","tag":"a"})", 400, error("missing required argument: fields"), true},
        {R"({"type":"client","fields":"lost","tag":"a","samples":-3})", 400,
         error("samples must be a positive integer"), true},
        {R"({"type":"client","fields":"lost","tag_contains":5})", 400,
         error("argument 'tag_contains' must be a string"), true},
        {R"({"type":"client","fields":["lost"],"tag":"a","samples":1.0})", 400,
         error("samples must be a positive integer"), true},
    };
    // Nothing is collected here, so any request that passes every check would answer 200 with a
    // missing tag rather than a refusal.
    for (const auto& c : cases) {
        const auto answer = c.post ? server.post_series(c.target_or_body, c.content_type)
                                   : server.get_target("/api/v1/series" + c.target_or_body);
        EXPECT_EQ(answer.result_int(), c.status) << c.target_or_body;
        EXPECT_EQ(answer.body(), c.body) << c.target_or_body;
    }
}

// With max_tags 2, the body limit is 1248 bytes.
TEST(SeriesRoutes, BodyAndHeaderLimits) {
    SeriesOptions options;
    options.limits.max_tags = 2;
    SeriesServer server(options);
    const std::size_t limit = 2 * 112 + 1024;
    std::string body = R"({"type":"client","fields":"lost","tag":"a"})";
    // The body is padded with spaces to exactly the limit; JSON ignores the padding, so the
    // request is accepted.
    body.append(limit - body.size(), ' ');
    const auto at_limit = server.post_series(body);
    EXPECT_EQ(at_limit.result_int(), 200) << at_limit.body();
    EXPECT_EQ(at_limit.body(), R"({"busy":[],"failed":[],"fields":["lost"],"missing":["a"],"series":[]})");
    body += ' ';
    const auto over = server.post_series(body);
    EXPECT_EQ(over.result_int(), 413);
    // One byte over the limit is refused with 413 and a plain-text message.
    EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");

    // The largest tag list a GET may name: 4,096 tags of 64 bytes in its query string.
    SeriesServer wide;
    std::string tags;
    for (int i = 0; i < 4096; ++i) {
        if (i != 0) tags += ',';
        tags += fmt::format("{:064d}", i);
    }
    const auto many = wide.get_target("/api/v1/series?type=client&fields=lost&tag=" + tags);
    EXPECT_EQ(many.result_int(), 200);
    // The last tag, 4095, closes the missing list, and no series exist.
    EXPECT_NE(many.body().find(fmt::format(R"("{:064d}"],"series":[])", 4095)), std::string::npos);
}

// With one call permit held by the test, both routes must refuse with 503 before any storage
// request is made.
TEST(SeriesRoutes, GateExhaustedIsBusyWithoutStorageTraffic) {
    auto traffic = std::make_shared<Traffic>();
    SeriesOptions options;
    options.limits.max_calls = 1;
    options.stand_in = traffic;
    SeriesServer server(options);
    {
        // Holds the only permit until the end of the block, where it is released.
        auto held = server.state()->series_gate.permits->try_acquire();
        ASSERT_TRUE(held);
        const auto busy = server.get_target("/api/v1/series?type=client&fields=lost&tag=a,b");
        EXPECT_EQ(busy.result_int(), 503);
        EXPECT_EQ(busy.body(), R"({"error":"server overloaded"})");
        // Busy answers carry Retry-After of 5 seconds.
        EXPECT_EQ(busy[test::bhttp::field::retry_after], "5");
        const auto post = server.post_series(R"({"type":"client","fields":"lost","tag":"a"})");
        EXPECT_EQ(post.result_int(), 503);
        EXPECT_EQ(traffic->received.load(), 0);
    }
    // Once the held permit is released, one call reaches storage with one request for tag a.
    EXPECT_EQ(server.get_target("/api/v1/series?type=client&fields=lost&tag=a").result_int(), 200);
    EXPECT_EQ(traffic->received.load(), 1);
}

// One call permit, one in-flight walk and a one-second request timeout.
TEST(SeriesRoutes, TimedOutCallGivesItsPermitsBack) {
    auto traffic = std::make_shared<Traffic>();
    SeriesOptions options;
    options.limits.max_calls = 1;
    options.limits.inflight = 1;
    options.request_timeout_secs = 1;
    options.stand_in = traffic;
    SeriesServer server(options);
    // "h-1" is never answered; "a" waits for the walk permit "h-1" holds.
    const auto timed_out = server.get_target("/api/v1/series?type=client&fields=lost&tag=h-1,a");
    // The timeout answers 503 with an empty body, unlike the JSON refusals.
    EXPECT_EQ(timed_out.result_int(), 503);
    EXPECT_EQ(timed_out.body(), "");
    bool returned = false;
    // The permit comes back asynchronously after the timeout, so this polls up to 100 times, 5 ms
    // apart.
    for (int i = 0; i < 100 && !returned; ++i) {
        returned = server.state()->series_gate.permits->available() == 1;
        if (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(returned);
    // The next call reaches storage with its one walk; the queued walk of the timed-out call never
    // did (the call gives its permit back only once its walks have ended).
    const auto next = server.get_target("/api/v1/series?type=client&fields=lost&tag=a");
    EXPECT_EQ(next.result_int(), 200) << next.body();
    // Two storage requests in all: the unanswered h-1 walk and this call's walk for a.
    EXPECT_EQ(traffic->received.load(), 2);
}

}  // namespace
}  // namespace corvantis::handlers
