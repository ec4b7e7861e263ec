// Result builders and mappers: exact answer bytes, and the mapping rules for every outcome.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "models_fixtures.hpp"
#include "service/outcomes.hpp"
#include "service/record_pieces.hpp"
#include "service/results.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/ring/record_blocks.hpp"
#include "storage_ring_fixtures.hpp"
#include "util/internal_fault.hpp"

namespace {

using namespace corvantis::service;
using corvantis::models::BufferMetadata;
using corvantis::models::Record;
using corvantis::models::ServerStats;

// The JSON expected for sample_server with tag s-1, keys in alphabetical order and SEQ where the
// sequence goes. send_error is the largest 64-bit value, and the timestamp is one nanosecond
// before the epoch, written with nine fractional digits.
constexpr std::string_view kServerRecord =
    R"({"decode_error":6,"event":"final","invalid_key":5,"packets_received":3,"packets_sent":4,)"
    R"("recv_error":7,"send_error":18446744073709551615,"sequence":SEQ,"tag":"s-1",)"
    R"("timestamp":"1969-12-31T23:59:59.999999999Z","uptime_ms":2})";

// Puts the sequence in place of SEQ; for example, 8 gives "sequence":8.
std::string server_record(std::uint64_t sequence) {
    std::string text(kServerRecord);
    text.replace(text.find("SEQ"), 3, std::to_string(sequence));
    return text;
}

// Metadata of a ring of capacity 100 holding count records from sequence 7 on, with oldest and
// newest timestamps at 1 s and at 2 s plus 1 ns after the epoch; ring_of(3) covers sequences 7 to
// 9.
BufferMetadata ring_of(std::uint64_t count) {
    return BufferMetadata{100, 7, 7 + count - 1, count, 1'000'000'000, 2'000'000'001};
}

// Gives n sample records numbered from first, with count n and the metadata of a ring holding ring
// records.
query::Records server_records(std::uint64_t first, std::uint64_t n, std::uint64_t ring) {
    std::vector<Record<ServerStats>> list;
    for (std::uint64_t i = 0; i < n; ++i) list.push_back({first + i, models_test::sample_server()});
    return query::Records{RecordList{"s-1", std::move(list)}, n, ring_of(ring)};
}

TEST(ServiceResults, MetadataWritesTimestampsOnlyForAFilledRing) {
    std::string out;
    // The count written is the argument 2, not the metadata's own count of 3, while min and max
    // come from the metadata.
    format_buffer_metadata(out, ring_of(3), 2);
    EXPECT_EQ(out, R"({"capacity":100,"count":2,"max_sequence":9,"min_sequence":7,)"
                   R"("newest_timestamp":"1970-01-01T00:00:02.000000001Z",)"
                   R"("oldest_timestamp":"1970-01-01T00:00:01.000000000Z"})");
    out.clear();
    // A ring with count 0 omits both timestamps.
    format_buffer_metadata(out, BufferMetadata{5, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(out, R"({"capacity":5,"count":0,"max_sequence":0,"min_sequence":0})");
}

TEST(ServiceResults, QueryResultAnswers) {
    EXPECT_EQ(format_query_result(server_records(7, 2, 3)),
              R"({"metadata":{"capacity":100,"count":2,"max_sequence":9,"min_sequence":7,)"
              R"("newest_timestamp":"1970-01-01T00:00:02.000000001Z",)"
              R"("oldest_timestamp":"1970-01-01T00:00:01.000000000Z"},"records":[)" +
                  server_record(7) + "," + server_record(8) + "]}");
    // A reply with no records drops the metadata block entirely, and NotFound formats to the same
    // text.
    EXPECT_EQ(format_query_result(server_records(7, 0, 3)), R"({"records":[]})");
    EXPECT_EQ(format_query_result(outcome::NotFound{}), R"({"records":[]})");
    // SequenceNotFound and NoMatches keep the metadata with count 0; ring_of(100) gives
    // max_sequence 7 + 100 - 1 = 106.
    const std::string zero_count =
        R"({"metadata":{"capacity":100,"count":0,"max_sequence":106,"min_sequence":7,)"
        R"("newest_timestamp":"1970-01-01T00:00:02.000000001Z",)"
        R"("oldest_timestamp":"1970-01-01T00:00:01.000000000Z"},"records":[]})";
    EXPECT_EQ(format_query_result(query::SequenceNotFound{ring_of(100)}), zero_count);
    EXPECT_EQ(format_query_result(query::NoMatches{ring_of(100)}), zero_count);
    // Busy and a storage error are not answers: both throw InternalFault, so they must be mapped
    // to errors before anything is formatted.
    try {
        format_query_result(outcome::Busy{});
        FAIL();
    } catch (const corvantis::InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "format_query_result should not be called on Busy");
    }
    EXPECT_THROW(format_query_result(outcome::StorageError{}), corvantis::InternalFault);
}

TEST(ServiceResults, ATruncatedListKeepsItsCount) {
    auto records = server_records(7, 5, 5);
    // Cutting five records to two keeps the metadata count 5 and the max_sequence 11 of
    // ring_of(5); only the list shrinks.
    records.records.truncate(2);
    EXPECT_EQ(format_query_result(records),
              R"({"metadata":{"capacity":100,"count":5,"max_sequence":11,"min_sequence":7,)"
              R"("newest_timestamp":"1970-01-01T00:00:02.000000001Z",)"
              R"("oldest_timestamp":"1970-01-01T00:00:01.000000000Z"},"records":[)" +
                  server_record(7) + "," + server_record(8) + "]}");
}

// The answer in pieces of any size, from decoded records or from copies of the ring's blocks (a
// wrapped ring, so the front block is partly evicted), cut or whole, is the same text.
TEST(ServiceResults, AnswerInPiecesIsTheSameFromListsAndBlockCopies) {
    using corvantis::storage::ColumnarBuffer;
    using corvantis::storage::RecordBlocks;
    // After 77 appends the ring holds 50 records: sequences 27 to 76 remain and 0 to 26 are
    // evicted.
    ColumnarBuffer<ServerStats> ring(50, 0, 0, 8);
    for (std::uint64_t i = 0; i < 77; ++i) ring.append_record(ring_test::server_record(i));
    const auto records = [&](std::optional<std::size_t> cut, bool blocks) {
        query::Records r{RecordList{"s-1", {}}, ring.len(), ring.metadata()};
        if (blocks) {
            // Both forms ask for every sequence from 0, so leaving out evicted rows is the list's
            // own work.
            r.records.records = RecordBlocks<ServerStats>::copy_of(ring, 0, ring.next_seq());
        } else {
            r.records.records = ring.decode_records(0, ring.next_seq());
        }
        if (cut) r.records.truncate(*cut);
        return QueryResult(std::move(r));
    };
    // Calls next until it returns false, joining the pieces and counting the calls, the final one
    // included.
    const auto in_pieces = [](const QueryResult& result, std::size_t piece_bytes) {
        QueryResultPieces pieces(result);
        std::string all;
        std::size_t count = 0;
        for (bool more = true; more; ++count) {
            std::string piece;
            more = pieces.next(piece, piece_bytes);
            all += piece;
        }
        return std::pair(all, count);
    };
    // Each round runs once with the whole list and once cut to 13 records.
    for (const std::optional<std::size_t> cut : {std::optional<std::size_t>(), std::optional<std::size_t>(13)}) {
        const std::string whole = format_query_result(records(cut, false));
        EXPECT_EQ(whole.find(R"("sequence":26,)"), whole.npos);  // evicted rows of the front block stay out
        EXPECT_NE(whole.find(R"("sequence":27,)"), whole.npos);
        EXPECT_EQ(boost::json::parse(whole).at("records").as_array().size(), cut ? 13u : 50u);
        EXPECT_EQ(format_query_result(records(cut, true)), whole);
        for (const bool blocks : {false, true}) {
            const auto [one_each, pieces] = in_pieces(records(cut, blocks), 1);
            EXPECT_EQ(one_each, whole);
            // A 1-byte piece still carries a whole record, so there is one call per record plus a
            // last one for the end.
            EXPECT_EQ(pieces, (cut ? 13u : 50u) + 1);  // one record a piece, then the end
            EXPECT_EQ(in_pieces(records(cut, blocks), 2'000).first, whole);
        }
    }
}

TEST(ServiceResults, StatusChangesCollectAndTags) {
    std::string out;
    // The status object's keys come out sorted, with tag and type added from the arguments: an
    // input of sent and lost gives lost, sent, tag, type.
    format_status_result(out, status::Status{boost::json::parse(R"({"sent":3,"lost":1})"), ring_of(1)}, "c-1",
                         "client");
    EXPECT_EQ(out, R"({"metadata":{"capacity":100,"count":1,"max_sequence":7,"min_sequence":7,)"
                   R"("newest_timestamp":"1970-01-01T00:00:02.000000001Z",)"
                   R"("oldest_timestamp":"1970-01-01T00:00:01.000000000Z"},)"
                   R"("status":{"lost":1,"sent":3,"tag":"c-1","type":"client"}})");
    out.clear();
    // NotFound formats as an empty object.
    format_status_result(out, outcome::NotFound{}, "c-1", "client");
    EXPECT_EQ(out, "{}");

    out.clear();
    // Unlike a query reply, a changes reply with no records still writes the metadata of
    // ring_of(4); only default, all-zero metadata leaves it out.
    format_changes_result(out, changes::Changes{{}, 0, ring_of(4)});
    EXPECT_EQ(out, R"({"metadata":{"capacity":100,"count":0,"max_sequence":10,"min_sequence":7,)"
                   R"("newest_timestamp":"1970-01-01T00:00:02.000000001Z",)"
                   R"("oldest_timestamp":"1970-01-01T00:00:01.000000000Z"},"records":[]})");
    out.clear();
    format_changes_result(out, changes::Changes{{}, 0, BufferMetadata{}});
    EXPECT_EQ(out, R"({"records":[]})");

    // An insert answers with its sequence. CapacityExceeded throws InternalFault here;
    // map_collect_result below turns it into a busy error instead.
    EXPECT_EQ(format_collect_result(ingest::Inserted{0}), R"({"sequence":0,"status":"ok"})");
    out.clear();
    EXPECT_THROW(format_collect_result(out, CollectResult(ingest::CapacityExceeded{"t"})),
                 corvantis::InternalFault);

    out.clear();
    // Tag lists keep the given order and count and escape quotes, and an empty side still gets its
    // object.
    format_tags_result(out, {}, "server");
    EXPECT_EQ(out, R"({"count":0,"tags":[],"type":"server"})");
    out.clear();
    format_both_tags_result(out, {"b", "a\"q"}, {});
    EXPECT_EQ(out, R"({"client":{"count":2,"tags":["b","a\"q"]},"server":{"count":0,"tags":[]}})");
}

TEST(ServiceResults, ChangeRecordAndProjection) {
    std::vector<boost::json::value> values;
    // The change record gets the delta 9 next to the record fields. Projection then keeps only the
    // named fields, and the plain number in values[1] is left as it is.
    values.push_back(format_change_record(Record<ServerStats>{3, models_test::sample_server()}, "s-1", 9));
    values.push_back(boost::json::value(5));
    project_fields(values, FieldSet{"packets_sent", "tag", "sequence", "timestamp", "delta"});
    EXPECT_EQ(values[0], boost::json::parse(R"({"packets_sent":4,"tag":"s-1","sequence":3,)"
                                            R"("timestamp":"1969-12-31T23:59:59.999999999Z","delta":9})"));
    EXPECT_EQ(values[1], boost::json::value(5));
}

TEST(ServiceMappers, FollowTheRules) {
    // Each mapper carries its first argument into the busy error. Argument errors become
    // BadRequest with the same message, Busy becomes "server overloaded", and NotFound stays a
    // successful value.
    const auto bad = map_query_result(5, std::unexpected(ArgumentError{"limit must be a positive integer"}));
    EXPECT_EQ(bad.error(), ServiceError(service_error::BadRequest{"limit must be a positive integer"}));
    EXPECT_EQ(map_query_result(0, QueryResult(outcome::Busy{})).error(),
              ServiceError(service_error::Busy{"server overloaded", 0}));
    EXPECT_EQ(map_query_result(5, QueryResult(outcome::StorageError{})).error(),
              ServiceError(service_error::StorageError{}));
    EXPECT_TRUE(
        std::holds_alternative<outcome::NotFound>(*map_query_result(5, QueryResult(outcome::NotFound{}))));

    EXPECT_EQ(map_collect_result(5, CollectResult(ingest::Inserted{41}))->sequence, 41u);
    // A full tag table is reported as busy, with a message naming the tag.
    EXPECT_EQ(
        map_collect_result(7, CollectResult(ingest::CapacityExceeded{"c-9"})).error(),
        ServiceError(service_error::Busy{"storage full for tag 'c-9': maximum concurrent tags reached", 7}));
    EXPECT_EQ(map_collect_result(7, CollectResult(outcome::Busy{})).error(),
              ServiceError(service_error::Busy{"server overloaded", 7}));
}

TEST(ServiceMappers, JoinTagListsBusyWinsOverFailure) {
    const auto list = [](std::vector<std::string> t) { return TagsResult(tags::Tags{std::move(t)}); };
    // Busy on either side wins over a storage error, and one failed list fails the pair.
    EXPECT_TRUE(
        std::holds_alternative<outcome::Busy>(join_tag_lists(outcome::Busy{}, outcome::StorageError{})));
    EXPECT_TRUE(
        std::holds_alternative<outcome::Busy>(join_tag_lists(outcome::StorageError{}, outcome::Busy{})));
    EXPECT_TRUE(
        std::holds_alternative<outcome::StorageError>(join_tag_lists(list({"a"}), outcome::StorageError{})));
    // The first list is the client side and the second is the server side.
    const auto both = join_tag_lists(list({"a"}), list({"b", "c"}));
    const auto& pair = std::get<tags::BothTags>(both);
    EXPECT_EQ(pair.client, std::vector<std::string>{"a"});
    EXPECT_EQ(pair.server, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(map_both_tags_result(3, BothTagsResult(outcome::Busy{})).error(),
              ServiceError(service_error::Busy{"server overloaded", 3}));
}

}  // namespace
