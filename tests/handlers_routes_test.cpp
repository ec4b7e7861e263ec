// The main-road routes over a real server and real dispatchers: post records and read them back
// with exact bodies, and every refusal of collect, of the arguments and of the query strings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "handlers/handlers.hpp"
#include "http_test_support.hpp"
#include "service_test_support.hpp"

namespace corvantis::handlers {
namespace {

using service::testing::make_state;
using service::testing::settings_with_tags;
using test::get;

// Knobs for one Road. The defaults allow 25 client tags, a Retry-After of 5 seconds, the dump
// route and a client ring of 100 records; that 100 is the "capacity" the metadata helper expects.
struct Options {
    // Distinct client tags the client dispatcher will take. TagLimitAnswersStorageFull sets 1, so
    // a second distinct tag is refused with 503.
    std::uint64_t client_tags = 25;
    // Becomes the Retry-After header on a storage-full answer. TagLimitAnswersStorageFull shows
    // that 0 leaves the header out entirely.
    std::uint64_t retry_after_secs = 5;
    // When false, the dump route is not served and answers 404 (see DumpRouteOnlyWhenEnabled).
    bool dump = true;
    // Client ring capacity, reported back as "capacity" in metadata. The large-dump test raises it
    // to 2000 so that all 1500 posted records stay in the ring.
    std::uint64_t buffer_length = 100;
};

// Storage for every test of this file, on a context that lives as long as the test program. A
// dispatcher's wake-ups may complete on the system executor's threads, which outlive any context a
// test could stop and destroy; a context that is never destroyed keeps those completions safe.
storage::testing::StorageContext& storage_context() {
    // The lambda runs once, on the first call, and starts the context before any caller can reach
    // it; later calls return the same pointer.
    static auto* context = [] {
        auto* created = new storage::testing::StorageContext(2);
        created->start();
        return created;
    }();
    return *context;
}

// Before the program's static objects go: every test's dispatchers have ended by then, so the
// storage threads finish their work and are joined; the context itself is never destroyed.
class StorageShutdown : public ::testing::Environment {
  public:
    // Only stops the context; storage_context() still returns the same object afterwards.
    void TearDown() override { storage_context().stop(); }
};
// Registering through a namespace-scope initializer makes the call happen before any test runs, so
// TearDown follows the last test. The pointer itself is never read.
const auto* const kStorageShutdown = ::testing::AddGlobalTestEnvironment(new StorageShutdown);

// One server with the main routes over fresh dispatchers.
class Road {
  public:
    // Both dispatchers run on the server's executor. The client one takes the tag limit and buffer
    // length from options, the server one a fixed 5 tags. The 1000000 passed to make_state is the
    // query limit that ArgumentAndQueryStringRefusals sees in "exceeds maximum 1000000".
    explicit Road(Options options = {}) {
        auto ex = server_.executor();
        auto client_settings = settings_with_tags(options.client_tags);
        client_settings.buffer_length = options.buffer_length;
        auto state = make_state(
            storage::spawn_dispatcher<models::ClientStats>(ex, client_settings),
            storage::spawn_dispatcher<models::ServerStats>(ex, settings_with_tags(5)),
            options.retry_after_secs, 1000000);
        // The state is held as a pointer to const, so dump cannot be flipped in place: it is
        // copied, changed and wrapped again before the routes capture it.
        if (!options.dump) {
            auto copy = *state;
            copy.dump = false;
            state = std::make_shared<const service::AppState>(std::move(copy));
        }
        auto app = std::make_shared<http::App>();
        // Routes are registered before start, so the first request already finds them.
        register_main_routes(app->router, state);
        port_ = server_.start(app);
    }

    // Every request opens a fresh client connection to the stored port and sends raw as a complete
    // HTTP message.
    test::bhttp::response<test::bhttp::string_body> request(const std::string& raw) {
        test::Client client(port_);
        return client.request(raw);
    }
    test::bhttp::response<test::bhttp::string_body> get_target(const std::string& target) {
        return request(get(target));
    }
    test::bhttp::response<test::bhttp::string_body> post(
        const std::string& body, const std::string& content_type = "application/json") {
        // An empty content_type leaves the Content-Type header out, which is the first 415 case in
        // CollectRefusals.
        std::string raw = "POST /api/v1/collect HTTP/1.1\r\nHost: test\r\n";
        if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
        // Content-Length counts bytes, so bodies carrying invalid UTF-8 bytes are still framed
        // exactly.
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return request(raw);
    }

    // Stops the server while server_ and the state the routes hold are still alive.
    ~Road() { server_.stop(); }

  private:
    test::TestServer server_;
    unsigned short port_ = 0;
};

// Builds a client payload whose timestamp and uptime follow from second. For second 4 the
// timestamp is "12:00:04.5Z" and uptime_ms is 5000; percentiles adds the four rtt_p fields.
std::string client_body(std::string_view tag, int second, bool percentiles) {
    return fmt::format(
        R"({{"tag":"{}","timestamp":"2024-05-01T12:00:{:02}.5Z","event":"stats","uptime_ms":{},"sent":100,)"
        R"("received":98,"rtt_avg_ns":2000,"rtt_min_ns":1000,"rtt_max_ns":3000,{}"lost":2,"reordered":0,)"
        R"("duplicated":0,"too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
        R"("icmp_host_unreachable":0,"icmp_network_unreachable":1}})",
        tag, second, 1000 * (second + 1),
        percentiles ? R"("rtt_p50_ns":1500,"rtt_p90_ns":2500,"rtt_p95_ns":2700,"rtt_p99_ns":2900,)" : "");
}

// The stored form of client_body's payload. Keys are sorted, the timestamp carries nine fractional
// digits, sequence is added, and absent percentiles read back as 0. For second 1 without
// percentiles, rtt_p50_ns is 0 and the timestamp is "12:00:01.500000000Z".
std::string client_record(std::string_view tag, int second, bool percentiles, std::uint64_t sequence) {
    const auto p = [&](int v) { return percentiles ? v : 0; };
    return fmt::format(
        R"({{"duplicated":0,"event":"stats","icmp_host_unreachable":0,"icmp_network_unreachable":1,)"
        R"("icmp_port_unreachable":0,"lost":2,"received":98,"recv_error":0,"reordered":0,"rtt_avg_ns":2000,)"
        R"("rtt_max_ns":3000,"rtt_min_ns":1000,"rtt_p50_ns":{},"rtt_p90_ns":{},"rtt_p95_ns":{},"rtt_p99_ns":{},)"
        R"("send_error":0,"sent":100,"sequence":{},"tag":"{}","timestamp":"2024-05-01T12:00:{:02}.500000000Z",)"
        R"("too_high":0,"too_low":0,"uptime_ms":{}}})",
        p(1500), p(2500), p(2700), p(2900), sequence, tag, second, 1000 * (second + 1));
}

// A server payload with a second-precision timestamp; kServerRecord is its stored form, with
// ".000000000Z" and sequence 0 as the first server record.
constexpr std::string_view kServerBody =
    R"({"tag":"site-a_host1","timestamp":"2024-05-01T12:00:00Z","event":"final","uptime_ms":7,)"
    R"("packets_received":1,"packets_sent":2,"invalid_key":3,"decode_error":4,"recv_error":5,"send_error":6})";
constexpr std::string_view kServerRecord =
    R"({"decode_error":4,"event":"final","invalid_key":3,"packets_received":1,"packets_sent":2,"recv_error":5,)"
    R"("send_error":6,"sequence":0,"tag":"site-a_host1","timestamp":"2024-05-01T12:00:00.000000000Z",)"
    R"("uptime_ms":7})";

// Arguments come as min then max, but the output lists max_sequence first. oldest and newest are
// timestamp seconds, read the same way as client_body's second.
std::string metadata(std::uint64_t count, std::uint64_t min, std::uint64_t max, int oldest, int newest) {
    return fmt::format(
        R"({{"capacity":100,"count":{},"max_sequence":{},"min_sequence":{},)"
        R"("newest_timestamp":"2024-05-01T12:00:{:02}.500000000Z","oldest_timestamp":"2024-05-01T12:00:{:02}.500000000Z"}})",
        count, max, min, newest, oldest);
}

TEST(HandlersRoutes, PostAndReadBack) {
    Road road;
    for (int i = 0; i < 5; ++i) {
        // Even posts carry percentiles. Each answer echoes the next sequence for the tag, counting
        // from 0, with status 202.
        const auto answer = road.post(client_body("probe-1_to-2", i, i % 2 == 0));
        EXPECT_EQ(answer.result_int(), 202);
        EXPECT_EQ(answer.body(), fmt::format(R"({{"sequence":{},"status":"ok"}})", i));
        EXPECT_EQ(answer[test::bhttp::field::content_type], "application/json");
    }
    // Content-Type matching ignores case and accepts parameters. The server dispatcher numbers its
    // records apart from the client one, so this first server record gets sequence 0.
    const auto server = road.post(std::string(kServerBody), "Application/JSON; charset=utf-8");
    EXPECT_EQ(server.result_int(), 202);
    EXPECT_EQ(server.body(), R"({"sequence":0,"status":"ok"})");

    // Without limit, latest returns only the newest record. Its count is the 1 record returned,
    // while the sequence and timestamp bounds span the whole ring (0 to 4).
    const auto latest = road.get_target("/api/v1/latest?tag=probe-1_to-2&type=client");
    EXPECT_EQ(latest.result_int(), 200);
    EXPECT_EQ(latest.body(), R"({"metadata":)" + metadata(1, 0, 4, 0, 4) + R"(,"records":[)" +
                                 client_record("probe-1_to-2", 4, true, 4) + "]}");
    // The percent-encoded plus decodes to "+2" and is accepted, unlike the literal "+5" refused in
    // ArgumentAndQueryStringRefusals. Oldest lists records oldest first; record 1 was posted
    // without percentiles.
    const auto oldest = road.get_target("/api/v1/oldest?type=client&tag=probe-1_to-2&limit=%2B2");
    EXPECT_EQ(oldest.body(), R"({"metadata":)" + metadata(2, 0, 4, 0, 4) + R"(,"records":[)" +
                                 client_record("probe-1_to-2", 0, true, 0) + "," +
                                 client_record("probe-1_to-2", 1, false, 1) + "]}");
    // A limit above the stored count simply returns all 5 records.
    const auto many = road.get_target("/api/v1/latest?tag=probe-1_to-2&type=client&limit=50");
    EXPECT_NE(many.body().find(R"("count":5,)"), std::string::npos);

    std::string all;
    for (int i = 0; i < 5; ++i) {
        if (i != 0) all += ',';
        all += client_record("probe-1_to-2", i, i % 2 == 0, i);
    }
    const auto dump = road.get_target("/api/v1/dump?tag=probe-1_to-2&type=client");
    EXPECT_EQ(dump.body(), R"({"metadata":)" + metadata(5, 0, 4, 0, 4) + R"(,"records":[)" + all + "]}");
    // A dump limit keeps the oldest two records, yet its metadata count stays at 5, the ring
    // total, unlike latest and oldest above.
    const auto cut = road.get_target("/api/v1/dump?tag=probe-1_to-2&type=client&limit=2");
    EXPECT_EQ(cut.body(), R"({"metadata":)" + metadata(5, 0, 4, 0, 4) + R"(,"records":[)" +
                              client_record("probe-1_to-2", 0, true, 0) + "," +
                              client_record("probe-1_to-2", 1, false, 1) + "]}");

    const auto server_dump = road.get_target("/api/v1/dump?tag=site-a_host1&type=server");
    EXPECT_EQ(
        server_dump.body(),
        R"({"metadata":{"capacity":100,"count":1,"max_sequence":0,"min_sequence":0,)"
        R"("newest_timestamp":"2024-05-01T12:00:00.000000000Z","oldest_timestamp":"2024-05-01T12:00:00.000000000Z"},)"
        R"("records":[)" +
            std::string(kServerRecord) + "]}");

    // An unknown tag, a tag stored only under the other type, and a malformed tag all answer 200
    // with an empty list and no metadata.
    for (const char* target :
         {"/api/v1/latest?tag=unknown&type=client", "/api/v1/oldest?tag=probe-1_to-2&type=server",
          "/api/v1/dump?tag=not.a.tag&type=server"}) {
        const auto empty = road.get_target(target);
        EXPECT_EQ(empty.result_int(), 200) << target;
        EXPECT_EQ(empty.body(), R"({"records":[]})") << target;
    }

    EXPECT_EQ(road.get_target("/api/v1/tags?type=client").body(),
              R"({"count":1,"tags":["probe-1_to-2"],"type":"client"})");
    EXPECT_EQ(
        road.get_target("/api/v1/tags?type=both").body(),
        R"({"client":{"count":1,"tags":["probe-1_to-2"]},"server":{"count":1,"tags":["site-a_host1"]}})");
}

// A dump larger than one answer piece goes out chunked, written from the ring's encoded blocks,
// and says exactly what the newest records, read decoded, say; so does one large enough that its
// pieces are produced ahead on the other workers.
TEST(HandlersRoutes, LargeDumpIsSentInPiecesAndMatchesTheDecodedRead) {
    // Capacity 2000 keeps every one of the 1500 records, so the dump and the latest read cover the
    // same set.
    Road road({.buffer_length = 2000});
    int posted = 0;
    // posted carries over between rounds: the second round adds 800 records to the first 700.
    for (const int records : {700, 1500}) {
        SCOPED_TRACE(records);
        for (; posted < records; ++posted)
            ASSERT_EQ(road.post(client_body("big", posted % 60, posted % 2 == 0)).result_int(), 202);
        const auto dump = road.get_target("/api/v1/dump?tag=big&type=client");
        EXPECT_EQ(dump.result_int(), 200);
        EXPECT_EQ(dump[test::bhttp::field::transfer_encoding], "chunked");
        // The body must exceed 256 KiB, so the chunked path is really taken.
        EXPECT_GT(dump.body().size(), 256u * 1024);
        const auto latest = road.get_target(fmt::format("/api/v1/latest?tag=big&type=client&limit={}", records));
        // With every record in the ring, latest with limit equal to the total returns the same
        // set, metadata included. A byte-identical match shows the chunked, block-encoded dump
        // agrees with the decoded read.
        EXPECT_EQ(dump.body(), latest.body());
        // Sequences rising from 0 with no gap show the pieces arrive in order and none is lost.
        const auto listed = boost::json::parse(dump.body()).at("records").as_array();
        ASSERT_EQ(listed.size(), static_cast<std::size_t>(records));
        for (std::size_t i = 0; i < listed.size(); ++i)
            ASSERT_EQ(listed[i].at("sequence").as_int64(), static_cast<std::int64_t>(i));
    }
}

// With no records at all, tags still answers with zero counts rather than an error.
TEST(HandlersRoutes, TagsOfAnEmptyCollector) {
    Road road;
    EXPECT_EQ(road.get_target("/api/v1/tags?type=both").body(),
              R"({"client":{"count":0,"tags":[]},"server":{"count":0,"tags":[]}})");
    EXPECT_EQ(road.get_target("/api/v1/tags?type=server").body(), R"({"count":0,"tags":[],"type":"server"})");
}

TEST(HandlersRoutes, CollectRefusals) {
    Road road;
    const std::string valid = client_body("t", 1, true);

    struct Case {
        std::string body;
        std::string content_type;
        int status;
        std::string answer;
    };
    // Refusals run through content type, then UTF-8, then JSON syntax, then schema. Index 9 is the
    // first byte after {"tag":"t, where the bad or truncated sequence begins.
    const Case cases[] = {
        {valid, "", 415, R"({"error":"Content-Type must be application/json"})"},
        {valid, "text/json", 415, R"({"error":"Content-Type must be application/json"})"},
        {valid, "application/json-seq", 415, R"({"error":"Content-Type must be application/json"})"},
        {"{\"tag\":\"t\xFF\"}", "application/json", 400,
         R"({"error":"request body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 9"})"},
        {"{\"tag\":\"t\xE2\x82", "application/json", 400,
         R"({"error":"request body is not valid UTF-8: incomplete utf-8 byte sequence from index 9"})"},
        {"{\"tag\":", "application/json", 400,
         R"({"error":"payload is not valid JSON: EOF while parsing a value at line 1 column 7"})"},
        {"[1]", "application/json", 400,
         R"({"error":"payload is not valid JSON: invalid type: sequence, expected a map at line 1 column 0"})"},
        {"{} x", "application/json", 400,
         R"({"error":"payload is not valid JSON: trailing characters at line 1 column 4"})"},
        {R"({"timestamp":"2024-01-01T00:00:00Z","event":"stats"})", "application/json", 400,
         R"({"error":"missing required field: tag"})"},
        {R"({"tag":"t","timestamp":"2024-01-01T00:00:00Z","event":"stats","uptime_ms":1})",
         "application/json", 400,
         R"x({"error":"payload matched neither client nor server schema (tag='t', event='stats')"})x"},
    };
    for (const auto& c : cases) {
        const auto answer = road.post(c.body, c.content_type);
        EXPECT_EQ(answer.result_int(), c.status) << c.body;
        // An empty expected answer checks only the status and content type.
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.body(), c.answer) << c.body;
        }
        // Every collect refusal, whatever its status, is sent as JSON.
        EXPECT_EQ(answer[test::bhttp::field::content_type], "application/json");
    }

    // The body limit: 1,024 bytes reach the handler, 1,025 do not.
    const std::string head = valid.substr(0, valid.size() - 1);  // without the closing brace
    // 1023 - head.size() spaces plus head plus the brace gives exactly 1024 bytes.
    const std::string padded = head + std::string(1023 - head.size(), ' ') + "}";
    ASSERT_EQ(padded.size(), 1024u);
    EXPECT_EQ(road.post(padded).result_int(), 202);
    const std::string longer = head + std::string(1024 - head.size(), ' ') + "}";
    ASSERT_EQ(longer.size(), 1025u);
    const auto too_long = road.post(longer);
    EXPECT_EQ(too_long.result_int(), 413);
    // The 413 is produced before the handler runs, so its body is plain text, not JSON.
    EXPECT_EQ(too_long.body(), "Failed to buffer the request body: length limit exceeded");
}

TEST(HandlersRoutes, TagLimitAnswersStorageFull) {
    // With room for one client tag, a second distinct tag is refused while the first keeps
    // accepting; its next sequence is 1.
    Road road({.client_tags = 1, .retry_after_secs = 5});
    EXPECT_EQ(road.post(client_body("first", 0, false)).result_int(), 202);
    const auto full = road.post(client_body("second", 0, false));
    EXPECT_EQ(full.result_int(), 503);
    EXPECT_EQ(full.body(), R"({"error":"storage full for tag 'second': maximum concurrent tags reached"})");
    EXPECT_EQ(full[test::bhttp::field::retry_after], "5");
    EXPECT_EQ(road.post(client_body("first", 1, false)).body(), R"({"sequence":1,"status":"ok"})");

    // A Retry-After of 0 yields the same 503 but no Retry-After header.
    Road quiet({.client_tags = 1, .retry_after_secs = 0});
    EXPECT_EQ(quiet.post(client_body("first", 0, false)).result_int(), 202);
    const auto no_retry = quiet.post(client_body("second", 0, false));
    EXPECT_EQ(no_retry.result_int(), 503);
    EXPECT_EQ(no_retry.count(test::bhttp::field::retry_after), 0u);
}

TEST(HandlersRoutes, ArgumentAndQueryStringRefusals) {
    Road road;
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // Messages with this prefix come from query-string parsing and are sent as text/plain; every
    // other refusal is handler JSON.
    const std::string plain = "Failed to deserialize query string: ";
    // Two rules follow from these cases. The limit is checked before the type, as dump with
    // type=bogus and limit=0 shows. Unknown or differently cased parameters such as TAG are
    // ignored even when repeated, while a repeated known parameter is refused.
    const Case cases[] = {
        {"/api/v1/latest?tag=t&type=client&limit=0", 400, R"({"error":"limit must be a positive integer"})"},
        {"/api/v1/latest?tag=t&type=client&limit=", 400, R"({"error":"limit must be a positive integer"})"},
        {"/api/v1/latest?tag=t&type=client&limit=+5", 400, R"({"error":"limit must be a positive integer"})"},
        {"/api/v1/oldest?tag=t&type=client&limit=1000001", 400,
         R"x({"error":"limit 1000001 exceeds maximum 1000000 (configure endpoints.max_query_limit to raise)"})x"},
        {"/api/v1/latest?tag=t&type=Client", 400,
         R"({"error":"invalid type 'Client': must be 'client' or 'server'"})"},
        {"/api/v1/dump?tag=t&type=bogus&limit=0", 400, R"({"error":"limit must be a positive integer"})"},
        {"/api/v1/dump?tag=t&type=bogus", 400,
         R"({"error":"invalid type 'bogus': must be 'client' or 'server'"})"},
        {"/api/v1/dump?tag=t&type=client&limit=3.0", 400, R"({"error":"limit must be a positive integer"})"},
        {"/api/v1/tags?type=Both", 400, R"({"error":"invalid type 'Both': must be 'client' or 'server'"})"},
        {"/api/v1/tags?type=", 400, R"({"error":"invalid type '': must be 'client' or 'server'"})"},
        {"/api/v1/tags", 400, plain + "missing field `type`"},
        {"/api/v1/latest?type=client", 400, plain + "missing field `tag`"},
        {"/api/v1/latest", 400, plain + "missing field `tag`"},
        {"/api/v1/latest?type=client&type=client", 400, plain + "duplicate field `type`"},
        {"/api/v1/dump?tag=t&type=client&limit=1&limit=1", 400, plain + "duplicate field `limit`"},
        {"/api/v1/latest?tag=t&type=client&extra=1&extra=2&TAG=x", 200, R"({"records":[]})"},
    };
    for (const auto& c : cases) {
        const auto answer = road.get_target(c.target);
        EXPECT_EQ(answer.result_int(), c.status) << c.target;
        EXPECT_EQ(answer.body(), c.body) << c.target;
        // The expected content type follows from the body alone: a plain-prefixed body means
        // text/plain.
        const bool is_plain = c.body.starts_with(plain);
        EXPECT_EQ(answer[test::bhttp::field::content_type],
                  is_plain ? "text/plain; charset=utf-8" : "application/json")
            << c.target;
    }
}

TEST(HandlersRoutes, DumpRouteOnlyWhenEnabled) {
    // With dump off, only that route answers 404; latest on the same server still answers 200.
    Road road({.dump = false});
    EXPECT_EQ(road.get_target("/api/v1/dump?tag=t&type=client").result_int(), 404);
    EXPECT_EQ(road.get_target("/api/v1/latest?tag=t&type=client").result_int(), 200);
}

}  // namespace
}  // namespace corvantis::handlers
