// The dispatcher driven through send_request on a multi-threaded io_context: numbering per tag,
// tag listing, the tag limit, NotFound, back-pressure on both channels, shutdown drain,
// cancellation, and a dispatcher that has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "storage_test_support.hpp"

namespace corvantis::storage {
namespace {

using namespace testing;
namespace asio = boost::asio;

asio::awaitable<RequestOutcome<Client>> insert(const DispatcherHandle<Client>& d, std::string tag,
                                               std::int64_t ts, std::uint64_t uptime) {
    return send_request<Client>(d, std::move(tag), request::Insert<Client>{client_sample(ts, uptime)});
}

TEST(StorageDispatcher, NumbersRecordsPerTagAndListsLiveTags) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto d = spawn_dispatcher<Client>(base_executor(ex), small_settings());
        for (std::uint64_t i = 0; i < 5; ++i) {
            for (const char* tag : {"a-b", "c_d", "A-B"}) {
                auto r = co_await insert(d, tag, static_cast<std::int64_t>(i) * 10, i + 1);
                auto inserted = reply_as<response::Inserted>(r);
                CO_ASSERT_TRUE(inserted.has_value());
                EXPECT_EQ(inserted->sequence, i) << tag;
            }
        }
        auto latest = reply_as<response::Ok<Client>>(co_await send_request<Client>(d, "c_d", request::Latest{2}));
        CO_ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(sequences_of(latest->payload), (std::vector<std::uint64_t>{3, 4}));
        EXPECT_EQ(latest->payload.count, 2u);
        EXPECT_EQ(latest->payload.metadata.count, 5u);

        auto tags = reply_as<response::Tags>(co_await send_request<Client>(d, "", request::ListTags{}));
        CO_ASSERT_TRUE(tags.has_value());
        std::sort(tags->tags.begin(), tags->tags.end());
        EXPECT_EQ(tags->tags, (std::vector<std::string>{"A-B", "a-b", "c_d"}));  // case matters

        auto log = reply_as<response::Evictions>(co_await send_request<Client>(d, "", request::Evictions{}));
        CO_ASSERT_TRUE(log.has_value());
        EXPECT_TRUE(log->entries.empty());
    });
}

TEST(StorageDispatcher, ConcurrentProducersGetGaplessSequences) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto d = spawn_dispatcher<Client>(base_executor(ex), small_settings());
        auto seen = std::make_shared<std::map<std::string, std::vector<std::uint64_t>>>();
        auto mutex = std::make_shared<std::mutex>();
        std::vector<runtime::JoinHandle<void>> producers;
        auto produce = [](DispatcherHandle<Client> dh, int n, auto out, auto lock_of) -> asio::awaitable<void> {
            const std::string tag = fmt::format("tag{}", n % 3);
            for (int i = 0; i < 40; ++i) {
                auto r = co_await insert(dh, tag, i, static_cast<std::uint64_t>(i + 1));
                auto inserted = reply_as<response::Inserted>(r);
                CO_ASSERT_TRUE(inserted.has_value());
                std::lock_guard lock(*lock_of);
                (*out)[tag].push_back(inserted->sequence);
            }
        };
        for (int p = 0; p < 8; ++p) producers.push_back(runtime::spawn(base_executor(ex), produce(d, p, seen, mutex)));
        for (auto& p : producers) EXPECT_TRUE((co_await p.join()).has_value());
        for (auto& [tag, seqs] : *seen) {
            std::sort(seqs.begin(), seqs.end());
            std::vector<std::uint64_t> expected(seqs.size());
            for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
            EXPECT_EQ(seqs, expected) << tag;
        }
    });
}

TEST(StorageDispatcher, RefusesNewTagsAtTheLimitAndNeverStartsActorsForQueries) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto settings = small_settings();
        settings.max_tags = 2;
        auto d = spawn_dispatcher<Client>(base_executor(ex), settings);

        // Queries for a tag without an actor: NotFound, and no actor is started.
        const std::vector<StorageRequest<Client>> queries = {
            request::Latest{1}, request::Oldest{1}, request::Dump{}, request::BySequence{0, 1, Direction::Forward},
            request::Status{}, request::TimeRange{}, request::FindChanges{}, request::WindowAggregate{},
            request::FindEpisodes{}, request::FindBucketPatterns{}, request::SeriesWalk{}};
        for (const auto& q : queries) {
            auto r = co_await send_request<Client>(d, "ghost", q);
            EXPECT_TRUE(reply_as<response::NotFound>(r).has_value()) << q.index() << ": " << outcome_text(r);
        }

        EXPECT_TRUE(reply_as<response::Inserted>(co_await insert(d, "one", 1, 1)).has_value());
        EXPECT_TRUE(reply_as<response::Inserted>(co_await insert(d, "two", 1, 1)).has_value());
        auto refused = co_await insert(d, "three", 1, 1);
        EXPECT_TRUE(reply_as<response::CapacityExceeded>(refused).has_value()) << outcome_text(refused);
        auto live = reply_as<response::Inserted>(co_await insert(d, "one", 2, 2));
        CO_ASSERT_TRUE(live.has_value());
        EXPECT_EQ(live->sequence, 1u);

        auto tags = reply_as<response::Tags>(co_await send_request<Client>(d, "", request::ListTags{}));
        CO_ASSERT_TRUE(tags.has_value());
        EXPECT_EQ(tags->tags.size(), 2u);
    });
}

TEST(StorageDispatcher, FullRequestChannelAnswersBusyAtOnce) {
    StorageContext storage;
    auto settings = small_settings();
    settings.handler_channel_size = 1;
    auto d = std::make_optional(spawn_dispatcher<Client>(storage.executor(), settings));
    run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        // The dispatcher has not run yet, so the first message holds the only slot.
        auto first = insert(*d, "t", 1, 1);
        auto second = co_await insert(*d, "t", 2, 2);
        EXPECT_TRUE(reply_as<response::Busy>(second).has_value()) << outcome_text(second);
        storage.start();
        auto answered = co_await std::move(first);
        EXPECT_TRUE(reply_as<response::Inserted>(answered).has_value()) << outcome_text(answered);
        d.reset();
    });
}

TEST(StorageDispatcher, FullActorChannelAnswersBusyWithoutWaiting) {
    StorageContext storage;  // one thread: the dispatcher forwards everything queued before the actor runs
    auto settings = small_settings();
    settings.actor_channel_size = 1;
    auto d = std::make_optional(spawn_dispatcher<Client>(storage.executor(), settings));
    run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        auto first = insert(*d, "t", 1, 1);
        auto second = insert(*d, "t", 2, 2);
        auto query = send_request<Client>(*d, "t", request::Latest{5});
        auto other = insert(*d, "u", 1, 1);  // another tag is served regardless
        storage.start();
        EXPECT_TRUE(reply_as<response::Inserted>(co_await std::move(first)).has_value());
        auto busy_insert = co_await std::move(second);
        EXPECT_TRUE(reply_as<response::Busy>(busy_insert).has_value()) << outcome_text(busy_insert);
        auto busy_query = co_await std::move(query);
        EXPECT_TRUE(reply_as<response::Busy>(busy_query).has_value()) << outcome_text(busy_query);
        EXPECT_TRUE(reply_as<response::Inserted>(co_await std::move(other)).has_value());

        // The refused insert was not stored: the next one gets sequence 1.
        auto next = reply_as<response::Inserted>(co_await insert(*d, "t", 3, 3));
        CO_ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->sequence, 1u);
        d.reset();
    });
}

// A batch takes one slot of the request channel; each of its requests is routed in order as if it
// had come alone (a full actor channel, an unknown tag and a new tag each get their own answer), and a
// batch refused at the door answers every request Busy.
TEST(StorageDispatcher, BatchedRequestsAreRoutedOneByOne) {
    StorageContext storage;  // one thread: the dispatcher routes everything queued before an actor runs
    auto settings = small_settings();
    settings.handler_channel_size = 2;
    settings.actor_channel_size = 1;
    auto d = std::make_optional(spawn_dispatcher<Client>(storage.executor(), settings));
    run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        auto first = insert(*d, "t", 1, 1);
        std::vector<TaggedRequest<Client>> batch;
        batch.push_back({"t", request::Latest{5}});  // behind the queued insert: the actor's channel is full
        batch.push_back({"missing", request::Latest{5}});
        batch.push_back({"u", request::Insert<Client>{client_sample(1, 1)}});
        auto replies = send_requests<Client>(*d, std::move(batch));
        std::vector<TaggedRequest<Client>> refused;
        refused.push_back({"t", request::Latest{5}});
        refused.push_back({"u", request::Latest{5}});
        auto busy = send_requests<Client>(*d, std::move(refused));  // both slots are taken
        CO_ASSERT_TRUE(replies.size() == 3u);
        CO_ASSERT_TRUE(busy.size() == 2u);
        for (auto& reply : busy) {
            auto outcome = co_await reply.receive();
            EXPECT_TRUE(reply_as<response::Busy>(outcome).has_value()) << outcome_text(outcome);
        }
        storage.start();
        EXPECT_TRUE(reply_as<response::Inserted>(co_await std::move(first)).has_value());
        auto full = co_await replies[0].receive();
        EXPECT_TRUE(reply_as<response::Busy>(full).has_value()) << outcome_text(full);
        auto unknown = co_await replies[1].receive();
        EXPECT_TRUE(reply_as<response::NotFound>(unknown).has_value()) << outcome_text(unknown);
        auto started = co_await replies[2].receive();
        EXPECT_TRUE(reply_as<response::Inserted>(started).has_value()) << outcome_text(started);

        std::vector<TaggedRequest<Client>> reads;
        reads.push_back({"u", request::Latest{5}});
        reads.push_back({"t", request::Latest{5}});
        auto read = send_requests<Client>(*d, std::move(reads));
        for (auto& reply : read) {
            auto ok = reply_as<response::Ok<Client>>(co_await reply.receive());
            CO_ASSERT_TRUE(ok.has_value());
            EXPECT_EQ(ok->payload.count, 1u);
        }
        d.reset();
    });
}

// The dispatcher's task ends only after its actors have ended, so the shutdown drain that waits for
// the dispatcher has waited for every actor too.
TEST(StorageDispatcher, ShutdownAnswersEverythingQueuedAndEndsAfterItsActors) {
    LogCapture log;
    StorageContext storage(2);
    auto d = std::make_optional(spawn_dispatcher<Client>(storage.executor(), small_settings()));
    auto task = take_join_handle(*d);
    ASSERT_TRUE(task.has_value());
    EXPECT_FALSE(take_join_handle(*d).has_value());
    run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        std::vector<asio::awaitable<RequestOutcome<Client>>> inserts;
        for (int i = 0; i < 20; ++i) inserts.push_back(insert(*d, i % 2 == 0 ? "t0" : "t1", i, i + 1u));
        auto dump = send_request<Client>(*d, "t0", request::Dump{});
        d.reset();  // the last sender goes while every message is still queued
        storage.start();
        // Joined first: the actors still have their commands queued when the dispatcher has routed
        // the last message.
        EXPECT_TRUE((co_await task->join()).has_value());
        EXPECT_EQ(log.lines_with("Actor task exited").size(), 2u);
        for (auto& r : inserts) EXPECT_TRUE(reply_as<response::Inserted>(co_await std::move(r)).has_value());
        auto all = reply_as<response::Ok<Client>>(co_await std::move(dump));
        CO_ASSERT_TRUE(all.has_value());
        EXPECT_EQ(all->payload.count, 10u);
    });
}

TEST(StorageDispatcher, CancelledCallerLeavesNoTrace) {
    using namespace asio::experimental::awaitable_operators;
    StorageContext storage;
    auto d = std::make_optional(spawn_dispatcher<Client>(storage.executor(), small_settings()));
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Storage is held back, so the insert waits until the timer cancels it.
        auto raced = co_await (insert(*d, "t", 5, 5) || sleep_for(std::chrono::milliseconds(20)));
        EXPECT_EQ(raced.index(), 1u);
        storage.start();
        // The insert was taken all the same and stored; the dropped reply cost nothing.
        auto dump = reply_as<response::Ok<Client>>(co_await send_request<Client>(*d, "t", request::Dump{}));
        CO_ASSERT_TRUE(dump.has_value());
        EXPECT_EQ(dump->payload.count, 1u);
        auto next = reply_as<response::Inserted>(co_await insert(*d, "t", 6, 6));
        CO_ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->sequence, 1u);
        (void)ex;
        d.reset();
    });
}

TEST(StorageDispatcher, GoneDispatcherAnswersDispatcherClosed) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto d = spawn_dispatcher<Server>(base_executor(ex), small_settings());
        auto task = take_join_handle(d);
        CO_ASSERT_TRUE(task.has_value());
        task->abort();
        EXPECT_FALSE((co_await task->join()).has_value());
        auto r = co_await send_request<Server>(d, "t", request::Insert<Server>{});
        EXPECT_FALSE(r.has_value());
        std::vector<TaggedRequest<Server>> batch;
        batch.push_back({"t", request::Latest{1}});
        batch.push_back({"u", request::Latest{1}});
        for (auto& reply : send_requests<Server>(d, std::move(batch))) {
            auto outcome = co_await reply.receive();
            EXPECT_FALSE(outcome.has_value());
        }
    });
}

}  // namespace
}  // namespace corvantis::storage
