// The keyed single-tag read routes over the real program: records posted through collect and read
// back by sequence, time window, status totals, snapshot and changes with exact bodies, then every
// argument refusal of these routes in its check order and the refusals of their query strings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "serve_process.hpp"

namespace corvantis {
namespace {

using test::Client;
using test::get;
using testing::RunningProgram;

// "2024-05-01T12:MM:SSZ" for a second of the hour.
std::string stamp(int second) {
    // The minute is second / 60 and the second is the remainder, so 125 gives
    // "2024-05-01T12:02:05Z". Values must stay below 3600 to remain in the hour; the fixtures go
    // up to 110.
    return fmt::format("2024-05-01T12:{:02}:{:02}Z", second / 60, second % 60);
}
// This is the form the program writes back: the same instant with nine fractional digits, so 40
// gives "...T12:00:40.000000000Z".
std::string shown_stamp(int second) {
    return fmt::format("2024-05-01T12:{:02}:{:02}.000000000Z", second / 60, second % 60);
}

// One posted client report: every counter not named here is 0, received is sent - lost.
struct ClientRow {
    int second;
    std::uint64_t uptime_ms;
    std::uint64_t sent;
    std::uint64_t lost;
    // Only the last "range" row overrides this default with "final", which the event filter tests
    // rely on.
    const char* event = "stats";
};

// The report carries only its counters. received is derived as sent - lost, so {20, 2000, 100, 1}
// posts sent 100, received 99 and lost 1. The rtt values are fixed and do not depend on the row.
std::string client_body(const std::string& tag, const ClientRow& r) {
    return fmt::format(
        R"({{"tag":"{}","timestamp":"{}","event":"{}","uptime_ms":{},"sent":{},"received":{},"rtt_avg_ns":2000,)"
        R"("rtt_min_ns":1000,"rtt_max_ns":3000,"lost":{},"reordered":0,"duplicated":0,"too_low":0,"too_high":0,)"
        R"("send_error":0,"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,)"
        R"("icmp_network_unreachable":0}})",
        tag, stamp(r.second), r.event, r.uptime_ms, r.sent, r.sent - r.lost, r.lost);
}

// The expected stored record has alphabetical keys, adds sequence and the rtt percentile fields
// (always 0, since the posted body has none), and shows the timestamp in shown_stamp form. Bodies
// are compared byte for byte, so the key order matters.
std::string client_record(const std::string& tag, std::uint64_t sequence, const ClientRow& r) {
    return fmt::format(
        R"({{"duplicated":0,"event":"{}","icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
        R"("icmp_port_unreachable":0,"lost":{},"received":{},"recv_error":0,"reordered":0,"rtt_avg_ns":2000,)"
        R"("rtt_max_ns":3000,"rtt_min_ns":1000,"rtt_p50_ns":0,"rtt_p90_ns":0,"rtt_p95_ns":0,"rtt_p99_ns":0,)"
        R"("send_error":0,"sent":{},"sequence":{},"tag":"{}","timestamp":"{}","too_high":0,"too_low":0,)"
        R"("uptime_ms":{}}})",
        r.event, r.lost, r.sent - r.lost, r.sent, sequence, tag, shown_stamp(r.second), r.uptime_ms);
}

// Server report i: second i, uptime (i + 1) s, packets_received 10 i, packets_sent 11 i.
std::string server_body(const std::string& tag, int i) {
    // For example, i = 3 posts second 3 with uptime 4000, packets_received 30 and packets_sent 33.
    return fmt::format(
        R"({{"tag":"{}","timestamp":"{}","event":"stats","uptime_ms":{},"packets_received":{},)"
        R"("packets_sent":{},"invalid_key":0,"decode_error":0,"recv_error":0,"send_error":0}})",
        tag, stamp(i), (i + 1) * 1000, i * 10, i * 11);
}

// Record i carries sequence i. This holds because each test starts its program on a fresh
// directory and posts each tag's reports in order from 0.
std::string server_record(const std::string& tag, int i) {
    return fmt::format(
        R"({{"decode_error":0,"event":"stats","invalid_key":0,"packets_received":{},"packets_sent":{},)"
        R"("recv_error":0,"send_error":0,"sequence":{},"tag":"{}","timestamp":"{}","uptime_ms":{}}})",
        i * 10, i * 11, i, tag, shown_stamp(i), (i + 1) * 1000);
}

// The metadata of a ring of capacity 8 holding sequences min..max stamped at the given seconds.
std::string metadata(std::uint64_t count, std::uint64_t min, std::uint64_t max, int oldest, int newest) {
    // The parameters come as (count, min, max, oldest, newest), but the output keys are
    // alphabetical, so newest_timestamp is written before oldest_timestamp. For example,
    // metadata(8, 4, 11, 4, 11) describes "seqs".
    return fmt::format(
        R"({{"capacity":8,"count":{},"max_sequence":{},"min_sequence":{},"newest_timestamp":"{}",)"
        R"("oldest_timestamp":"{}"}})",
        count, max, min, shown_stamp(newest), shown_stamp(oldest));
}

// Records are joined with commas and no trailing comma; an empty list gives "records":[] but keeps
// the metadata.
std::string records_answer(const std::string& meta, const std::vector<std::string>& records) {
    std::string out = R"({"metadata":)" + meta + R"(,"records":[)";
    for (std::size_t i = 0; i < records.size(); ++i) out += (i == 0 ? "" : ",") + records[i];
    return out + "]}";
}

// "seqs" (server): twelve reports into a ring of 8, which keeps sequences 4..11.
constexpr int kSeqsPosted = 12;
// "few" (server): three reports, sequences 0..2.
// "range" (client): reports at 10, 20, 30, 40 and 50 s, the last one "final".
const std::vector<ClientRow> kRangeRows = {{10, 1000, 0, 0},
                                           {20, 2000, 100, 1},
                                           {30, 3000, 200, 2},
                                           {40, 4000, 300, 3},
                                           {50, 5000, 400, 4, "final"}};
// "status" (client): eleven reports into a ring of 8 (sequences 3..10 stay), with a restart at
// sequence 6 whose uptime went down.
const std::vector<ClientRow> kStatusRows = {{100, 1000, 100, 0}, {101, 2000, 200, 1},  {102, 3000, 300, 3},
                                            {103, 4000, 400, 6}, {104, 5000, 500, 10}, {105, 6000, 600, 15},
                                            {106, 500, 10, 0},   {107, 1500, 110, 2},  {108, 2500, 210, 5},
                                            {109, 3500, 310, 9}, {110, 4500, 410, 14}};

// The totals of "status": the intervals 3-4, 4-5, 6-7, 7-8, 8-9 and 9-10; 5-6 is the restart and
// the intervals before sequence 3 left the ring with their records.
const std::string kStatusAnswer =
    R"({"metadata":)" + metadata(8, 3, 10, 103, 110) +
    R"(,"status":{"duplicated":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0,)"
    R"("icmp_port_unreachable":0,"lost":23,"received":577,"recv_error":0,"reordered":0,"send_error":0,"sent":600,)"
    R"("tag":"status","too_high":0,"too_low":0,"type":"client"}})";

// Each test gets its own program and store, so sequence numbers always start at 0 and the fixtures
// in SetUp are the only data present.
class RecordReads : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The directory name joins the test name and the pid, so parallel processes and successive
        // tests never share a store. The remove_all before creating clears what an earlier run
        // with the same name left behind.
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("corvantis-reads-") + info->name() + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const std::filesystem::path path = dir_ / "config.json";
        // Port 0 lets the program choose a free port, which is then read back from its log.
        // buffer_length 8 is the ring capacity shown in every metadata. max_query_limit 1000
        // produces the "limit 1001 exceeds maximum 1000" refusals.
        std::ofstream(path) << R"({"network":{"port":0},"endpoints":{"max_query_limit":1000},"storage":{)"
                               R"("client":{"buffer_length":8,"columnar_block_records":4},)"
                               R"("server":{"buffer_length":8,"columnar_block_records":4}}})";
        // NO_COLOR follows the common convention of turning off colour codes, so log lines match
        // as plain text in expect_logged.
        program_ = std::make_unique<RunningProgram>(
            std::vector<std::string>{"--config", path.string()},
            std::vector<std::pair<std::string, std::string>>{
                {"ProgramData", dir_.string()}, {"CORVANTIS_LOG", "debug"}, {"NO_COLOR", "1"}});
        // The port is only known once the start line is logged. Waiting first also makes a start
        // failure print the program's output.
        ASSERT_TRUE(program_->wait_for("Starting server on")) << program_->out();
        port_ = testing::logged_port(program_->out(), "Starting server on ");
        client_ = std::make_unique<Client>(port_);

        // The posting order fixes sequences. "seqs" gets 0..11, of which the ring of 8 keeps
        // 4..11; "few" gets 0..2; "range" gets 0..4. "status" gets 0..10, of which 3..10 remain,
        // and its restart is at 6.
        for (int i = 0; i < kSeqsPosted; ++i) post(server_body("seqs", i));
        for (int i = 0; i < 3; ++i) post(server_body("few", i));
        for (const auto& row : kRangeRows) post(client_body("range", row));
        for (const auto& row : kStatusRows) post(client_body("status", row));
    }

    // The client is closed before the program stops. The null check covers a SetUp that failed
    // before the program existed.
    void TearDown() override {
        client_.reset();
        if (program_) program_->stop(SIGTERM);
        std::filesystem::remove_all(dir_);
    }

    // Each collect must answer 202. An ASSERT in a void helper ends only this helper, so a failed
    // post is still reported while the test goes on.
    void post(const std::string& body) {
        const auto answer = client_->request(
            "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(answer.result_int(), 202) << answer.body();
    }

    test::bhttp::response<test::bhttp::string_body> read(const std::string& target) {
        return client_->request(get(target));
    }

    // A request target paired with the exact body it must answer.
    struct Case {
        std::string target;
        std::string body;
    };
    // Every case answers 200 with exactly its body.
    void expect_answers(const std::vector<Case>& cases) {
        // Success answers are compared whole, including key order, and must all carry the JSON
        // content type.
        for (const auto& c : cases) {
            const auto answer = read(c.target);
            EXPECT_EQ(answer.result_int(), 200) << c.target;
            EXPECT_EQ(answer.body(), c.body) << c.target;
            EXPECT_EQ(answer[test::bhttp::field::content_type], "application/json") << c.target;
        }
    }
    // Every case answers 400 with {"error": body}.
    void expect_refusals(const std::vector<Case>& cases) {
        // Argument refusals wrap the handler's message in a one-key JSON object. Query-string
        // refusals are plain text instead; see the last test.
        for (const auto& c : cases) {
            const auto answer = read(c.target);
            EXPECT_EQ(answer.result_int(), 400) << c.target;
            EXPECT_EQ(answer.body(), R"({"error":")" + c.body + R"("})") << c.target;
        }
    }

    // The program's output reaches the test through a pipe, possibly after the answer: wait for it.
    void expect_logged(const std::vector<std::string>& lines) {
        // Lines are awaited one by one, so a missing line fails with the full output attached.
        // Later lines are still awaited.
        for (const auto& line : lines) {
            EXPECT_TRUE(program_->wait_for(line)) << line << "\n" << program_->out();
        }
    }

    std::filesystem::path dir_;
    unsigned short port_ = 0;
    std::unique_ptr<RunningProgram> program_;
    std::unique_ptr<Client> client_;
};

// The "seqs" ring holds 4..11 and limit defaults to 1. A forward window starts at the anchor and a
// backward one ends there, and both are clamped to the ring. An anchor above the ring starts from
// 11, so backward with limit 3 gives 9, 10, 11 and forward gives just 11. An anchor of 2 forward
// starts at 4 and gives 4, 5, 6. The largest 64-bit anchor acts like 100. An unknown tag or type
// answers without metadata.
TEST_F(RecordReads, SequenceWindowsAroundTheAnchor) {
    // The metadata count is the number of listed records. The bounds stay 4..11 and the stamps
    // stay at seconds 4 and 11, because server_body stamps report i at second i.
    const auto seqs = [](std::initializer_list<int> sequences) {
        std::vector<std::string> records;
        for (int s : sequences) records.push_back(server_record("seqs", s));
        return records_answer(metadata(sequences.size(), 4, 11, 4, 11), records);
    };
    // With nothing returned, the count is 0 but the ring bounds are still reported.
    const std::string out_of_range = records_answer(metadata(0, 4, 11, 4, 11), {});
    const std::string base = "/api/v1/sequence?tag=seqs&type=server&seq=";
    expect_answers({
        {base + "6", seqs({6})},
        {base + "%2B7", seqs({7})},
        {base + "6&limit=3", seqs({6, 7, 8})},
        {base + "6&limit=3&direction=forward", seqs({6, 7, 8})},
        {base + "6&limit=3&direction=backward", seqs({4, 5, 6})},
        // Windows are clamped to the ring; an anchor outside it starts from the nearest end.
        {base + "10&limit=5", seqs({10, 11})},
        {base + "5&limit=3&direction=backward", seqs({4, 5})},
        {base + "100&limit=3&direction=backward", seqs({9, 10, 11})},
        {base + "100&limit=3", seqs({11})},
        {base + "2&limit=3", seqs({4, 5, 6})},
        {base + "2&limit=3&direction=backward", seqs({4})},
        {base + "18446744073709551615&limit=2", seqs({11})},
        // With limit 1 the exact anchor must be in the ring: the metadata shows where the ring is.
        {base + "3", out_of_range},
        {base + "12", out_of_range},
        // A window reaching below sequence 0 stops there.
        {"/api/v1/sequence?tag=few&type=server&seq=0&limit=3&direction=backward",
         records_answer(R"({"capacity":8,"count":1,"max_sequence":2,"min_sequence":0,"newest_timestamp":")" +
                            shown_stamp(2) + R"(","oldest_timestamp":")" + shown_stamp(0) + R"("})",
                        {server_record("few", 0)})},
        {"/api/v1/sequence?tag=nobody&type=server&seq=1", R"({"records":[]})"},
        {"/api/v1/sequence?tag=seqs&type=client&seq=6", R"({"records":[]})"},
    });
    // Only the out-of-range and unknown-tag cases are expected to log.
    expect_logged({R"(Sequence query: out of range tag="seqs" sequence=3)",
                   R"(Sequence query: tag not found tag="nobody" sequence=1)"});
}

// The "fields" parameter projects each record to sequence, tag, timestamp and the named fields.
// "from" and "to" are inclusive, since from = to = 20 s returns record 1. Without a limit, forward
// gives the oldest match (0) and backward the newest (4). "%20lost%20,," shows that field names
// are trimmed and empty items are skipped. An unknown tag or a type mismatch answers without
// metadata.
TEST_F(RecordReads, RangeWindowsFiltersAndProjection) {
    // An index is both the sequence and the position in kRangeRows, because "range" is posted once
    // in row order. The ring metadata is always 0..4 at 10 s and 50 s.
    const auto uptimes = [](std::initializer_list<int> indexes) {
        std::vector<std::string> records;
        for (int i : indexes) {
            records.push_back(
                fmt::format(R"({{"sequence":{},"tag":"range","timestamp":"{}","uptime_ms":{}}})", i,
                            shown_stamp(kRangeRows[static_cast<std::size_t>(i)].second),
                            kRangeRows[static_cast<std::size_t>(i)].uptime_ms));
        }
        return records_answer(metadata(indexes.size(), 0, 4, 10, 50), records);
    };
    const std::string base = "/api/v1/range?tag=range&type=client&fields=uptime_ms";
    const std::string from = "&from=" + stamp(20);
    const std::string to = "&to=" + stamp(30);
    expect_answers({
        {base + from + to + "&limit=10", uptimes({1, 2})},
        {base + "&from=" + stamp(20) + "&to=" + stamp(20), uptimes({1})},
        // The same instant written at another offset ("+" percent-encoded).
        {base + "&from=2024-05-01T13:00:20%2B01:00&to=" + stamp(20), uptimes({1})},
        {base, uptimes({0})},
        {base + "&direction=backward", uptimes({4})},
        {base + "&limit=3&direction=backward", uptimes({2, 3, 4})},
        {base + "&from=" + stamp(30) + "&limit=10", uptimes({2, 3, 4})},
        {base + "&to=" + stamp(20) + "&limit=10", uptimes({0, 1})},
        {base + "&limit=10&event=final", uptimes({4})},
        {base + "&limit=2&event=stats&direction=backward", uptimes({2, 3})},
        // A live ring without a match in the window: the metadata still describes the ring.
        {base + from + to + "&event=final", records_answer(metadata(0, 0, 4, 10, 50), {})},
        {base + "&from=2025-01-01T00:00:00Z", records_answer(metadata(0, 0, 4, 10, 50), {})},
        {"/api/v1/range?tag=range&type=client&from=" + stamp(40),
         records_answer(metadata(1, 0, 4, 10, 50), {client_record("range", 3, kRangeRows[3])})},
        {"/api/v1/range?tag=range&type=client&from=" + stamp(40) + "&limit=1&fields=%20lost%20,,",
         records_answer(metadata(1, 0, 4, 10, 50), {R"({"lost":3,"sequence":3,"tag":"range","timestamp":")" +
                                                    shown_stamp(40) + R"("})"})},
        {"/api/v1/range?tag=not%20a%20tag&type=client", R"({"records":[]})"},
        {"/api/v1/range?tag=range&type=server", R"({"records":[]})"},
    });
    // The request log line shows absent bounds as "None" and the given limit and direction as
    // quoted options.
    expect_logged({R"(Time range query: no matches inside window tag="range")",
                   R"(GET /range request tag="not a tag" type="client" from="None" to="None")",
                   R"x(limit="Some(\"3\")" direction="Some(\"backward\")")x"});
}

// Totals add the counter differences of consecutive records still in the ring and skip a pair
// whose uptime went down. For "status", lost is 4+5+2+3+4+5 = 23 and sent is 6 × 100 = 600, so
// received is 577. For "seqs", seven intervals give 70 and 77. An unknown tag, or a tag under the
// wrong type, answers "{}".
TEST_F(RecordReads, StatusTotalsCoverTheRingOnly) {
    expect_answers({
        {"/api/v1/status?tag=status&type=client", kStatusAnswer},
        {"/api/v1/status?tag=seqs&type=server",
         R"({"metadata":)" + metadata(8, 4, 11, 4, 11) +
             R"(,"status":{"decode_error":0,"invalid_key":0,"packets_received":70,"packets_sent":77,)"
             R"("recv_error":0,"send_error":0,"tag":"seqs","type":"server"}})"},
        {"/api/v1/status?tag=nobody&type=client", "{}"},
        {"/api/v1/status?tag=status&type=server", "{}"},
    });
}

// A snapshot combines the newest records, projected by "fields", with the full status totals of
// the same tag. The totals are never projected. limit 2 gives sequences 9 and 10, and no limit
// gives only 10. "few" with limit 100 returns all three records, and its totals cover two
// intervals: 20 and 22.
TEST_F(RecordReads, SnapshotProjectsOnlyItsRecords) {
    // The sequence indexes kStatusRows directly, because "status" was posted in row order starting
    // at 0.
    const auto sent_lost = [](int sequence) {
        const auto& r = kStatusRows[static_cast<std::size_t>(sequence)];
        return fmt::format(R"({{"lost":{},"sent":{},"sequence":{},"tag":"status","timestamp":"{}"}})", r.lost,
                           r.sent, sequence, shown_stamp(r.second));
    };
    std::vector<std::string> few;
    for (int i = 0; i < 3; ++i) few.push_back(server_record("few", i));
    const std::string few_meta =
        R"({"capacity":8,"count":3,"max_sequence":2,"min_sequence":0,"newest_timestamp":")" + shown_stamp(2) +
        R"(","oldest_timestamp":")" + shown_stamp(0) + R"("})";
    // Both halves of the snapshot describe the same ring, so their metadata is identical.
    const std::string few_status_meta = few_meta;
    expect_answers({
        {"/api/v1/snapshot?tag=status&type=client&limit=2&fields=sent,lost",
         R"({"latest":)" + records_answer(metadata(2, 3, 10, 103, 110), {sent_lost(9), sent_lost(10)}) +
             R"(,"status":)" + kStatusAnswer + "}"},
        {"/api/v1/snapshot?tag=status&type=client&fields=%20sent%20,,%20lost",
         R"({"latest":)" + records_answer(metadata(1, 3, 10, 103, 110), {sent_lost(10)}) + R"(,"status":)" +
             kStatusAnswer + "}"},
        {"/api/v1/snapshot?tag=few&type=server&limit=100",
         R"({"latest":)" + records_answer(few_meta, few) + R"(,"status":{"metadata":)" + few_status_meta +
             R"(,"status":{"decode_error":0,"invalid_key":0,"packets_received":20,"packets_sent":22,)"
             R"("recv_error":0,"send_error":0,"tag":"few","type":"server"}}})"},
        {"/api/v1/snapshot?tag=nobody&type=client&fields=sent", R"({"latest":{"records":[]},"status":{}})"},
    });
}

// A change is a record whose field grew compared with the record before it. Sequence 3 has no
// predecessor left in the ring, and 6 follows a drop in uptime, so neither appears. Sequence 7 is
// measured against 6: 2 - 0 = 2. "min_delta=%2B5" decodes to "+5" and keeps deltas of at least 5:
// sequence 5 (15 - 10) and sequence 10 (14 - 9).
TEST_F(RecordReads, ChangesCarryTheirDeltaAcrossRestarts) {
    // Each pair is (sequence, expected delta). The lost value shown is the record's own counter.
    const auto lost = [](std::initializer_list<std::pair<int, int>> matches) {
        std::vector<std::string> records;
        for (const auto& [sequence, delta] : matches) {
            const auto& r = kStatusRows[static_cast<std::size_t>(sequence)];
            records.push_back(
                fmt::format(R"({{"delta":{},"lost":{},"sequence":{},"tag":"status","timestamp":"{}"}})",
                            delta, r.lost, sequence, shown_stamp(r.second)));
        }
        return records_answer(metadata(matches.size(), 3, 10, 103, 110), records);
    };
    const std::string base = "/api/v1/changes?tag=status&type=client&field=lost&fields=lost";
    expect_answers({
        // Sequence 3 is the oldest in the ring (its predecessor is gone), 6 is a restart, and 7 is
        // measured against the restart record before it.
        {base + "&limit=10", lost({{4, 4}, {5, 5}, {7, 2}, {8, 3}, {9, 4}, {10, 5}})},
        {base, lost({{4, 4}})},
        {base + "&direction=backward", lost({{10, 5}})},
        {base + "&limit=2&direction=backward", lost({{9, 4}, {10, 5}})},
        {base + "&limit=10&min_delta=%2B5", lost({{5, 5}, {10, 5}})},
        {base + "&limit=10&from=" + stamp(107) + "&to=" + stamp(109), lost({{7, 2}, {8, 3}, {9, 4}})},
        {base + "&limit=10&min_delta=100", records_answer(metadata(0, 3, 10, 103, 110), {})},
        {"/api/v1/changes?tag=status&type=client&field=lost&fields=delta&min_delta=5&limit=1",
         records_answer(
             metadata(1, 3, 10, 103, 110),
             {R"({"delta":5,"sequence":5,"tag":"status","timestamp":")" + shown_stamp(105) + R"("})"})},
        {"/api/v1/changes?tag=status&type=client&field=sent&min_delta=100&direction=backward",
         records_answer(metadata(1, 3, 10, 103, 110),
                        {client_record("status", 10, kStatusRows[10]).insert(1, R"("delta":100,)")})},
        {"/api/v1/changes?tag=seqs&type=server&field=packets_sent&limit=2&fields=packets_sent",
         records_answer(metadata(2, 4, 11, 4, 11),
                        {R"({"delta":11,"packets_sent":55,"sequence":5,"tag":"seqs","timestamp":")" +
                             shown_stamp(5) + R"("})",
                         R"({"delta":11,"packets_sent":66,"sequence":6,"tag":"seqs","timestamp":")" +
                             shown_stamp(6) + R"("})"})},
        {"/api/v1/changes?tag=nobody&type=client&field=lost", R"({"records":[]})"},
    });
}

// Each case puts several faults in one target, so the message shows which check runs first. For
// sequence, direction is checked before seq. For snapshot, limit is checked before type. For range
// and changes, type is checked before fields.
TEST_F(RecordReads, ArgumentRefusalsInCheckOrder) {
    // The order of this list is the order the message names the client counters. The rtt fields
    // are not among them, so changes refuses them.
    const std::string client_counters =
        "sent, received, lost, reordered, duplicated, too_low, too_high, send_error, recv_error, "
        "icmp_port_unreachable, icmp_host_unreachable, icmp_network_unreachable";
    const std::string bad_type = "invalid type 'Client': must be 'client' or 'server'";
    const std::string limit = "limit must be a positive integer";
    const std::string exceeds =
        "limit 1001 exceeds maximum 1000 (configure endpoints.max_query_limit to raise)";
    const std::string direction = "invalid direction 'up': must be 'forward' or 'backward'";
    // The from bound (30 s) lies after the to bound (20 s), which triggers the order refusal once
    // both parse.
    const std::string after = "'from' (" + stamp(30) + ") must not be after 'to' (" + stamp(20) + ")";
    const std::string fr = "&from=" + stamp(30) + "&to=" + stamp(20);
    // The %20 in "type=client%20" is decoded before the check, so the trailing space reaches the
    // exact-match type test. Limits must be plain positive integers: "", "0", "-1" and "5.0" are
    // all refused.
    expect_refusals({
        // sequence: direction, then a missing seq, then seq, limit; type in the operation.
        {"/api/v1/sequence?tag=t&type=client", "missing required query parameter: seq"},
        {"/api/v1/sequence?tag=t&type=client&seq=&limit=0", "missing required query parameter: seq"},
        {"/api/v1/sequence?tag=t&type=client&direction=up", direction},
        {"/api/v1/sequence?tag=t&type=client&seq=x&direction=up", direction},
        {"/api/v1/sequence?tag=t&type=client&seq=-1&limit=0", "seq must be a non-negative integer"},
        {"/api/v1/sequence?tag=t&type=client&seq=18446744073709551616", "seq must be a non-negative integer"},
        {"/api/v1/sequence?tag=t&type=Client&seq=1&limit=0", limit},
        {"/api/v1/sequence?tag=t&type=client&seq=1&limit=1001", exceeds},
        {"/api/v1/sequence?tag=t&type=Client&seq=1", bad_type},
        // range: from, to, their order, limit, direction, event, type, fields.
        {"/api/v1/range?tag=t&type=Client&from=yesterday&to=bad",
         "timestamp is not valid RFC 3339: 'yesterday'"},
        {"/api/v1/range?tag=t&type=client&to=2300-01-01T00:00:00Z",
         "timestamp out of range for nanosecond conversion: '2300-01-01T00:00:00Z'"},
        {"/api/v1/range?tag=t&type=client&limit=0" + fr, after},
        {"/api/v1/range?tag=t&type=client&limit=&direction=up", limit},
        {"/api/v1/range?tag=t&type=client&limit=5.0", limit},
        {"/api/v1/range?tag=t&type=client&limit=1001", exceeds},
        {"/api/v1/range?tag=t&type=client&direction=up&event=Final", direction},
        {"/api/v1/range?tag=t&type=Client&event=Final", "event must be 'stats' or 'final', got 'Final'"},
        {"/api/v1/range?tag=t&type=Client&fields=bogus", bad_type},
        {"/api/v1/range?tag=t&type=client&fields=,", "fields must name at least one field"},
        {"/api/v1/range?tag=t&type=client&fields=", "fields must name at least one field"},
        {"/api/v1/range?tag=t&type=client&fields=delta", "unknown field 'delta'"},
        {"/api/v1/range?tag=t&type=client&fields=sent,Lost", "unknown field 'Lost'"},
        {"/api/v1/range?tag=t&type=server&fields=%20sent%20", "unknown field 'sent'"},
        // status.
        {"/api/v1/status?tag=t&type=both", "invalid type 'both': must be 'client' or 'server'"},
        {"/api/v1/status?tag=t&type=client%20", "invalid type 'client ': must be 'client' or 'server'"},
        {"/api/v1/status?tag=t&type=", "invalid type '': must be 'client' or 'server'"},
        // snapshot: the handler reads the limit first, then type, fields.
        {"/api/v1/snapshot?tag=t&type=Client&limit=0", limit},
        {"/api/v1/snapshot?tag=t&type=client&limit=-1", limit},
        {"/api/v1/snapshot?tag=t&type=client&limit=1001", exceeds},
        {"/api/v1/snapshot?tag=t&type=Client&fields=,", bad_type},
        {"/api/v1/snapshot?tag=t&type=client&fields=,", "fields must name at least one field"},
        {"/api/v1/snapshot?tag=t&type=client&fields=delta", "unknown field 'delta'"},
        {"/api/v1/snapshot?tag=t&type=client&fields=packets_sent", "unknown field 'packets_sent'"},
        // changes: type, field, from, to, their order, min_delta, limit, direction, fields.
        {"/api/v1/changes?tag=t&type=Client&field=bogus", bad_type},
        {"/api/v1/changes?tag=t&type=client&field=rtt_avg_ns&from=bad",
         "invalid field 'rtt_avg_ns': valid client fields are: " + client_counters},
        {"/api/v1/changes?tag=t&type=client&field=",
         "invalid field '': valid client fields are: " + client_counters},
        {"/api/v1/changes?tag=t&type=server&field=uptime_ms",
         "invalid field 'uptime_ms': valid server fields are: packets_received, packets_sent, invalid_key, "
         "decode_error, recv_error, send_error"},
        {"/api/v1/changes?tag=t&type=client&field=lost&from=bad&min_delta=0",
         "timestamp is not valid RFC 3339: 'bad'"},
        {"/api/v1/changes?tag=t&type=client&field=lost&min_delta=0" + fr, after},
        {"/api/v1/changes?tag=t&type=client&field=lost&min_delta=%2B&limit=0",
         "min_delta must be a positive integer"},
        {"/api/v1/changes?tag=t&type=client&field=lost&min_delta=-3", "min_delta must be a positive integer"},
        {"/api/v1/changes?tag=t&type=client&field=lost&min_delta=", "min_delta must be a positive integer"},
        {"/api/v1/changes?tag=t&type=client&field=lost&limit=0&direction=up", limit},
        {"/api/v1/changes?tag=t&type=client&field=lost&direction=up&fields=,", direction},
        {"/api/v1/changes?tag=t&type=client&field=lost&fields=,,", "fields must name at least one field"},
        {"/api/v1/changes?tag=t&type=client&field=lost&fields=packets_sent", "unknown field 'packets_sent'"},
    });
    // Refusals are logged in several forms depending on the route.
    expect_logged({"GET /sequence error: missing seq",
                   R"(GET /snapshot error error="limit must be a positive integer")",
                   R"(request rejected error="unknown field 'delta'")"});
}

// Query-string refusals come before any argument check. They are plain text with the fixed prefix,
// not JSON, and they report the missing field or the first duplicate field of the route's record.
TEST_F(RecordReads, QueryStringRefusalsOfTheRecords) {
    const std::string plain = "Failed to deserialize query string: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/sequence?type=client&seq=1", "missing field `tag`"},
        {"/api/v1/sequence?tag=t&type=client&seq=1&seq=2", "duplicate field `seq`"},
        {"/api/v1/range?tag=t", "missing field `type`"},
        {"/api/v1/range?tag=t&type=client&fields=a&fields=a", "duplicate field `fields`"},
        {"/api/v1/status", "missing field `tag`"},
        {"/api/v1/status?type=client&type=client", "duplicate field `type`"},
        {"/api/v1/snapshot?tag=t&type=client&limit=1&limit=1", "duplicate field `limit`"},
        {"/api/v1/changes?tag=t&type=client", "missing field `field`"},
        {"/api/v1/changes?tag=t&type=client&field=lost&direction=up&direction=up",
         "duplicate field `direction`"},
    };
    // These refusals carry a text content type, unlike the JSON refusals checked by
    // expect_refusals.
    for (const auto& [target, message] : cases) {
        const auto answer = read(target);
        EXPECT_EQ(answer.result_int(), 400) << target;
        EXPECT_EQ(answer.body(), plain + message) << target;
        EXPECT_EQ(answer[test::bhttp::field::content_type], "text/plain; charset=utf-8") << target;
    }
    // Keys that name no field are dropped, however often they repeat.
    expect_answers({{"/api/v1/status?tag=t&type=client&x=1&x=2&TAG=u", "{}"}});
}

}  // namespace
}  // namespace corvantis
