// The tag actor through the dispatcher: running totals against a brute-force sum over the ring,
// the plain reads and BySequence windows, and the metadata beside every answer.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "models/counters.hpp"
#include "storage_test_support.hpp"

namespace corvantis::storage {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Deltas are added only for adjacent pairs that is_interval accepts, with the newer record passed
// first. A ring of zero or one record therefore sums to zero totals.
template <StatsRecord T>
models::CounterTotals<T> brute_force_totals(const std::vector<Record<T>>& records) {
    models::CounterTotals<T> totals{};
    for (std::size_t i = 1; i < records.size(); ++i) {
        if (models::is_interval(records[i - 1].data, records[i].data))
            totals = models::add_totals(totals, models::counter_deltas(records[i].data, records[i - 1].data));
    }
    return totals;
}

// Uptimes with restarts (falls and repeats) and counters that sometimes go down.
Server server_sample(int i) {
    // The sequence holds a fall (30 to 5), a repeat (15, 15) and another fall (50 to 3). Each
    // later cycle of 13 adds 100, so i=12 gives 90 and i=13 gives 110.
    static constexpr std::uint64_t uptimes[] = {10, 20, 30, 5, 15, 15, 40, 50, 3, 60, 70, 80, 90};
    Server s;
    s.timestamp = 1'000 * i;
    s.uptime_ms =
        uptimes[static_cast<std::size_t>(i) % std::size(uptimes)] + static_cast<std::uint64_t>(i / 13) * 100;
    // i*7%23 wraps around, so the counter drops: i=3 gives 2100 and i=4 gives 500.
    s.packets_received = static_cast<std::uint64_t>(i * 7 % 23) * 100;
    s.packets_sent = static_cast<std::uint64_t>(i) * 50;
    s.recv_error = static_cast<std::uint64_t>(i % 4);
    return s;
}

struct RingShape {
    std::uint64_t buffer_length;
    std::uint64_t block_records;
    int inserts;
};

TEST(StorageActor, RunningTotalsEqualTheSumOverTheRing) {
    // The shapes include a ring of one that never holds an interval, rings smaller than the insert
    // count so that records are evicted, and {100, 8, 50}, which never fills.
    const RingShape shapes[] = {{1, 1, 5}, {2, 1, 9}, {3, 2, 13}, {7, 3, 40}, {16, 4, 60}, {100, 8, 50}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(::testing::Message() << "buffer_length " << shape.buffer_length);
        // A fresh dispatcher per shape keeps totals from carrying over between shapes.
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto settings = small_settings();
            settings.buffer_length = shape.buffer_length;
            settings.columnar_block_records = shape.block_records;
            auto d = spawn_dispatcher<Server>(base_executor(ex), settings);
            for (int i = 0; i < shape.inserts; ++i) {
                auto r = co_await send_request<Server>(d, "s", request::Insert<Server>{server_sample(i)});
                CO_ASSERT_TRUE(reply_as<response::Inserted>(r).has_value());
                // Comparing after every insert checks each eviction step, not just the final ring.
                auto dump =
                    reply_as<response::Ok<Server>>(co_await send_request<Server>(d, "s", request::Dump{}));
                auto status =
                    reply_as<response::Status>(co_await send_request<Server>(d, "s", request::Status{}));
                CO_ASSERT_TRUE(dump.has_value() && status.has_value());
                // Both sides are compared in their JSON form, so field naming and number encoding
                // must match too.
                EXPECT_EQ(
                    status->payload.totals,
                    boost::json::value(models::totals_to_json(brute_force_totals(records_of(dump->payload)))))
                    << "after insert " << i;
                EXPECT_EQ(status->payload.metadata, dump->payload.metadata);
            }
        });
    }
}

TEST(StorageActor, RunningTotalsHoldOverLongRunsAndLargeBlocks) {
    // Block sizes at or above the ring length, and thousands of evictions, with totals compared
    // only once at the end.
    const RingShape shapes[] = {{1'500, 2'048, 4'000}, {700, 256, 3'000}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(::testing::Message() << "buffer_length " << shape.buffer_length);
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto settings = small_settings();
            settings.buffer_length = shape.buffer_length;
            settings.columnar_block_records = shape.block_records;
            auto d = spawn_dispatcher<Server>(base_executor(ex), settings);
            for (int i = 0; i < shape.inserts; ++i) {
                co_await send_request<Server>(d, "s", request::Insert<Server>{server_sample(i)});
            }
            auto dump =
                reply_as<response::Ok<Server>>(co_await send_request<Server>(d, "s", request::Dump{}));
            auto status =
                reply_as<response::Status>(co_await send_request<Server>(d, "s", request::Status{}));
            CO_ASSERT_TRUE(dump.has_value() && status.has_value());
            // More inserts than slots, so the ring ends exactly full.
            EXPECT_EQ(dump->payload.count, shape.buffer_length);
            EXPECT_EQ(status->payload.totals,
                      boost::json::value(models::totals_to_json(brute_force_totals(records_of(dump->payload)))));
        });
    }
}

// A ring of 3 after four inserts has evicted uptime 10, so the 10 -> 20 interval must leave the
// totals.
TEST(StorageActor, TotalsDropTheEvictedInterval) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto settings = small_settings();
        settings.buffer_length = 3;
        auto d = spawn_dispatcher<Client>(base_executor(ex), settings);
        auto status = [&]() { return send_request<Client>(d, "c", request::Status{}); };
        EXPECT_TRUE(reply_as<response::NotFound>(co_await status()).has_value());  // no actor yet
        for (std::uint64_t uptime : {10, 20, 30, 40}) {
            co_await send_request<Client>(d, "c", request::Insert<Client>{client_sample(0, uptime)});
        }
        auto s = reply_as<response::Status>(co_await status());
        CO_ASSERT_TRUE(s.has_value());
        // 20 -> 30 and 30 -> 40 remain: sent grows 10 per ms of uptime, lost 1.
        EXPECT_EQ(s->payload.totals.at("sent").to_number<std::uint64_t>(), 200u);
        EXPECT_EQ(s->payload.totals.at("lost").to_number<std::uint64_t>(), 20u);
        EXPECT_EQ(s->payload.totals.at("too_low").to_number<std::uint64_t>(), 0u);
    });
}

// `found` means an Ok reply rather than SequenceNotFound; `sequences` lists the expected result in
// ascending order, even for Backward windows.
struct ReadCase {
    const char* name;
    StorageRequest<Client> request;
    bool found;
    std::vector<std::uint64_t> sequences;
};

TEST(StorageActor, PlainReadsAndSequenceWindows) {
    // Ring of 5 after 8 inserts: sequences 3..7 are held.
    const std::vector<ReadCase> cases = {
        {"latest 0", request::Latest{0}, true, {}},
        {"latest 2", request::Latest{2}, true, {6, 7}},
        {"latest beyond", request::Latest{99}, true, {3, 4, 5, 6, 7}},
        {"oldest 0", request::Oldest{0}, true, {}},
        {"oldest 2", request::Oldest{2}, true, {3, 4}},
        {"dump", request::Dump{}, true, {3, 4, 5, 6, 7}},
        {"exact", request::BySequence{5, 1, Direction::Forward}, true, {5}},
        {"exact below", request::BySequence{1, 1, Direction::Forward}, false, {}},
        {"exact above", request::BySequence{9, 1, Direction::Backward}, false, {}},
        {"limit 0", request::BySequence{5, 0, Direction::Forward}, false, {}},
        {"forward above", request::BySequence{9, 3, Direction::Forward}, true, {7}},
        {"backward below", request::BySequence{0, 3, Direction::Backward}, true, {3}},
        {"backward beyond", request::BySequence{6, 99, Direction::Backward}, true, {3, 4, 5, 6}},
        {"forward 2", request::BySequence{4, 2, Direction::Forward}, true, {4, 5}},
        {"backward 3", request::BySequence{5, 3, Direction::Backward}, true, {3, 4, 5}},
        {"forward huge", request::BySequence{6, ~std::uint64_t{0}, Direction::Forward}, true, {6, 7}},
        {"backward from huge", request::BySequence{~std::uint64_t{0}, 2, Direction::Backward}, true, {6, 7}},
    };
    // The table pins edge results: a zero limit and an exact miss give SequenceNotFound, windows
    // that start outside 3..7 are clamped into it, and a limit or start of 2^64 - 1 reads to the
    // edge of the ring without wrapping.
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto settings = small_settings();
        settings.buffer_length = 5;
        settings.columnar_block_records = 2;
        auto d = spawn_dispatcher<Client>(base_executor(ex), settings);
        std::vector<Client> sent;
        for (int i = 0; i < 8; ++i) {
            // Sequences start at 0 and follow insert order, which is why sent[rec.sequence] below
            // finds the sample for each record.
            sent.push_back(client_sample(100 + i, static_cast<std::uint64_t>(i + 1)));
            co_await send_request<Client>(d, "c", request::Insert<Client>{sent.back()});
        }
        // Every reply carries the same metadata: a ring of 5 holding sequences 3 to 7, whose
        // samples were built from 103 to 107.
        const BufferMetadata expected_meta{5, 3, 7, 5, 103, 107};
        for (const auto& c : cases) {
            auto r = co_await send_request<Client>(d, "c", c.request);
            // Both reply kinds carry a payload with count, metadata and records, so a miss is
            // checked as closely as a hit. Only a reply of some other kind skips the checks.
            const ActorResponse<Client>* payload = nullptr;
            auto ok = reply_as<response::Ok<Client>>(r);
            auto missing = reply_as<response::SequenceNotFound<Client>>(r);
            if (ok) payload = &ok->payload;
            if (missing) payload = &missing->payload;
            EXPECT_EQ(ok.has_value(), c.found) << c.name << ": " << outcome_text(r);
            if (payload == nullptr) {
                ADD_FAILURE() << c.name << ": " << outcome_text(r);
                continue;
            }
            EXPECT_EQ(sequences_of(*payload), c.sequences) << c.name;
            EXPECT_EQ(payload->count, c.sequences.size()) << c.name;
            EXPECT_EQ(payload->metadata, expected_meta) << c.name;
            // Each returned record must equal the sample sent with that sequence, not just have
            // the right number.
            for (const auto& rec : records_of(*payload)) EXPECT_EQ(rec.data, sent[rec.sequence]) << c.name;
        }
    });
}

}  // namespace
}  // namespace corvantis::storage
