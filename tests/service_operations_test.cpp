// The main-road operations against real dispatchers on a multi-threaded io_context, and against
// stand-in dispatchers that are full, closed or answer with a reply of the wrong kind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/operations.hpp"
#include "service/results.hpp"
#include "service_test_support.hpp"

namespace corvantis::service {
namespace {

using namespace testing;
using runtime::testing::run_async;

// The arguments of a latest, oldest or dump read. A function rather than braces at the call: g++ 12
// destroys a braced temporary inside a co_await expression twice.
TagLimitArguments counted(std::string tag, std::string type, OptionalText limit) {
    return {std::move(tag), std::move(type), std::move(limit)};
}

// Builds a client stats body from a tag and an uptime: uptime_ms is the uptime, sent is ten times
// it, and the timestamp's seconds are the uptime modulo 60 in two digits. For example, uptime 61
// gives second "01", uptime_ms 61 and sent 610. The doubled braces print as literal braces through
// fmt.
std::string client_body(std::string_view tag, std::uint64_t uptime) {
    return fmt::format(
        R"({{"tag":"{}","timestamp":"2024-01-01T00:00:{:02}Z","event":"stats","uptime_ms":{},"sent":{},)"
        R"("received":1,"rtt_avg_ns":1,"rtt_min_ns":1,"rtt_max_ns":1,"lost":0,"reordered":0,"duplicated":0,)"
        R"("too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
        R"("icmp_host_unreachable":0,"icmp_network_unreachable":0}})",
        tag, uptime % 60, uptime, uptime * 10);
}

// Builds a server body in which only the tag varies; the fixed packets_sent of 3 is what the
// read-back test later looks for in the formatted answer.
std::string server_body(std::string_view tag) {
    return fmt::format(
        R"({{"tag":"{}","timestamp":"2024-01-01T00:00:00Z","event":"final","uptime_ms":1,"packets_received":2,)"
        R"("packets_sent":3,"invalid_key":4,"decode_error":5,"recv_error":6,"send_error":7}})",
        tag);
}

// Turns a collect outcome into the sequence it was given. An argument error gives UINT64_MAX and
// any other reply kind gives UINT64_MAX - 1, so a failed expectation prints a value that shows
// which path was taken rather than a plausible sequence.
std::uint64_t inserted_sequence(const Outcome<CollectResult>& outcome) {
    if (!outcome) return UINT64_MAX;
    const auto* inserted = std::get_if<ingest::Inserted>(&*outcome);
    return inserted ? inserted->sequence : UINT64_MAX - 1;
}

// Lists the sequences of a Records reply in answer order, and nothing for an argument error or any
// other reply kind.
std::vector<std::uint64_t> sequences(const Outcome<QueryResult>& outcome) {
    std::vector<std::uint64_t> out;
    if (!outcome) return out;
    const auto* records = std::get_if<query::Records>(&*outcome);
    if (records == nullptr) return out;
    // The record list can hold either form; the requires-expression picks at compile time between
    // forms that must first be decoded with decode_all and forms that can be walked directly.
    std::visit(
        [&](const auto& list) {
            if constexpr (requires { list.decode_all(); }) {
                for (const auto& r : list.decode_all()) out.push_back(r.sequence);
            } else {
                for (const auto& r : list) out.push_back(r.sequence);
            }
        },
        records->records.records);
    return out;
}

// Assumes the outcome holds Records: std::get throws std::bad_variant_access otherwise, and an
// error outcome is dereferenced without a check.
std::uint64_t records_count(const Outcome<QueryResult>& outcome) {
    return std::get<query::Records>(*outcome).count;
}

TEST(ServiceOperations, CollectThenReadBack) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto state = real_state(base_executor(ex));
        // The eleven records of tag c-1 take sequences 0 to 10, one per insert in order.
        for (std::uint64_t i = 0; i < 11; ++i) {
            EXPECT_EQ(inserted_sequence(co_await collect(state, client_body("c-1", i + 1))), i);
        }
        // The server tag starts its own count at 0, so sequences are kept per tag.
        EXPECT_EQ(inserted_sequence(co_await collect(state, server_body("s-1"))), 0u);

        // A limit of 3 takes the newest three for latest and the oldest three for oldest, both
        // listed ascending. A limit of 100, above the eleven held, returns all of them with count
        // 11.
        auto latest = co_await get_latest(state, counted("c-1", "client", "3"));
        EXPECT_EQ(sequences(latest), (std::vector<std::uint64_t>{8, 9, 10}));
        EXPECT_EQ(records_count(latest), 3u);
        auto oldest = co_await get_oldest(state, counted("c-1", "client", "3"));
        EXPECT_EQ(sequences(oldest), (std::vector<std::uint64_t>{0, 1, 2}));
        auto all = co_await get_latest(state, counted("c-1", "client", "100"));
        EXPECT_EQ(sequences(all).size(), 11u);
        EXPECT_EQ(records_count(all), 11u);

        auto dump = co_await dump_tag(state, counted("c-1", "client", std::nullopt));
        EXPECT_EQ(sequences(dump).size(), 11u);
        // With limit 2 the dump keeps the first two records, 0 and 1, in ascending order.
        auto cut = co_await dump_tag(state, counted("c-1", "client", "2"));
        EXPECT_EQ(sequences(cut), (std::vector<std::uint64_t>{0, 1}));
        EXPECT_EQ(records_count(cut), 11u);  // the cut keeps the count of the whole reply

        // The type picks the dispatcher: the server tag is not a client tag.
        auto server = co_await get_latest(state, counted("s-1", "server", "1"));
        EXPECT_EQ(format_query_result(*server).find(R"("packets_sent":3)") != std::string::npos, true);
        // The same tag asked under the other type is NotFound, and so is a tag that was never
        // inserted; neither is an argument error.
        EXPECT_TRUE(std::holds_alternative<outcome::NotFound>(
            *co_await get_latest(state, counted("s-1", "client", "1"))));
        EXPECT_TRUE(std::holds_alternative<outcome::NotFound>(
            *co_await dump_tag(state, counted("nope!", "server", "1"))));

        // list_tags_for_type yields an outcome that must be dereferenced, while list_both_tags
        // yields its result directly.
        auto tags = co_await list_tags_for_type(state, "client");
        EXPECT_EQ(std::get<tags::Tags>(*tags).tags, std::vector<std::string>{"c-1"});
        auto both = co_await list_both_tags(state);
        EXPECT_EQ(std::get<tags::BothTags>(both).server, std::vector<std::string>{"s-1"});
    });
}

// Both dispatchers are closed, so any call that got past its argument checks would end in a
// storage error; each expected message therefore shows the check ran before storage. The limit
// message names the maximum of 10 given here.
TEST(ServiceOperations, ArgumentChecksComeFirstAndInOrder) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto state = make_state(closed_dispatcher<Client>(ex), closed_dispatcher<Server>(ex), 5, 10);
        const auto message = [](const Outcome<QueryResult>& o) {
            return o ? std::string() : o.error().message;
        };
        // The limit is checked before the type: "bogus" is an invalid type, yet the reply is about
        // the limit, both for 0 and for 11, one above the maximum.
        EXPECT_EQ(message(co_await get_latest(state, counted("t", "bogus", "0"))),
                  "limit must be a positive integer");
        EXPECT_EQ(message(co_await get_oldest(state, counted("t", "bogus", "11"))),
                  "limit 11 exceeds maximum 10 (configure endpoints.max_query_limit to raise)");
        // The type must be exactly "client" or "server": wrong case, a trailing space, another
        // word and the empty string are all rejected, by the keyed reads and by the tag listing
        // alike.
        for (const char* type : {"Client", "both", "client ", ""}) {
            EXPECT_EQ(message(co_await get_latest(state, counted("t", type, "1"))),
                      fmt::format("invalid type '{}': must be 'client' or 'server'", type));
            auto tags = co_await list_tags_for_type(state, type);
            EXPECT_EQ(tags.error().message,
                      fmt::format("invalid type '{}': must be 'client' or 'server'", type));
        }
        // dump_tag checks a limit only when one is given, and its type check comes before storage.
        EXPECT_EQ(message(co_await dump_tag(state, counted("t", "Server", std::nullopt))),
                  "invalid type 'Server': must be 'client' or 'server'");
        EXPECT_EQ(message(co_await dump_tag(state, counted("t", "Server", "0"))),
                  "limit must be a positive integer");
        // A body without a tag fails parsing with an argument error before any dispatcher is
        // asked.
        auto refused = co_await collect(state, R"({"timestamp":"2024-01-01T00:00:00Z"})");
        EXPECT_EQ(refused.error().message, "missing required field: tag");
        // A valid record on a closed dispatcher is a storage error.
        EXPECT_TRUE(
            std::holds_alternative<outcome::StorageError>(*co_await collect(state, server_body("s"))));
        EXPECT_TRUE(std::holds_alternative<outcome::StorageError>(
            *co_await get_latest(state, counted("t", "client", "1"))));
    });
}

TEST(ServiceOperations, TagLimitIsCapacityExceededForNewTagsOnly) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // With these arguments the client dispatcher takes two tags and refuses a third.
        auto state = real_state(base_executor(ex), 2, 1);
        EXPECT_EQ(inserted_sequence(co_await collect(state, client_body("a", 1))), 0u);
        EXPECT_EQ(inserted_sequence(co_await collect(state, client_body("b", 1))), 0u);
        // A third new tag is not an error outcome: it comes back as a CapacityExceeded value
        // naming the tag, and CO_ASSERT ends the coroutine before a null pointer could be used.
        auto refused = co_await collect(state, client_body("c", 1));
        CO_ASSERT_TRUE(refused.has_value());
        const auto* capacity = std::get_if<ingest::CapacityExceeded>(&*refused);
        CO_ASSERT_TRUE(capacity != nullptr);
        EXPECT_EQ(capacity->tag, "c");
        // A tag already held keeps taking inserts at the limit; its second record gets sequence 1.
        EXPECT_EQ(inserted_sequence(co_await collect(state, client_body("a", 2))), 1u);
        // The server dispatcher has its own limit.
        EXPECT_EQ(inserted_sequence(co_await collect(state, server_body("s"))), 0u);
    });
}

TEST(ServiceOperations, BusyAndUnexpectedReplies) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // keep is reset only after the last call, so whatever full_dispatcher stores in it lives
        // through every request of this test.
        std::shared_ptr<void> keep;
        // The server side answers every request, whatever its kind, with an empty Tags reply.
        auto state = make_state(full_dispatcher<Client>(ex, keep), scripted_dispatcher<Server>(ex, [] {
                                    return storage::StorageResponse<Server>(storage::response::Tags{});
                                }));
        // A full client dispatcher turns reads and inserts into Busy, and list_both_tags is Busy
        // even though the server side answers.
        EXPECT_TRUE(
            std::holds_alternative<outcome::Busy>(*co_await get_latest(state, counted("t", "client", "1"))));
        EXPECT_TRUE(std::holds_alternative<outcome::Busy>(*co_await collect(state, client_body("t", 1))));
        EXPECT_TRUE(std::holds_alternative<outcome::Busy>(co_await list_both_tags(state)));
        // A Tags reply to a read or an insert is a storage error; to a listing it is the answer.
        EXPECT_TRUE(std::holds_alternative<outcome::StorageError>(
            *co_await dump_tag(state, counted("t", "server", "1"))));
        EXPECT_TRUE(
            std::holds_alternative<outcome::StorageError>(*co_await collect(state, server_body("t"))));
        EXPECT_TRUE(std::holds_alternative<tags::Tags>(*co_await list_tags_for_type(state, "server")));
        keep.reset();
    });
}

TEST(ServiceOperations, NotFoundIsNoListAndNoInsert) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        const auto not_found = [] { return storage::StorageResponse<Client>(storage::response::NotFound{}); };
        // The client side answers every request with NotFound.
        auto state = make_state(scripted_dispatcher<Client>(ex, not_found), closed_dispatcher<Server>(ex));
        // A NotFound reply to a tag listing or to an insert is a storage error, but to a keyed
        // read it passes through as NotFound.
        EXPECT_TRUE(
            std::holds_alternative<outcome::StorageError>(*co_await list_tags_for_type(state, "client")));
        EXPECT_TRUE(
            std::holds_alternative<outcome::StorageError>(*co_await collect(state, client_body("t", 1))));
        EXPECT_TRUE(
            std::holds_alternative<outcome::NotFound>(*co_await get_oldest(state, counted("t", "client", "1"))));
        // Busy on one side wins over a closed channel on the other.
        std::shared_ptr<void> keep;
        auto mixed = make_state(full_dispatcher<Client>(ex, keep), closed_dispatcher<Server>(ex));
        EXPECT_TRUE(std::holds_alternative<outcome::Busy>(co_await list_both_tags(mixed)));
        keep.reset();
    });
}

}  // namespace
}  // namespace corvantis::service
