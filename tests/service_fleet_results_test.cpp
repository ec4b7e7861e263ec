// The fleet answers' builders and orders: the health verdict (worked examples and the arithmetic at
// its extremes), aggregate and eviction rows, episode and span objects, and the row orders.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "service/fleet_results.hpp"

namespace corvantis::service {
namespace {

namespace bj = boost::json;
using storage::WindowAggregateResponse;

// Builds window aggregates from small literals through `aggregate`, passes them to
// derive_health_verdict and format_aggregate_row, and checks the verdict fields or the exact JSON
// text. The expected texts list their keys in alphabetical order and write timestamps as
// nanosecond UTC strings, so any key a builder adds or drops changes these literals. The order
// tests sort with std::stable_sort and the library comparators, so rows with equal keys keep their
// input order. Each test builds its own inputs and shares no state with the others.
constexpr std::int64_t kNoon = 1714564800000000000;  // 2024-05-01T12:00:00Z
// Timestamps are nanoseconds since the epoch, as the nine fractional digits in the expected texts
// show; kSecond steps them by one second.
constexpr std::int64_t kSecond = 1000000000;

// A parse failure is recorded as a test failure and yields a null value, so the test goes on and
// fails at its later comparisons instead of dereferencing an empty optional.
bj::value parse(std::string_view text) {
    auto value = json::read_value(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

WindowAggregateResponse aggregate(std::uint64_t samples, std::optional<std::int64_t> earliest,
                                  std::optional<std::int64_t> latest, std::uint64_t silence_secs,
                                  std::string_view totals, std::uint64_t restarts = 0,
                                  std::optional<std::uint64_t> gauge_max = std::nullopt) {
    WindowAggregateResponse a;
    a.samples = samples;
    // Intervals are consecutive record pairs less the restarts: 61 samples with no restart give
    // 60, 2 samples with 1 restart give 0, and an empty window gives 0.
    a.intervals = samples > 0 ? samples - 1 - restarts : 0;
    a.restarts = restarts;
    a.totals = parse(totals);
    a.earliest_timestamp = earliest;
    a.latest_timestamp = latest;
    a.gauge_max = gauge_max;
    a.silence_secs = silence_secs;
    return a;
}

// One expected verdict: the issues in the order the verdict lists them, the loss in basis points
// and the expected interval in milliseconds, the last two empty when they cannot be derived.
struct VerdictCase {
    const char* name;
    WindowAggregateResponse input;
    const char* type;
    std::optional<std::uint64_t> rtt_warn_ns;
    std::vector<std::string_view> issues;
    std::optional<std::uint64_t> loss_bp;
    std::optional<std::uint64_t> expected_interval_ms;
};

TEST(FleetResults, HealthVerdicts) {
    // A minute of one-second reports: 61 samples over 60 s give an expected interval of 1000 ms,
    // so the silence argument is measured against one second.
    const auto minute = [](std::uint64_t silence, std::string_view totals) {
        return aggregate(61, kNoon, kNoon + 60 * kSecond, silence, totals);
    };
    // Traced: 7 lost of 6000 sent is 7×10000/6000 = 11.67, kept as 11 bp; 30 lost of 20 gives
    // 15000, above 100 percent. Silence of 6 s against a 1000 ms interval is silent and 5 s is
    // not, so the limit sits at five intervals. RTT fires when gauge_max equals the threshold.
    // Only the exact word "client" takes client rules: "Client" ignores lost and the threshold but
    // counts invalid_key. With nothing sent, loss still flags but loss_bp stays empty.
    const VerdictCase cases[] = {
        {"steady", minute(3, R"({"sent":6000,"lost":0})"), "client", {}, {}, 0, 1000},
        {"silent and lossy", minute(6, R"({"sent":6000,"lost":7})"), "client", {}, {"silent", "loss"}, 11, 1000},
        {"five intervals are not silent", minute(5, R"({"sent":6000})"), "client", {}, {}, 0, 1000},
        {"rtt at the threshold", aggregate(2, kNoon, kNoon + kSecond, 0, "{}", 0, 50000000), "client", 50000000,
         {"rtt"}, {}, 1000},
        {"rtt above", aggregate(2, kNoon, kNoon + kSecond, 0, "{}", 0, 62000000), "client", 50000000, {"rtt"}, {}, 1000},
        {"no rtt without a threshold", aggregate(1, kNoon, kNoon, 0, "{}", 0, 62000000), "client", {}, {}, {}, {}},
        {"servers never rtt", aggregate(1, kNoon, kNoon, 0, "{}", 0, 62000000), "server", 1, {}, {}, {}},
        {"loss without traffic", aggregate(0, {}, {}, 0, R"({"sent":0,"lost":4})"), "client", {}, {"loss"}, {}, {}},
        {"more lost than sent", aggregate(0, {}, {}, 0, R"({"sent":20,"lost":30})"), "client", {}, {"loss"}, 15000,
         {}},
        {"server errors and restarts", aggregate(1, kNoon, kNoon, 0, R"({"decode_error":3})", 1), "server", {},
         {"errors", "restarts"}, {}, {}},
        {"server invalid key", aggregate(1, kNoon, kNoon, 0, R"({"invalid_key":1})"), "server", {}, {"errors"}, {}, {}},
        {"client recv errors", aggregate(1, kNoon, kNoon, 0, R"({"recv_error":2})"), "client", {}, {"errors"}, {}, {}},
        {"decode_error is no client counter", aggregate(1, kNoon, kNoon, 0, R"({"decode_error":2})"), "client", {}, {},
         {}, {}},
        {"another type word takes the server rules", aggregate(1, kNoon, kNoon, 0, R"({"lost":9,"invalid_key":1})"),
         "Client", 1, {"errors"}, {}, {}},
        {"malformed totals count as 0", aggregate(0, {}, {}, 0, R"({"sent":-5,"lost":"7","send_error":1.5})"),
         "client", {}, {}, {}, {}},
        {"sub-millisecond interval is silent after a second", aggregate(3, kNoon, kNoon + 1500000, 1, "{}"), "client",
         {}, {"silent"}, {}, 0},
        {"equal timestamps give no interval", aggregate(5, kNoon, kNoon, 1000, "{}"), "client", {}, {}, {}, {}},
        {"one record gives no interval", aggregate(1, kNoon, kNoon, 1000, "{}"), "server", {}, {}, {}, {}},
        // The extremes: a span beyond signed 64 bits, silence and losses beyond unsigned 64 bits.
        {"span saturates", aggregate(2, INT64_MIN, INT64_MAX, 0, "{}"), "server", {}, {}, {}, 9223372036854},
        {"silence saturates", aggregate(2, kNoon, kNoon + 1, UINT64_MAX, "{}"), "server", {}, {"silent"}, {}, 0},
        {"huge silence against a huge interval", aggregate(2, INT64_MIN, INT64_MAX, UINT64_MAX / 1000, "{}"),
         "server", {}, {"silent"}, {}, 9223372036854},
        {"scaled loss saturates", aggregate(0, {}, {}, 0, R"({"sent":1,"lost":1844674407370956})"), "client", {},
         {"loss"}, UINT64_MAX, {}},
        {"largest loss", aggregate(0, {}, {}, 0, R"({"sent":18446744073709551615,"lost":18446744073709551615})"),
         "client", {}, {"loss"}, 1, {}},
    };
    for (const auto& c : cases) {
        // The extremes expect saturation, not wrap: INT64_MIN to INT64_MAX gives 9223372036854 ms,
        // which is INT64_MAX ns cut to milliseconds, and 1844674407370956 lost times 10000 exceeds
        // UINT64_MAX, so loss_bp pins there. Three records over 1.5 ms give 0.75 ms per interval,
        // cut to 0, so a one-second silence already counts as silent.
        const HealthVerdict verdict = derive_health_verdict(c.input, c.type, c.rtt_warn_ns);
        EXPECT_EQ(verdict.issues, c.issues) << c.name;
        EXPECT_EQ(verdict.loss_bp, c.loss_bp) << c.name;
        EXPECT_EQ(verdict.expected_interval_ms, c.expected_interval_ms) << c.name;
    }
}

// Formats one row for tag "t-1" and returns only its JSON; with_verdict false passes no verdict,
// which leaves the "issues" key out, as the first two expectations show.
std::string row_text(WindowAggregateResponse a, std::string_view type,
                     std::optional<std::uint64_t> rtt_warn_ns = std::nullopt, bool with_verdict = true) {
    std::optional<HealthVerdict> verdict;
    if (with_verdict) verdict = derive_health_verdict(a, type, rtt_warn_ns);
    return format_aggregate_row(a, "t-1", type, verdict).json;
}

// An empty window gets no timestamp keys and, even for a client, no RTT keys; the counters come
// straight from totals.
TEST(FleetResults, AggregateRows) {
    // An empty window: counts, silence, tag and type only; a health row still carries "issues".
    EXPECT_EQ(row_text(aggregate(0, {}, {}, 4, R"({"sent":0,"lost":0})"), "client", std::nullopt, false),
              R"({"counters":{"lost":0,"sent":0},"intervals":0,"restarts":0,"samples":0,"silence_secs":4,)"
              R"("tag":"t-1","type":"client"})");
    EXPECT_EQ(row_text(aggregate(0, {}, {}, 4, R"({"sent":0})"), "client"),
              R"({"counters":{"sent":0},"intervals":0,"issues":[],"restarts":0,"samples":0,"silence_secs":4,)"
              R"("tag":"t-1","type":"client"})");

    // A client sample: the newest record's gauges (0 when missing or not an integer) and the window's
    // p99 maximum; with a verdict its keys.
    auto client = aggregate(61, kNoon, kNoon + 60 * kSecond, 6, R"({"sent":6000,"lost":7})", 0, 62000000);
    // The non-integer "9" and the negative -1 both come out as 0; rtt_p99_max_ns comes from
    // gauge_max, not from the newest record.
    client.newest_json = parse(R"({"rtt_p99_ns":61000000,"rtt_max_ns":"9","rtt_p50_ns":-1})");
    // The verdict adds issues silent, loss and rtt, loss_bp 11 and expected_interval_ms 1000 to
    // the row.
    EXPECT_EQ(row_text(client, "client", 50000000),
              R"({"counters":{"lost":7,"sent":6000},"earliest_timestamp":"2024-05-01T12:00:00.000000000Z",)"
              R"("expected_interval_ms":1000,"intervals":60,"issues":["silent","loss","rtt"],)"
              R"("latest_timestamp":"2024-05-01T12:01:00.000000000Z","loss_bp":11,"restarts":0,"rtt_max_ns":0,)"
              R"("rtt_p50_ns":0,"rtt_p99_max_ns":62000000,"rtt_p99_ns":61000000,"samples":61,"silence_secs":6,)"
              R"("tag":"t-1","type":"client"})");
    // One client record without newest_json still gets all four RTT keys, each 0, unlike the empty
    // window.
    auto bare = aggregate(1, kNoon, kNoon, 0, "{}");
    EXPECT_EQ(row_text(bare, "client", std::nullopt, false),
              R"({"counters":{},"earliest_timestamp":"2024-05-01T12:00:00.000000000Z","intervals":0,)"
              R"("latest_timestamp":"2024-05-01T12:00:00.000000000Z","restarts":0,"rtt_max_ns":0,"rtt_p50_ns":0,)"
              R"("rtt_p99_max_ns":0,"rtt_p99_ns":0,"samples":1,"silence_secs":0,"tag":"t-1","type":"client"})");

    // Servers never get the RTT keys, whatever the threshold and the gauge.
    auto server = aggregate(2, kNoon, kNoon + kSecond, 0, R"({"packets_sent":5})", 1, 99);
    // Two samples with one restart give 0 intervals yet an expected interval of 1000 ms from the
    // one-second span, so that value does not rest on the intervals count; the restart alone
    // raises "restarts".
    EXPECT_EQ(row_text(server, "server", 1),
              R"({"counters":{"packets_sent":5},"earliest_timestamp":"2024-05-01T12:00:00.000000000Z",)"
              R"("expected_interval_ms":1000,"intervals":0,"issues":["restarts"],)"
              R"("latest_timestamp":"2024-05-01T12:00:01.000000000Z","restarts":1,"samples":2,"silence_secs":0,)"
              R"("tag":"t-1","type":"server"})");
}

// Severity is the highest rank among the names, not a sum: silent 5, loss 4, errors 3, rtt 2,
// restarts 1. {rtt, silent} gives 5, not 7; a repeated name adds nothing, and unknown or
// differently cased names rank 0.
TEST(FleetResults, RowSeverity) {
    const std::pair<std::vector<std::string_view>, int> cases[] = {
        {{"rtt", "silent"}, 5}, {{"loss"}, 4},   {{"errors", "errors"}, 3}, {{"rtt"}, 2},
        {{"restarts"}, 1},      {{"Silent", ""}, 0}, {{}, 0},
    };
    for (const auto& [issues, severity] : cases) EXPECT_EQ(issues_severity(issues), severity);

    // A health row carries the keys it is ordered by: its verdict's severity and loss, 0 without.
    const auto row = format_aggregate_row(aggregate(61, kNoon, kNoon + 60 * kSecond, 6, R"({"sent":6000,"lost":7})"),
                                          "t", "client",
                                          derive_health_verdict(aggregate(61, kNoon, kNoon + 60 * kSecond, 6,
                                                                          R"({"sent":6000,"lost":7})"),
                                                                "client", std::nullopt));
    EXPECT_EQ(row.severity, 5);
    EXPECT_EQ(row.loss_bp, 11u);
    // Without a verdict a row's severity and loss_bp are both 0.
    const auto overview = format_aggregate_row(aggregate(0, {}, {}, 0, "{}"), "t", "server", std::nullopt);
    EXPECT_EQ(overview.severity, 0);
    EXPECT_EQ(overview.loss_bp, 0u);
}

// A row holding only the keys the comparators are tested on; its first member is left empty.
AggregateRow ranked(std::string tag, std::string_view type, std::uint8_t severity, std::uint64_t loss_bp) {
    return AggregateRow{{}, std::move(tag), type, severity, loss_bp};
}

std::vector<std::string> tags_of(const std::vector<AggregateRow>& rows) {
    std::vector<std::string> tags;
    for (const auto& row : rows) tags.push_back(row.tag);
    return tags;
}

TEST(FleetResults, HealthAndOverviewOrders) {
    std::vector<AggregateRow> rows = {
        ranked("only-loss", "client", 4, 250), ranked("beta-2", "client", 3, 0), ranked("big-loss", "client", 4, 1200),
        ranked("alpha", "server", 3, 0),       ranked("silent", "client", 5, 0), ranked("Beta", "client", 3, 0),
        ranked("no-bp", "client", 4, 0),       ranked("rtt", "client", 2, 99999),
    };
    // Health order: severity descending, then loss_bp descending, then tag by byte value, so
    // "Beta" precedes "alpha" and "beta-2" whatever their type; "rtt" with 99999 bp comes last
    // because severity is compared first.
    std::stable_sort(rows.begin(), rows.end(), compare_health_rows);
    EXPECT_EQ(tags_of(rows), (std::vector<std::string>{"silent", "big-loss", "only-loss", "no-bp", "Beta", "alpha",
                                                      "beta-2", "rtt"}));

    std::vector<AggregateRow> overview = {ranked("c", "server", 0, 0), ranked("b", "client", 0, 0),
                                          ranked("a", "server", 0, 0), ranked("a", "client", 0, 0),
                                          ranked("a-", "client", 0, 0), ranked("A", "client", 0, 0)};
    // Overview order: client rows before server rows, then tag by byte value with a prefix first,
    // giving A, a, a-, b among the clients and then a, c among the servers.
    std::stable_sort(overview.begin(), overview.end(), compare_overview_rows);
    EXPECT_EQ(tags_of(overview), (std::vector<std::string>{"A", "a", "a-", "b", "a", "c"}));

    std::vector<std::string_view> issues = {"restarts", "bogus", "silent", "loss"};
    // Issue names sort by their severity rank, highest first, so the unknown "bogus" ends the
    // list.
    std::stable_sort(issues.begin(), issues.end(), compare_issue_names);
    EXPECT_EQ(issues, (std::vector<std::string_view>{"silent", "loss", "restarts", "bogus"}));
}

TEST(FleetResults, EvictionRows) {
    const std::vector<storage::EvictionRecord> log = {
        {"edge-1", 0, 90}, {"core-edge", kNoon, 7}, {"Edge-2", 5, 1}, {"edge-1", kNoon + kSecond, 3}};
    // Each record is a tag, a last timestamp and a silence in seconds. The first call keeps tags
    // containing "edge" ("edge-1", "core-edge", not "Edge-2"); the second keeps the exact tag
    // "edge-1". Both append to one vector in log order, each row takes the type passed in, and a
    // last timestamp of 0 leaves "last_timestamp" out.
    std::vector<bj::object> rows;
    collect_eviction_rows(log, std::nullopt, "edge", "client", rows);
    collect_eviction_rows(log, "edge-1", std::nullopt, "server", rows);
    std::string text;
    for (const auto& row : rows) text += json::to_string(row) + "\n";
    EXPECT_EQ(text,
              R"({"silence_secs":90,"tag":"edge-1","type":"client"})"
              "\n"
              R"({"last_timestamp":"2024-05-01T12:00:00.000000000Z","silence_secs":7,"tag":"core-edge","type":"client"})"
              "\n"
              R"({"last_timestamp":"2024-05-01T12:00:01.000000000Z","silence_secs":3,"tag":"edge-1","type":"client"})"
              "\n"
              R"({"silence_secs":90,"tag":"edge-1","type":"server"})"
              "\n"
              R"({"last_timestamp":"2024-05-01T12:00:01.000000000Z","silence_secs":3,"tag":"edge-1","type":"server"})"
              "\n");
}

// Appends one client episode for tag "t-1"; a field of nullopt leaves the "field" key out.
std::string episode_text(const storage::Episode& episode, std::optional<std::string_view> field) {
    std::string out;
    append_episode(out, episode, "t-1", "client", field);
    return out;
}

TEST(FleetResults, EpisodeObjects) {
    // Counter members run start and end sequence, start and end timestamp, intervals, sum_delta
    // and peak_delta; a Gauge ends in intervals and peak instead.
    EXPECT_EQ(episode_text(storage::episode::Counter{3, 7, kNoon, kNoon + kSecond, 4, 40, 15}, "lost"),
              R"({"end_sequence":7,"end_timestamp":"2024-05-01T12:00:01.000000000Z","field":"lost","intervals":4,)"
              R"("kind":"counter","peak_delta":15,"start_sequence":3,"start_timestamp":"2024-05-01T12:00:00.000000000Z",)"
              R"("sum_delta":40,"tag":"t-1","type":"client"})");
    EXPECT_EQ(episode_text(storage::episode::Gauge{1, 1, kNoon, kNoon, 1, 90000000}, "rtt_p99_ns"),
              R"({"end_sequence":1,"end_timestamp":"2024-05-01T12:00:00.000000000Z","field":"rtt_p99_ns",)"
              R"("intervals":1,"kind":"gauge","peak":90000000,"start_sequence":1,)"
              R"("start_timestamp":"2024-05-01T12:00:00.000000000Z","tag":"t-1","type":"client"})");
    // A session walk: single points without field or intervals; a restart at the final report says so.
    EXPECT_EQ(episode_text(storage::episode::Restart{9, -kSecond, 5000, 12, models::EventKind::Final}, std::nullopt),
              R"({"end_sequence":9,"end_timestamp":"1969-12-31T23:59:59.000000000Z","event":"final",)"
              R"("kind":"restart","previous_uptime_ms":5000,"start_sequence":9,)"
              R"("start_timestamp":"1969-12-31T23:59:59.000000000Z","tag":"t-1","type":"client","uptime_ms":12})");
    // A Final is a sequence, a timestamp and an uptime, written as a point whose start equals its
    // end; timestamp 0 is written as the epoch here, where an eviction row drops it, and a
    // negative one falls before 1970.
    EXPECT_EQ(episode_text(storage::episode::Final{4, 0, 77}, std::nullopt),
              R"({"end_sequence":4,"end_timestamp":"1970-01-01T00:00:00.000000000Z","kind":"final",)"
              R"("start_sequence":4,"start_timestamp":"1970-01-01T00:00:00.000000000Z","tag":"t-1","type":"client",)"
              R"("uptime_ms":77})");

    // A restart's keys use its one timestamp for both ends, its sequence as end_sequence, and 0
    // for the peak it lacks.
    const auto keys = episode_keys(storage::episode::Restart{9, 44, 1, 0, models::EventKind::Stats});
    EXPECT_EQ(keys.start_timestamp, 44);
    EXPECT_EQ(keys.end_timestamp, 44);
    EXPECT_EQ(keys.end_sequence, 9u);
    EXPECT_EQ(keys.peak, 0u);
}

TEST(FleetResults, BucketSpanObjects) {
    std::string out;
    // Span members mirror the episodes', with a bucket count where an episode counts intervals.
    append_bucket_span(out, storage::bucket_span::Gauge{0, 31, kNoon, kNoon + kSecond, 2, 700}, "s", "client",
                       "rtt_max_ns");
    out += '\n';
    append_bucket_span(out, storage::bucket_span::Counter{16, 47, kNoon, kNoon + kSecond, 2, 60, 35}, "s", "server",
                       "recv_error");
    EXPECT_EQ(out,
              R"({"buckets":2,"end_sequence":31,"end_timestamp":"2024-05-01T12:00:01.000000000Z","field":"rtt_max_ns",)"
              R"("kind":"gauge","peak":700,"start_sequence":0,"start_timestamp":"2024-05-01T12:00:00.000000000Z",)"
              R"("tag":"s","type":"client"})"
              "\n"
              R"({"buckets":2,"end_sequence":47,"end_timestamp":"2024-05-01T12:00:01.000000000Z","field":"recv_error",)"
              R"("kind":"counter","peak_delta":35,"start_sequence":16,"start_timestamp":"2024-05-01T12:00:00.000000000Z",)"
              R"("sum_delta":60,"tag":"s","type":"server"})");
    // Keys fill what a kind lacks with 0: a gauge span has no sum, and a counter span's peak is
    // its peak_delta.
    EXPECT_EQ(bucket_span_keys(storage::bucket_span::Gauge{0, 1, 0, 0, 1, 700}).sum_delta, 0u);
    EXPECT_EQ(bucket_span_keys(storage::bucket_span::Counter{0, 1, 0, 0, 1, 60, 35}).peak, 35u);
}

// A Final episode wrapped as an entry; only the tag, type, end timestamp and end sequence differ
// between entries.
EpisodeEntry entry(std::string tag, std::string_view type, std::int64_t end_timestamp, std::uint64_t end_sequence) {
    const storage::Episode episode = storage::episode::Final{end_sequence, end_timestamp, 0};
    return EpisodeEntry{std::move(tag), type, episode, episode_keys(episode)};
}

// Each entry reads as tag/type/end_sequence, so an order can be compared as text.
std::vector<std::string> described(const std::vector<EpisodeEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.tag + "/" + std::string(e.type) + "/" + std::to_string(e.keys.end_sequence));
    }
    return out;
}

TEST(FleetResults, EpisodeOrders) {
    // One tag: by sequence, whatever its clock did.
    std::vector<EpisodeEntry> one = {entry("a", "client", 30, 2), entry("a", "client", 10, 3),
                                     entry("a", "client", 20, 1)};
    // Within one tag the end times 30, 10 and 20 are ignored; only the sequences 1, 2, 3 decide.
    sort_episodes(one);
    EXPECT_EQ(described(one), (std::vector<std::string>{"a/client/1", "a/client/2", "a/client/3"}));

    // Several tags: by end time (a negative one first), then tag, then sequence.
    std::vector<EpisodeEntry> several = {entry("b", "client", 5, 1), entry("a", "client", 5, 9),
                                         entry("a", "client", 5, 2), entry("c", "server", -1, 7),
                                         entry("B", "client", 5, 4)};
    // End time -1 comes first; among end time 5, "B" precedes "a" and "b" by byte value, and a/2
    // precedes a/9 by sequence.
    sort_episodes(several);
    EXPECT_EQ(described(several), (std::vector<std::string>{"c/server/7", "B/client/4", "a/client/2", "a/client/9",
                                                            "b/client/1"}));

    // One tag name under both types counts as several tags; equal keys keep the collected order.
    std::vector<EpisodeEntry> both = {entry("x", "client", 9, 1), entry("x", "server", 5, 2),
                                      entry("x", "server", 9, 1)};
    // x under two types counts as two tags, so end time decides: x/server/2 at 5 first, then
    // x/client/1 and x/server/1, which tie on end time, tag and sequence and keep their input
    // order.
    sort_episodes(both);
    EXPECT_EQ(described(both), (std::vector<std::string>{"x/server/2", "x/client/1", "x/server/1"}));
}

TEST(FleetResults, EmptyCorrelatedAnswer) {
    // With nothing checked every count is 0 and every list empty; a true last argument leaves out
    // the reference's "samples" count, as the gauge case shows.
    EXPECT_EQ(format_correlated_result("r1", "client", "lost", "counter", false),
              R"({"checked":0,"match_count":0,"matches":[],"reference":{"episodes":[],"field":"lost",)"
              R"("kind":"counter","samples":0,"tag":"r1","type":"client"}})");
    EXPECT_EQ(format_correlated_result("r1", "client", "rtt_p99_ns", "gauge", true),
              R"({"checked":0,"match_count":0,"matches":[],"reference":{"episodes":[],"field":"rtt_p99_ns",)"
              R"("kind":"gauge","tag":"r1","type":"client"}})");
}

}  // namespace
}  // namespace corvantis::service
