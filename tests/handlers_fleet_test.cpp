// The fleet routes over a real server: a small seeded fleet (client and server tags with losses, an
// RTT spike, errors, restarts and a final report) asked every fleet question; every argument refusal
// in its check order; busy and failed storage judged in reading order over stand-in dispatchers; and
// an idle tag evicted and listed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "handlers/fleet.hpp"
#include "handlers/handlers.hpp"
#include "http_test_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "service_test_support.hpp"

namespace corvantis::handlers {
namespace {

using service::testing::make_state;
using service::testing::settings_with_tags;
using storage::testing::Client;
using storage::testing::Server;
namespace bhttp = test::bhttp;
using Answer = bhttp::response<bhttp::string_body>;

// 2024-05-01T12:00:00Z; record i of every tag is sent i seconds later.
constexpr std::string_view kDay = "2024-05-01T12:00:";

// One server with the collect route and the fleet routes over the given state.
class FleetServer {
  public:
    explicit FleetServer(const std::function<service::SharedAppState(boost::asio::any_io_executor)>& make_app_state) {
        auto app = std::make_shared<http::App>();
        auto state = make_app_state(server_.executor());
        register_main_routes(app->router, state);
        register_fleet_routes(app->router, state);
        port_ = server_.start(app);
    }
    ~FleetServer() { server_.stop(); }

    Answer get(const std::string& target) {
        test::Client client(port_);
        return client.request(test::get(target));
    }
    void post(const std::string& body) {
        test::Client client(port_);
        const auto answer = client.request("POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                           "Content-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(answer.result_int(), 202) << body << answer.body();
    }

  private:
    test::TestServer server_;
    unsigned short port_ = 0;
};

struct StorageOptions {
    std::uint64_t client_idle_secs = 0;
    std::uint64_t server_idle_secs = 0;
    std::uint64_t max_query_limit = 1000000;
    std::uint64_t retry_after_secs = 5;
    // The rings' clock: silence and idle eviction then follow storage::testing::ManualClock.
    bool manual_clock = false;
};

FleetServer real_server(StorageOptions options = {}) {
    return FleetServer([options](boost::asio::any_io_executor ex) {
        auto client = settings_with_tags(25);
        client.idle_timeout = options.client_idle_secs;
        auto server = settings_with_tags(5);
        server.idle_timeout = options.server_idle_secs;
        if (options.manual_clock) {
            client.clock = &storage::testing::ManualClock::now;
            server.clock = &storage::testing::ManualClock::now;
        }
        return make_state(storage::spawn_dispatcher<Client>(ex, client), storage::spawn_dispatcher<Server>(ex, server),
                          options.retry_after_secs, options.max_query_limit);
    });
}

struct ClientSample {
    int second = 0;
    std::uint64_t uptime_ms = 0;
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
    std::uint64_t rtt_p99_ns = 2000000;
    std::uint64_t recv_error = 0;
    bool final = false;
};

std::string client_json(std::string_view tag, const ClientSample& s) {
    return fmt::format(
        R"({{"tag":"{}","timestamp":"{}{:02}Z","event":"{}","uptime_ms":{},"sent":{},"received":{},)"
        R"("rtt_avg_ns":1500000,"rtt_min_ns":1000000,"rtt_max_ns":{},"rtt_p50_ns":1500000,"rtt_p90_ns":1800000,)"
        R"("rtt_p95_ns":1900000,"rtt_p99_ns":{},"lost":{},"reordered":0,"duplicated":0,"too_low":0,"too_high":0,)"
        R"("send_error":0,"recv_error":{},"icmp_port_unreachable":0,"icmp_host_unreachable":0,)"
        R"("icmp_network_unreachable":0}})",
        tag, kDay, s.second, s.final ? "final" : "stats", s.uptime_ms, s.sent, s.sent - s.lost,
        std::max<std::uint64_t>(3000000, s.rtt_p99_ns), s.rtt_p99_ns, s.lost, s.recv_error);
}

std::string server_json(std::string_view tag, int second, std::uint64_t uptime_ms, std::uint64_t packets,
                        std::uint64_t decode_error) {
    return fmt::format(
        R"({{"tag":"{}","timestamp":"{}{:02}Z","event":"stats","uptime_ms":{},"packets_received":{},)"
        R"("packets_sent":{},"invalid_key":0,"decode_error":{},"recv_error":0,"send_error":0}})",
        tag, kDay, second, uptime_ms, packets, packets, decode_error);
}

// The fleet: 20 records a tag, one a second.
//   client edge-1: steady.                     server edge-1, site-a: steady.
//   client edge-2: lost +10 at 5 and 6, +8 at 12.
//   client core-3: lost +4 at 5, 6, 7; p99 80 ms at 10 and 11; recv_error +2 at 15.
//   client core-4: restarts at 8 (uptime and counters start again), lost +3 at 13, final report at 19.
//   server site-b: decode_error +1 at 4, restarts at 10.
void seed(FleetServer& server) {
    for (int i = 0; i < 20; ++i) {
        const auto u = static_cast<std::uint64_t>(i);
        server.post(client_json("edge-1", {i, (u + 1) * 1000, 100 * u}));
        const std::uint64_t edge_lost = i < 5 ? 0 : i == 5 ? 10 : i < 12 ? 20 : 28;
        server.post(client_json("edge-2", {i, (u + 1) * 1000, 100 * u, edge_lost}));
        ClientSample core3{i, (u + 1) * 1000, 100 * u, i < 5 ? 0 : 4 * std::min<std::uint64_t>(u - 4, 3)};
        if (i == 10 || i == 11) core3.rtt_p99_ns = 80000000;
        if (i >= 15) core3.recv_error = 2;
        server.post(client_json("core-3", core3));
        ClientSample core4 = i < 8 ? ClientSample{i, (u + 1) * 1000, 100 * u}
                                   : ClientSample{i, (u - 7) * 500, 100 * (u - 8), i >= 13 ? 3u : 0u};
        core4.final = i == 19;
        server.post(client_json("core-4", core4));

        server.post(server_json("edge-1", i, (u + 1) * 1000, 50 * u, 0));
        server.post(server_json("site-a", i, (u + 1) * 1000, 50 * u, 0));
        if (i < 10) {
            server.post(server_json("site-b", i, (u + 1) * 1000, 50 * u, i >= 4 ? 1 : 0));
        } else {
            server.post(server_json("site-b", i, (u - 9) * 500, 50 * (u - 10), 0));
        }
    }
}

// Collector-clock seconds differ from run to run: they are written as 0 for comparison.
std::string steady(std::string body) {
    static const std::regex silence(R"("silence_secs":\d+)");
    return std::regex_replace(body, silence, R"("silence_secs":0)");
}

boost::json::value parsed(const Answer& answer) {
    auto value = json::read_value(answer.body());
    EXPECT_TRUE(value.has_value()) << answer.body();
    return value ? *value : boost::json::value();
}

// "tag/type" of every object of a list, in order.
std::vector<std::string> listed(const boost::json::value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.as_array()) {
        out.push_back(std::string(item.at("tag").as_string()) + "/" + std::string(item.at("type").as_string()));
    }
    return out;
}

class SeededFleet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new FleetServer(real_server());
        seed(*server_);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static Answer get(const std::string& target) { return server_->get(target); }
    static boost::json::value get_json(const std::string& target) {
        const auto answer = get(target);
        EXPECT_EQ(answer.result_int(), 200) << target << " " << answer.body();
        return parsed(answer);
    }

    static FleetServer* server_;
};
FleetServer* SeededFleet::server_ = nullptr;

constexpr std::string_view kEdge1ClientRow =
    R"({"counters":{"duplicated":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0,"icmp_port_unreachable":0,)"
    R"("lost":0,"received":1900,"recv_error":0,"reordered":0,"send_error":0,"sent":1900,"too_high":0,"too_low":0},)"
    R"("earliest_timestamp":"2024-05-01T12:00:00.000000000Z","intervals":19,)"
    R"("latest_timestamp":"2024-05-01T12:00:19.000000000Z","restarts":0,"rtt_max_ns":3000000,"rtt_p50_ns":1500000,)"
    R"("rtt_p99_max_ns":2000000,"rtt_p99_ns":2000000,"samples":20,"silence_secs":0,"tag":"edge-1","type":"client"})";
constexpr std::string_view kEdge1ServerRow =
    R"({"counters":{"decode_error":0,"invalid_key":0,"packets_received":950,"packets_sent":950,"recv_error":0,)"
    R"("send_error":0},"earliest_timestamp":"2024-05-01T12:00:00.000000000Z","intervals":19,)"
    R"("latest_timestamp":"2024-05-01T12:00:19.000000000Z","restarts":0,"samples":20,"silence_secs":0,)"
    R"("tag":"edge-1","type":"server"})";

TEST_F(SeededFleet, Overview) {
    const auto both = get("/api/v1/overview?type=both");
    EXPECT_EQ(both.result_int(), 200);
    EXPECT_EQ(both[bhttp::field::content_type], "application/json");
    const auto all = parsed(both);
    EXPECT_EQ(listed(all.at("rows")), (std::vector<std::string>{"core-3/client", "core-4/client", "edge-1/client",
                                                                "edge-2/client", "edge-1/server", "site-a/server",
                                                                "site-b/server"}));
    EXPECT_EQ(all.at("count").as_uint64(), 7u);
    EXPECT_EQ(all.at("evicted").as_array().size(), 0u);

    // One tag name under both types: two rows, the client row first; every byte of the answer.
    EXPECT_EQ(steady(get("/api/v1/overview?type=both&tag=edge-1").body()),
              fmt::format(R"({{"count":2,"evicted":[],"rows":[{},{}]}})", kEdge1ClientRow, kEdge1ServerRow));
    EXPECT_EQ(steady(get("/api/v1/overview?type=server&tag_contains=dge").body()),
              fmt::format(R"({{"count":1,"evicted":[],"rows":[{}]}})", kEdge1ServerRow));

    // Windows: the newest n records, or a span of sender time; an empty tag_contains keeps every tag.
    const auto newest = get_json("/api/v1/overview?type=client&samples=5&tag_contains=");
    EXPECT_EQ(newest.at("count").as_uint64(), 4u);
    for (const auto& row : newest.at("rows").as_array()) EXPECT_EQ(row.at("samples").as_uint64(), 5u);
    const auto core4 = get_json("/api/v1/overview?type=client&tag=core-4&from=2024-05-01T12:00:06Z&to=2024-05-01T12:00:09Z");
    const auto& row = core4.at("rows").at(0);
    EXPECT_EQ(row.at("samples").as_uint64(), 4u);
    EXPECT_EQ(row.at("restarts").as_uint64(), 1u);
    EXPECT_EQ(row.at("earliest_timestamp").as_string(), "2024-05-01T12:00:06.000000000Z");

    // Filters that keep nothing, and a tag that is not live, answer empty lists.
    for (const char* target : {"/api/v1/overview?type=client&tag=", "/api/v1/overview?type=server&tag=core-3",
                               "/api/v1/overview?type=both&tag=edge-1&tag_contains=x"}) {
        EXPECT_EQ(get(target).body(), R"({"count":0,"evicted":[],"rows":[]})") << target;
    }
}

TEST_F(SeededFleet, Health) {
    const auto answer = get("/api/v1/health?type=both&rtt_warn_ns=50000000");
    EXPECT_EQ(answer.result_int(), 200);
    const auto health = parsed(answer);
    EXPECT_EQ(json::to_string(health.at("counts")),
              R"({"errors":2,"evaluated":7,"healthy":3,"loss":3,"restarts":2,"rtt":1,"silent":0})");
    EXPECT_EQ(listed(health.at("rows")),
              (std::vector<std::string>{"edge-2/client", "core-3/client", "core-4/client", "site-b/server"}));
    std::vector<std::string> verdicts;
    for (const auto& row : health.at("rows").as_array()) {
        verdicts.push_back(json::to_string(row.at("issues")) + " " +
                           (row.as_object().contains("loss_bp") ? std::to_string(row.at("loss_bp").as_uint64()) : "-") +
                           " " + std::to_string(row.at("expected_interval_ms").as_uint64()));
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{R"(["loss"] 147 1000)", R"(["loss","errors","rtt"] 63 1000)",
                                                  R"(["loss","restarts"] 16 1000)", R"(["errors","restarts"] - 1000)"}));
    EXPECT_FALSE(health.as_object().contains("truncated"));

    // The counts cover every evaluated tag before the cut.
    const auto cut = get_json("/api/v1/health?type=both&rtt_warn_ns=50000000&limit=2");
    EXPECT_EQ(cut.at("count").as_uint64(), 2u);
    EXPECT_EQ(listed(cut.at("rows")), (std::vector<std::string>{"edge-2/client", "core-3/client"}));
    EXPECT_TRUE(cut.at("truncated").as_bool());
    EXPECT_EQ(cut.at("counts"), health.at("counts"));

    // Without a threshold nothing is rtt; one record per tag gives no interval.
    const auto one = get_json("/api/v1/health?type=client&samples=1");
    EXPECT_EQ(json::to_string(one.at("counts")),
              R"({"errors":0,"evaluated":4,"healthy":4,"loss":0,"restarts":0,"rtt":0,"silent":0})");
    EXPECT_EQ(get("/api/v1/health?type=server&tag=nope").body(),
              R"({"count":0,"counts":{"errors":0,"evaluated":0,"healthy":0,"loss":0,"restarts":0,"rtt":0,)"
              R"("silent":0},"rows":[]})");
}

std::string kinds_and_ends(const boost::json::value& answer) {
    std::string out;
    for (const auto& e : answer.at("episodes").as_array()) {
        out += fmt::format("{}/{} {}..{} ", e.at("tag").as_string(), e.at("kind").as_string(),
                           e.at("start_sequence").as_uint64(), e.at("end_sequence").as_uint64());
    }
    return out;
}

TEST_F(SeededFleet, Episodes) {
    // One tag with episodes: every byte, in sequence order.
    EXPECT_EQ(
        get("/api/v1/episodes?type=client&field=lost&min_delta=5").body(),
        R"({"count":2,"episodes":[{"end_sequence":6,"end_timestamp":"2024-05-01T12:00:06.000000000Z","field":"lost",)"
        R"("intervals":2,"kind":"counter","peak_delta":10,"start_sequence":5,)"
        R"("start_timestamp":"2024-05-01T12:00:05.000000000Z","sum_delta":20,"tag":"edge-2","type":"client"},)"
        R"({"end_sequence":12,"end_timestamp":"2024-05-01T12:00:12.000000000Z","field":"lost","intervals":1,)"
        R"("kind":"counter","peak_delta":8,"start_sequence":12,"start_timestamp":"2024-05-01T12:00:12.000000000Z",)"
        R"("sum_delta":8,"tag":"edge-2","type":"client"}]})");
    // A gap of five quiet intervals joins them.
    EXPECT_EQ(kinds_and_ends(get_json("/api/v1/episodes?type=client&field=lost&min_delta=5&gap=5")),
              "edge-2/counter 5..12 ");

    // Several tags: by end time, then tag; the limit keeps the newest (backward) or the oldest.
    EXPECT_EQ(kinds_and_ends(get_json("/api/v1/episodes?type=both&field=lost&min_delta=3")),
              "edge-2/counter 5..6 core-3/counter 5..7 edge-2/counter 12..12 core-4/counter 13..13 ");
    const auto backward = get_json("/api/v1/episodes?type=client&field=lost&min_delta=3&limit=3");
    EXPECT_EQ(kinds_and_ends(backward), "core-3/counter 5..7 edge-2/counter 12..12 core-4/counter 13..13 ");
    EXPECT_EQ(backward.at("count").as_uint64(), 3u);
    EXPECT_TRUE(backward.at("truncated").as_bool());
    EXPECT_EQ(kinds_and_ends(get_json("/api/v1/episodes?type=client&field=lost&min_delta=3&limit=3&direction=forward")),
              "edge-2/counter 5..6 core-3/counter 5..7 edge-2/counter 12..12 ");
    EXPECT_FALSE(get_json("/api/v1/episodes?type=client&field=lost&min_delta=3&limit=4").as_object().contains("truncated"));

    // Gauge episodes (client only, even for "both"), and session boundaries of both types.
    EXPECT_EQ(kinds_and_ends(get_json("/api/v1/episodes?type=both&field=rtt_p99_ns&min_value=50000000")),
              "core-3/gauge 10..11 ");
    const auto sessions = get_json("/api/v1/episodes?type=both&kind=session");
    EXPECT_EQ(kinds_and_ends(sessions), "core-4/restart 8..8 site-b/restart 10..10 core-4/final 19..19 ");
    EXPECT_EQ(json::to_string(sessions.at("episodes").at(0)),
              R"({"end_sequence":8,"end_timestamp":"2024-05-01T12:00:08.000000000Z","event":"stats","kind":"restart",)"
              R"("previous_uptime_ms":8000,"start_sequence":8,"start_timestamp":"2024-05-01T12:00:08.000000000Z",)"
              R"("tag":"core-4","type":"client","uptime_ms":500})");
    // A server counter of both types walks both; a window narrows each tag's walk.
    EXPECT_EQ(kinds_and_ends(get_json("/api/v1/episodes?type=both&field=recv_error")), "core-3/counter 15..15 ");
    EXPECT_EQ(kinds_and_ends(get_json("/api/v1/episodes?type=server&field=decode_error&tag_contains=site")),
              "site-b/counter 4..4 ");
    EXPECT_EQ(kinds_and_ends(get_json(
                  "/api/v1/episodes?type=client&field=lost&min_delta=3&from=2024-05-01T12:00:10Z&to=2024-05-01T12:00:19Z")),
              "edge-2/counter 12..12 core-4/counter 13..13 ");
    EXPECT_EQ(get("/api/v1/episodes?type=client&tag=nope&kind=session").body(), R"({"count":0,"episodes":[]})");
}

std::string matches_of(const boost::json::value& answer) {
    std::string out;
    for (const auto& m : answer.at("matches").as_array()) {
        out += fmt::format("{} {}ms {} ", m.at("tag").as_string(), m.at("overlap_ms").as_uint64(),
                           m.at("episodes").as_array().size());
    }
    return out;
}

TEST_F(SeededFleet, Correlated) {
    // edge-2's episodes are 5..6 and 12; core-3's 5..7 overlaps the first by one second, core-4's 13
    // only comes within the default skew of 2 s of the second.
    const auto answer = get_json("/api/v1/correlated?type=client&tag=edge-2&field=lost&min_delta=3");
    EXPECT_EQ(matches_of(answer), "core-3 1000ms 1 core-4 0ms 1 ");
    EXPECT_EQ(answer.at("checked").as_uint64(), 3u);
    EXPECT_EQ(answer.at("match_count").as_uint64(), 2u);
    const auto& reference = answer.at("reference").as_object();
    EXPECT_EQ(reference.at("samples").as_uint64(), 60u);
    EXPECT_EQ(reference.at("episodes").as_array().size(), 2u);
    EXPECT_FALSE(reference.contains("threshold_used"));
    EXPECT_EQ(json::to_string(answer.at("matches").at(1)),
              R"({"episodes":[{"end_sequence":13,"end_timestamp":"2024-05-01T12:00:13.000000000Z","field":"lost",)"
              R"("intervals":1,"kind":"counter","peak_delta":3,"start_sequence":13,)"
              R"("start_timestamp":"2024-05-01T12:00:13.000000000Z","sum_delta":3,"tag":"core-4","type":"client"}],)"
              R"("overlap_ms":0,"tag":"core-4","type":"client"})");

    EXPECT_EQ(matches_of(get_json("/api/v1/correlated?type=client&tag=edge-2&field=lost&min_delta=3&skew_secs=0")),
              "core-3 1000ms 1 ");
    const auto cut = get_json("/api/v1/correlated?type=client&tag=edge-2&field=lost&min_delta=3&limit=1&tag_contains=e");
    EXPECT_EQ(matches_of(cut), "core-3 1000ms 1 ");
    EXPECT_TRUE(cut.at("truncated").as_bool());

    // Auto thresholds: half the reference's largest delta (10), half its largest gauge (80 ms).
    const auto counter_auto = get_json("/api/v1/correlated?type=client&tag=edge-2&field=lost&min_delta=auto");
    EXPECT_EQ(counter_auto.at("reference").at("threshold_used").as_uint64(), 5u);
    EXPECT_EQ(matches_of(counter_auto), "");
    EXPECT_EQ(counter_auto.at("checked").as_uint64(), 3u);
    const auto gauge_auto = get_json("/api/v1/correlated?type=client&tag=core-3&field=rtt_p99_ns&min_value=auto");
    EXPECT_EQ(gauge_auto.at("reference").at("threshold_used").as_uint64(), 40000000u);
    EXPECT_EQ(gauge_auto.at("reference").at("kind").as_string(), "gauge");

    // The window at the ends of the time range: dilating it by the largest skew saturates.
    const auto widest = get_json(
        "/api/v1/correlated?type=client&tag=edge-2&field=lost&min_delta=3&skew_secs=3600"
        "&from=1677-09-21T00:12:43.145224192Z&to=2262-04-11T23:47:16.854775807Z");
    EXPECT_EQ(matches_of(widest), "core-3 1000ms 1 core-4 0ms 1 ");
    EXPECT_FALSE(widest.at("reference").as_object().contains("samples"));

    // A server reference; a time window leaves "samples" out.
    const auto server = get_json(
        "/api/v1/correlated?type=server&tag=site-b&field=decode_error&from=2024-05-01T12:00:00Z");
    EXPECT_EQ(server.at("checked").as_uint64(), 2u);
    EXPECT_FALSE(server.at("reference").as_object().contains("samples"));

    // The empty shapes: a reference that is not live, or without episodes.
    EXPECT_EQ(get("/api/v1/correlated?type=client&tag=nope&field=lost").body(),
              R"({"checked":0,"match_count":0,"matches":[],"reference":{"episodes":[],"field":"lost",)"
              R"("kind":"counter","samples":0,"tag":"nope","type":"client"}})");
    EXPECT_EQ(get("/api/v1/correlated?type=client&tag=edge-1&field=lost&min_delta=auto&to=2024-05-01T12:00:19Z").body(),
              R"({"checked":0,"match_count":0,"matches":[],"reference":{"episodes":[],"field":"lost",)"
              R"("kind":"counter","tag":"edge-1","type":"client"}})");
}

TEST_F(SeededFleet, Buckets) {
    // Buckets of 16 records: the first holds the losses of edge-2 (28) and core-3 (12).
    const auto lost = get("/api/v1/buckets?type=client&field=lost&min_delta=10");
    EXPECT_EQ(lost.result_int(), 200);
    EXPECT_EQ(
        lost.body(),
        R"({"count":2,"counts":{"evaluated":4,"healthy":2,"matched":2},"spans":[{"buckets":1,"end_sequence":15,)"
        R"("end_timestamp":"2024-05-01T12:00:15.000000000Z","field":"lost","kind":"counter","peak_delta":28,)"
        R"("start_sequence":0,"start_timestamp":"2024-05-01T12:00:00.000000000Z","sum_delta":28,"tag":"edge-2",)"
        R"("type":"client"},{"buckets":1,"end_sequence":15,"end_timestamp":"2024-05-01T12:00:15.000000000Z",)"
        R"("field":"lost","kind":"counter","peak_delta":12,"start_sequence":0,)"
        R"("start_timestamp":"2024-05-01T12:00:00.000000000Z","sum_delta":12,"tag":"core-3","type":"client"}]})");
    const auto cut = get_json("/api/v1/buckets?type=client&field=lost&min_delta=10&limit=1");
    EXPECT_EQ(listed(cut.at("spans")), (std::vector<std::string>{"edge-2/client"}));
    EXPECT_TRUE(cut.at("truncated").as_bool());
    EXPECT_EQ(json::to_string(cut.at("counts")), R"({"evaluated":4,"healthy":2,"matched":2})");

    const auto gauge = get_json("/api/v1/buckets?type=both&field=rtt_p99_ns&min_value=50000000&min_delta=abc");
    EXPECT_EQ(listed(gauge.at("spans")), (std::vector<std::string>{"core-3/client"}));
    EXPECT_EQ(gauge.at("spans").at(0).at("peak").as_uint64(), 80000000u);
    const auto both = get_json("/api/v1/buckets?type=both&field=recv_error&min_value=abc");
    EXPECT_EQ(json::to_string(both.at("counts")), R"({"evaluated":7,"healthy":6,"matched":1})");
    EXPECT_EQ(get("/api/v1/buckets?type=server&field=decode_error&from=2024-05-01T12:00:17Z").body(),
              R"({"count":0,"counts":{"evaluated":3,"healthy":3,"matched":0},"spans":[]})");
}

TEST_F(SeededFleet, ArgumentRefusalsInCheckOrder) {
    const std::string plain = "Failed to deserialize query string: ";
    const std::pair<std::string, std::string> cases[] = {
        // Query records: a missing type, a repeated key.
        {"/api/v1/overview", plain + "missing field `type`"},
        {"/api/v1/correlated?tag=a", plain + "missing field `type`"},
        {"/api/v1/health?type=client&limit=1&limit=2", plain + "duplicate field `limit`"},
        // Overview: type, then the window.
        {"/api/v1/overview?type=Client&samples=0", "invalid type 'Client': must be 'client', 'server', or 'both'"},
        {"/api/v1/overview?type=both%20", "invalid type 'both ': must be 'client', 'server', or 'both'"},
        {"/api/v1/overview?type=both&samples=10&from=", "samples cannot be combined with from or to"},
        {"/api/v1/overview?type=both&samples=-5", "samples must be a positive integer"},
        {"/api/v1/overview?type=both&samples=1000001",
         "samples 1000001 exceeds maximum 1000000 (configure endpoints.max_query_limit to raise)"},
        {"/api/v1/overview?type=both&from=yesterday", "timestamp is not valid RFC 3339: 'yesterday'"},
        {"/api/v1/overview?type=both&from=2024-05-01T12:00:01Z&to=2024-05-01T12:00:00.999999999Z", "from is after to"},
        // Health: from/to before anything, then type, samples, rtt_warn_ns, limit.
        {"/api/v1/health?type=bogus&to=", "health does not accept from or to"},
        {"/api/v1/health?type=bogus&samples=0", "invalid type 'bogus': must be 'client', 'server', or 'both'"},
        {"/api/v1/health?type=client&samples=0&rtt_warn_ns=0", "samples must be a positive integer"},
        {"/api/v1/health?type=client&rtt_warn_ns=-1&limit=0", "rtt_warn_ns must be a positive integer"},
        {"/api/v1/health?type=client&limit=0", "limit must be a positive integer"},
        // Episodes: type, kind, session arguments, field, window, threshold, gap, limit, direction.
        {"/api/v1/episodes?type=Both&kind=bad", "invalid type 'Both': must be 'client', 'server', or 'both'"},
        {"/api/v1/episodes?type=both&kind=Session&field=x", "invalid kind 'Session': must be 'counter', 'gauge', or 'session'"},
        {"/api/v1/episodes?type=both&kind=session&gap=0", "kind=session does not take gap"},
        {"/api/v1/episodes?type=both&kind=session&gap=0&field=lost", "kind=session does not take field"},
        {"/api/v1/episodes?type=both&kind=session&min_value=1", "kind=session does not take min_value"},
        {"/api/v1/episodes?type=client", "missing required argument: field"},
        {"/api/v1/episodes?type=server&field=rtt_avg_ns&min_delta=x", "invalid field 'rtt_avg_ns': server records have no gauges"},
        {"/api/v1/episodes?type=client&field=uptime_ms&kind=gauge",
         "invalid field 'uptime_ms': valid gauge fields are: rtt_min_ns, rtt_avg_ns, rtt_max_ns, rtt_p50_ns, "
         "rtt_p90_ns, rtt_p95_ns, rtt_p99_ns"},
        {"/api/v1/episodes?type=both&field=uptime_ms&kind=counter",
         "invalid field 'uptime_ms': valid client fields are: sent, received, lost, reordered, duplicated, too_low, "
         "too_high, send_error, recv_error, icmp_port_unreachable, icmp_host_unreachable, icmp_network_unreachable"},
        {"/api/v1/episodes?type=server&field=lost",
         "invalid field 'lost': valid server fields are: packets_received, packets_sent, invalid_key, decode_error, "
         "recv_error, send_error"},
        {"/api/v1/episodes?type=client&field=lost&samples=1&to=&min_delta=0", "samples cannot be combined with from or to"},
        {"/api/v1/episodes?type=client&field=rtt_p99_ns&min_delta=zz", "min_value must be a positive integer"},
        {"/api/v1/episodes?type=client&field=lost&min_delta=0&gap=x", "min_delta must be a positive integer"},
        {"/api/v1/episodes?type=client&field=lost&gap=-1&limit=0", "gap must be a non-negative integer"},
        {"/api/v1/episodes?type=client&field=lost&limit=0&direction=up", "limit must be a positive integer"},
        {"/api/v1/episodes?type=client&field=lost&direction=Forward",
         "invalid direction 'Forward': must be 'forward' or 'backward'"},
        // Correlated: type, tag, field, field fit, window, threshold, gap, skew, limit.
        {"/api/v1/correlated?type=both&field=lost", "invalid type 'both': must be 'client' or 'server'"},
        {"/api/v1/correlated?type=client&field=lost", "missing required argument: tag"},
        {"/api/v1/correlated?type=client&tag=a", "missing required argument: field"},
        {"/api/v1/correlated?type=server&tag=a&field=rtt_p99_ns", "invalid field 'rtt_p99_ns': server records have no gauges"},
        {"/api/v1/correlated?type=server&tag=a&field=lost",
         "invalid field 'lost': valid server fields are: packets_received, packets_sent, invalid_key, decode_error, "
         "recv_error, send_error"},
        {"/api/v1/correlated?type=client&tag=a&field=lost&samples=0&min_delta=0", "samples must be a positive integer"},
        {"/api/v1/correlated?type=client&tag=a&field=lost&min_delta=Auto&min_value=x", "min_delta must be a positive integer"},
        {"/api/v1/correlated?type=client&tag=a&field=rtt_p50_ns&min_delta=x", "min_value must be a positive integer"},
        {"/api/v1/correlated?type=client&tag=a&field=lost&gap=x&skew_secs=x", "gap must be a non-negative integer"},
        {"/api/v1/correlated?type=client&tag=a&field=lost&skew_secs=3601&limit=0", "skew_secs 3601 exceeds maximum 3600"},
        {"/api/v1/correlated?type=client&tag=a&field=lost&skew_secs=-1", "skew_secs must be a non-negative integer"},
        {"/api/v1/correlated?type=client&tag=a&field=lost&limit=1000001",
         "limit 1000001 exceeds maximum 1000000 (configure endpoints.max_query_limit to raise)"},
        // Buckets: type, field, field fit, window, threshold, limit.
        {"/api/v1/buckets?type=Server", "invalid type 'Server': must be 'client', 'server', or 'both'"},
        {"/api/v1/buckets?type=both", "missing required argument: field"},
        {"/api/v1/buckets?type=server&field=rtt_p99_ns", "invalid field 'rtt_p99_ns': server records have no gauges"},
        {"/api/v1/buckets?type=client&field=packets_sent&from=x",
         "invalid field 'packets_sent': valid client fields are: sent, received, lost, reordered, duplicated, too_low, "
         "too_high, send_error, recv_error, icmp_port_unreachable, icmp_host_unreachable, icmp_network_unreachable"},
        {"/api/v1/buckets?type=both&field=lost&to=x&min_delta=0", "timestamp is not valid RFC 3339: 'x'"},
        {"/api/v1/buckets?type=both&field=rtt_max_ns&min_delta=5", "min_value must be a positive integer"},
        {"/api/v1/buckets?type=both&field=rtt_max_ns&min_value=0", "min_value must be a positive integer"},
        {"/api/v1/buckets?type=both&field=lost&min_delta=0&limit=0", "min_delta must be a positive integer"},
        {"/api/v1/buckets?type=both&field=lost&limit=0", "limit must be a positive integer"},
    };
    for (const auto& [target, message] : cases) {
        const auto answer = get(target);
        EXPECT_EQ(answer.result_int(), 400) << target;
        if (message.starts_with(plain)) {
            EXPECT_EQ(answer.body(), message) << target;
            EXPECT_EQ(answer[bhttp::field::content_type], "text/plain; charset=utf-8") << target;
        } else {
            EXPECT_EQ(answer.body(), json::to_string(boost::json::object{{"error", message}})) << target;
        }
    }
}

TEST(FleetRoutes, DefaultLimitHeldAgainstASmallerMaximum) {
    auto server = real_server({.max_query_limit = 10});
    const std::string message =
        R"x({"error":"limit 20 exceeds maximum 10 (configure endpoints.max_query_limit to raise)"})x";
    for (const char* target : {"/api/v1/health?type=both", "/api/v1/episodes?type=both&kind=session",
                               "/api/v1/buckets?type=both&field=lost",
                               "/api/v1/correlated?type=client&tag=a&field=lost"}) {
        EXPECT_EQ(server.get(target).body(), message) << target;
    }
    // The default window of 60 records is not held against it.
    EXPECT_EQ(server.get("/api/v1/overview?type=both").result_int(), 200);
    EXPECT_EQ(server.get("/api/v1/health?type=both&limit=10").result_int(), 200);
}

// ---- busy and failed storage, judged in reading order ------------------------------------------------

// A stand-in dispatcher of one record type: it lists `tags`, and answers a tag's request by the tag's
// prefix: "busy" Busy, "fail" a reply of the wrong kind, "gone" NotFound, anything else a valid reply
// with nothing in it. Every tag it was asked about is recorded.
template <models::StatsRecord T>
struct StandIn {
    std::vector<std::string> tags;
    std::string listing = "ok";   // "ok", "busy" or "fail"
    std::string evictions = "ok";
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    storage::DispatcherHandle<T> start(const boost::asio::any_io_executor& ex) const {
        return service::testing::routed_dispatcher<T>(
            ex, [copy = *this](const std::string& tag, const storage::StorageRequest<T>& request) {
                return copy.answer(tag, request);
            });
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(*mutex);
        return *asked;
    }

  private:
    static storage::StorageResponse<T> by_word(std::string_view word, storage::StorageResponse<T> ok) {
        if (word.starts_with("busy")) return storage::response::Busy{};
        if (word.starts_with("fail")) return storage::response::Inserted{1};
        if (word.starts_with("gone")) return storage::response::NotFound{};
        return ok;
    }
    storage::StorageResponse<T> answer(const std::string& tag, const storage::StorageRequest<T>& request) const {
        const std::size_t kind = request.index();
        {
            std::lock_guard lock(*mutex);
            asked->push_back(tag.empty() ? (kind == 5 ? "list" : "evictions") : tag);
        }
        if (std::holds_alternative<storage::request::ListTags>(request)) {
            return by_word(listing, storage::response::Tags{tags});
        }
        if (std::holds_alternative<storage::request::Evictions>(request)) {
            return by_word(evictions, storage::response::Evictions{});
        }
        if (std::holds_alternative<storage::request::WindowAggregate>(request)) {
            storage::WindowAggregateResponse empty;
            empty.totals = boost::json::object{};
            return by_word(tag, storage::response::WindowAggregate{std::move(empty)});
        }
        if (std::holds_alternative<storage::request::FindEpisodes>(request)) {
            // One episode per tag, so that a correlated reference has something to match.
            storage::EpisodesResponse one{{storage::episode::Counter{1, 1, 0, 0, 1, 5, 5}}};
            return by_word(tag, storage::response::Episodes{std::move(one)});
        }
        return by_word(tag, storage::response::BucketPatterns{});
    }
};

FleetServer stand_in_server(const StandIn<Client>& client, const StandIn<Server>& server,
                            std::uint64_t retry_after_secs = 5) {
    return FleetServer([&](boost::asio::any_io_executor ex) {
        return make_state(client.start(ex), server.start(ex), retry_after_secs);
    });
}

TEST(FleetRoutes, BusyWinsAmongTheListingsAndEveryListingIsMade) {
    StandIn<Client> client{.tags = {"a"}, .listing = "busy"};
    StandIn<Server> server{.tags = {"b"}, .evictions = "fail"};
    auto fleet = stand_in_server(client, server);
    const auto overview = fleet.get("/api/v1/overview?type=both");
    EXPECT_EQ(overview.result_int(), 503);
    EXPECT_EQ(overview.body(), R"({"error":"server overloaded"})");
    EXPECT_EQ(overview[bhttp::field::retry_after], "5");
    // Both listings and both logs were read; no tag was.
    EXPECT_EQ(client.requests(), (std::vector<std::string>{"list", "evictions"}));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"list", "evictions"}));

    for (const char* target : {"/api/v1/health?type=both", "/api/v1/episodes?type=both&kind=session",
                               "/api/v1/buckets?type=both&field=recv_error"}) {
        EXPECT_EQ(fleet.get(target).result_int(), 503) << target;
    }
    // A failed listing alone is a storage error; a type that is not walked is not listed.
    StandIn<Client> failing{.tags = {"a"}, .listing = "fail"};
    StandIn<Server> fine{.tags = {"b"}};
    auto other = stand_in_server(failing, fine, 0);
    const auto failed = other.get("/api/v1/health?type=both");
    EXPECT_EQ(failed.result_int(), 500);
    EXPECT_EQ(failed.body(), R"({"error":"internal storage error"})");
    EXPECT_EQ(other.get("/api/v1/buckets?type=both&field=decode_error").result_int(), 200);
    EXPECT_EQ(failing.requests(), (std::vector<std::string>{"list"}));
    // One type selected: nothing at all goes to the other dispatcher.
    EXPECT_EQ(other.get("/api/v1/overview?type=server").result_int(), 200);
    EXPECT_EQ(failing.requests(), (std::vector<std::string>{"list"}));
    EXPECT_EQ(fine.requests().back(), "b");
}

TEST(FleetRoutes, FirstFailingTagInReadingOrderDecides) {
    struct Case {
        std::vector<std::string> client;
        std::vector<std::string> server;
        int status;
    };
    // Three hundred tags, with the two named ones at the given places: more tags than one batch of
    // requests, so that the deciding tags come in different batches.
    const auto many = [](std::size_t first_at, std::string first, std::size_t second_at, std::string second) {
        std::vector<std::string> tags;
        for (std::size_t i = 0; i < 300; ++i) tags.push_back(fmt::format("ok-{:03}", i));
        tags[first_at] = std::move(first);
        tags[second_at] = std::move(second);
        return tags;
    };
    const Case cases[] = {
        {{"ok-1", "fail-1", "ok-2"}, {"busy-1"}, 500},  // a failure read before a busy tag
        {{"ok-1", "busy-1"}, {"fail-1", "ok-2"}, 503},  // a busy client tag before a failed server tag
        {{"gone-1", "ok-1"}, {"gone-2"}, 200},          // vanished tags are skipped
        {many(40, "fail-1", 200, "busy-1"), {}, 500},
        {many(130, "busy-1", 260, "fail-1"), {"fail-2"}, 503},
        {many(127, "gone-1", 128, "gone-2"), {"ok-1"}, 200},
    };
    const std::string_view targets[] = {"/api/v1/overview?type=both", "/api/v1/health?type=both",
                                        "/api/v1/episodes?type=both&kind=session",
                                        "/api/v1/buckets?type=both&field=recv_error"};
    for (const auto& c : cases) {
        for (const auto target : targets) {
            StandIn<Client> client{.tags = c.client};
            StandIn<Server> server{.tags = c.server};
            auto fleet = stand_in_server(client, server);
            const auto answer = fleet.get(std::string(target));
            EXPECT_EQ(answer.result_int(), c.status) << target << " " << c.client[0];
            // Every kept tag was read, whatever came before it.
            auto asked = client.requests();
            std::erase_if(asked, [](const std::string& t) { return t == "list" || t == "evictions"; });
            EXPECT_EQ(asked, c.client) << target;
            asked = server.requests();
            std::erase_if(asked, [](const std::string& t) { return t == "list" || t == "evictions"; });
            EXPECT_EQ(asked, c.server) << target;
        }
    }
    // The vanished tags count nowhere.
    StandIn<Client> client{.tags = {"gone-1", "ok-1"}};
    StandIn<Server> server{.tags = {"gone-2"}};
    auto fleet = stand_in_server(client, server);
    EXPECT_EQ(fleet.get("/api/v1/overview?type=both").body(),
              R"({"count":1,"evicted":[],"rows":[{"counters":{},"intervals":0,"restarts":0,"samples":0,)"
              R"("silence_secs":0,"tag":"ok-1","type":"client"}]})");
    EXPECT_EQ(json::to_string(parsed(fleet.get("/api/v1/health?type=both")).at("counts")),
              R"({"errors":0,"evaluated":1,"healthy":1,"loss":0,"restarts":0,"rtt":0,"silent":0})");
}

TEST(FleetRoutes, CorrelatedFailuresInCandidateOrder) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"ref", "busy-1", "fail-1"}, 503},
        {{"fail-1", "ref", "busy-1"}, 500},
        {{"gone-1", "ok-1", "ref"}, 200},
    };
    for (const auto& [tags, status] : cases) {
        StandIn<Client> client{.tags = tags};
        auto fleet = stand_in_server(client, StandIn<Server>{});
        const auto answer = fleet.get("/api/v1/correlated?type=client&tag=ref&field=lost&min_delta=auto");
        EXPECT_EQ(answer.result_int(), status) << tags[0];
        // The reference twice (the auto walk, then its own), the listing, then every candidate.
        std::vector<std::string> expected = {"ref", "ref", "list"};
        for (const auto& t : tags) {
            if (t != "ref") expected.push_back(t);
        }
        EXPECT_EQ(client.requests(), expected);
        if (status == 200) {
            EXPECT_EQ(parsed(answer).at("checked").as_uint64(), 1u);
        }
    }
    // A busy or failed reference, or its listing, fails the call; a vanished one is the empty shape.
    StandIn<Client> busy{.tags = {"x"}};
    auto fleet = stand_in_server(busy, StandIn<Server>{});
    EXPECT_EQ(fleet.get("/api/v1/correlated?type=client&tag=busy-r&field=lost").result_int(), 503);
    EXPECT_EQ(fleet.get("/api/v1/correlated?type=client&tag=fail-r&field=rtt_p99_ns&min_value=auto").result_int(), 500);
    EXPECT_EQ(fleet.get("/api/v1/correlated?type=client&tag=gone-r&field=rtt_p99_ns&min_value=auto").body(),
              R"({"checked":0,"match_count":0,"matches":[],"reference":{"episodes":[],"field":"rtt_p99_ns",)"
              R"("kind":"gauge","samples":0,"tag":"gone-r","type":"client"}})");
    StandIn<Client> unlisted{.tags = {"x"}, .listing = "busy"};
    auto no_listing = stand_in_server(unlisted, StandIn<Server>{}, 0);
    const auto refused = no_listing.get("/api/v1/correlated?type=client&tag=r&field=lost");
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(refused.count(bhttp::field::retry_after), 0u);
}

// ---- idle eviction ------------------------------------------------------------------------------------

TEST(FleetRoutes, EvictedTagsAndSilentTags) {
    // Client tags are evicted after a second of silence; server tags stay, and one whose records came a
    // millisecond apart is silent as soon as the collector has not heard from it for a second. The
    // collector's clock is the test's: a second passes while "kept" reports every 200 ms.
    auto fleet = real_server({.client_idle_secs = 1, .manual_clock = true});
    fleet.post(client_json("gone", {1, 1000, 100}));
    fleet.post(client_json("gone", {2, 2000, 200}));
    for (int i = 0; i < 3; ++i) {
        fleet.post(fmt::format(R"({{"tag":"hush","timestamp":"{}00.00{}Z","event":"stats","uptime_ms":{},)"
                               R"("packets_received":1,"packets_sent":1,"invalid_key":0,"decode_error":0,)"
                               R"("recv_error":0,"send_error":0}})",
                               kDay, i, i + 1));
    }
    for (int i = 0; i < 10; ++i) {
        fleet.post(client_json("kept", {i, static_cast<std::uint64_t>(i + 1) * 1000, 10}));
        storage::testing::ManualClock::advance(std::chrono::milliseconds(200));
    }
    // "gone" is evicted at an idle tick of its actor; it comes back and is both a row and an eviction.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = fleet.get("/api/v1/tags?type=client").body().find("gone") == std::string::npos;
    }
    ASSERT_TRUE(gone);
    fleet.post(client_json("gone", {30, 500, 1}));
    const auto overview = parsed(fleet.get("/api/v1/overview?type=both"));
    EXPECT_EQ(listed(overview.at("rows")), (std::vector<std::string>{"gone/client", "kept/client", "hush/server"}));
    ASSERT_EQ(overview.at("evicted").as_array().size(), 1u);
    const auto& evicted = overview.at("evicted").at(0);
    EXPECT_EQ(evicted.at("tag").as_string(), "gone");
    EXPECT_EQ(evicted.at("type").as_string(), "client");
    EXPECT_EQ(evicted.at("last_timestamp").as_string(), "2024-05-01T12:00:02.000000000Z");
    EXPECT_GE(evicted.at("silence_secs").as_uint64(), 1u);
    // The same filters apply to the evictions; the server type has none.
    EXPECT_EQ(parsed(fleet.get("/api/v1/overview?type=client&tag=gone")).at("evicted").as_array().size(), 1u);
    EXPECT_EQ(parsed(fleet.get("/api/v1/overview?type=client&tag_contains=ke")).at("evicted").as_array().size(), 0u);
    EXPECT_EQ(parsed(fleet.get("/api/v1/overview?type=server")).at("evicted").as_array().size(), 0u);

    const auto health = parsed(fleet.get("/api/v1/health?type=server"));
    EXPECT_EQ(listed(health.at("rows")), (std::vector<std::string>{"hush/server"}));
    EXPECT_EQ(json::to_string(health.at("rows").at(0).at("issues")), R"(["silent"])");
    EXPECT_EQ(health.at("rows").at(0).at("expected_interval_ms").as_uint64(), 1u);
}

}  // namespace
}  // namespace corvantis::handlers
