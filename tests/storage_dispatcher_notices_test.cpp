// The dispatcher's decisions on actor notices, with reports injected on its notice channel: a
// report of a dead epoch is ignored, a report overtaken by inserts is skipped, a current one
// evicts, and a failed actor is removed only when it is the tag's current one. Also what happens
// when a failed actor's notice never reaches the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage_test_support.hpp"

namespace corvantis::storage {
namespace {

using namespace testing;
namespace asio = boost::asio;

// A dispatcher started by hand, so that the test holds a sender of its notice channel.
struct ManualDispatcher {
    explicit ManualDispatcher(const asio::any_io_executor& ex) {
        auto [request_tx, request_rx] = runtime::make_channel<DispatcherMessage<Client>>(64);
        auto [notice_tx, notice_rx] = runtime::make_channel<ActorNotice>(kNoticeChannelSize);
        notices.emplace(notice_tx);
        auto task =
            runtime::spawn(ex, run_dispatcher<Client>(ex, small_settings(), std::move(request_rx),
                                                      std::move(notice_tx), std::move(notice_rx), 42));
        handle.emplace(std::move(request_tx), std::move(task));
    }
    void close() {
        handle.reset();
        notices.reset();
    }

    std::optional<DispatcherHandle<Client>> handle;
    std::optional<runtime::Sender<ActorNotice>> notices;
};

asio::awaitable<std::vector<std::string>> live_tags(const DispatcherHandle<Client>& d) {
    auto tags = reply_as<response::Tags>(co_await send_request<Client>(d, "", request::ListTags{}));
    auto list = tags ? tags->tags : std::vector<std::string>{};
    std::sort(list.begin(), list.end());
    co_return list;
}

// Notices are handled in order, so once the marker's report has evicted it, every notice sent
// before it has been handled too.
asio::awaitable<void> flush_notices(ManualDispatcher& md, std::uint64_t marker_epoch) {
    md.notices->try_send(ActorNotice(IdleReport{std::string("marker"), marker_epoch, 1, 0, 0}));
    for (int i = 0; i < 2000; ++i) {
        auto tags = co_await live_tags(*md.handle);
        if (std::find(tags.begin(), tags.end(), "marker") == tags.end()) co_return;
        co_await sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "marker was never evicted";
}

asio::awaitable<std::uint64_t> insert(ManualDispatcher& md, std::string tag) {
    auto r = reply_as<response::Inserted>(co_await send_request<Client>(
        *md.handle, std::move(tag), request::Insert<Client>{client_sample(5, 5)}));
    co_return r ? r->sequence : ~std::uint64_t{0};
}

TEST(StorageDispatcherNotices, EvictsOnlyTheCurrentEpochOnceEveryInsertWasTaken) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        ManualDispatcher md(base_executor(ex));
        EXPECT_EQ(co_await insert(md, "t"), 0u);       // epoch 1
        EXPECT_EQ(co_await insert(md, "t"), 1u);       // forwarded 2
        EXPECT_EQ(co_await insert(md, "marker"), 0u);  // epoch 2

        md.notices->try_send(ActorNotice(IdleReport{std::string("t"), 7, 2, 0, 0}));      // dead epoch
        md.notices->try_send(ActorNotice(IdleReport{std::string("ghost"), 1, 0, 0, 0}));  // no actor
        md.notices->try_send(
            ActorNotice(IdleReport{std::string("t"), 1, 1, 0, 0}));  // an insert is still queued
        co_await flush_notices(md, 2);
        const std::vector<std::string> only_t(1, std::string("t"));
        EXPECT_EQ(co_await live_tags(*md.handle), only_t);

        md.notices->try_send(ActorNotice(IdleReport{std::string("t"), 1, 2, 123, 9}));
        EXPECT_EQ(co_await insert(md, "marker"), 0u);  // epoch 3
        co_await flush_notices(md, 3);
        EXPECT_TRUE((co_await live_tags(*md.handle)).empty());
        auto log = reply_as<response::Evictions>(
            co_await send_request<Client>(*md.handle, "", request::Evictions{}));
        CO_ASSERT_TRUE(log.has_value());
        CO_ASSERT_TRUE(log->entries.size() == 3u);
        EXPECT_EQ(log->entries[1].tag, "t");
        EXPECT_EQ(log->entries[1].last_timestamp, 123);
        EXPECT_EQ(log->entries[1].silence_secs, 9u);
        md.close();
    });
}

TEST(StorageDispatcherNotices, FailedActorIsRemovedOnlyWhenCurrent) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        ManualDispatcher md(base_executor(ex));
        EXPECT_EQ(co_await insert(md, "t"), 0u);  // epoch 1
        EXPECT_EQ(co_await insert(md, "t"), 1u);
        EXPECT_EQ(co_await insert(md, "marker"), 0u);                         // epoch 2
        md.notices->try_send(ActorNotice(ActorFailed{std::string("t"), 5}));  // not the current actor
        co_await flush_notices(md, 2);
        EXPECT_EQ(co_await insert(md, "t"), 2u);

        md.notices->try_send(ActorNotice(ActorFailed{std::string("t"), 1}));
        EXPECT_EQ(co_await insert(md, "marker"), 0u);  // epoch 3
        co_await flush_notices(md, 3);
        EXPECT_EQ(co_await insert(md, "t"), 0u);  // a fresh ring, not a refused insert
        md.close();
    });
}

// Actors that cannot build their ring (a block size of 0) end at once. Their failure notices go to
// a channel the test holds, filled up first, so the dispatcher is never told: the insert that
// started the actor is dropped unanswered, the next one finds the channel closed. Storage runs on
// one thread, so that a new actor cannot end before the dispatcher has handed it its insert.
TEST(StorageDispatcherNotices, UnannouncedActorFailureIsFoundByTheNextInsert) {
    LogCapture log;
    StorageContext storage_context(1);
    storage_context.start();
    run_async([&storage_context](asio::any_io_executor) -> asio::awaitable<void> {
        auto settings = small_settings();
        settings.columnar_block_records = 0;
        auto [request_tx, request_rx] = runtime::make_channel<DispatcherMessage<Client>>(64);
        auto [unread_tx, unread_rx] = runtime::make_channel<ActorNotice>(kNoticeChannelSize);
        auto [held_tx, held_rx] = runtime::make_channel<ActorNotice>(1);
        CO_ASSERT_TRUE(held_tx.try_send(ActorNotice(IdleReport{})) == runtime::SendStatus::Ok);
        const asio::any_io_executor storage = storage_context.executor();
        auto task = runtime::spawn(storage, run_dispatcher<Client>(storage, settings, std::move(request_rx),
                                                                   held_tx, std::move(unread_rx), 7));
        std::optional<DispatcherHandle<Client>> d(std::in_place, std::move(request_tx), std::move(task));
        auto put = [&] { return send_request<Client>(*d, "t", request::Insert<Client>{client_sample(1, 1)}); };
        auto tags = [&]() -> asio::awaitable<std::vector<std::string>> {
            auto listed = reply_as<response::Tags>(co_await send_request<Client>(*d, "", request::ListTags{}));
            co_return listed ? listed->tags : std::vector<std::string>{"(no answer)"};
        };
        const std::vector<std::string> only_t(1, "t");

        EXPECT_EQ(outcome_text<Client>(co_await put()), "DispatcherClosed");  // dropped, not hung
        EXPECT_EQ(co_await tags(), only_t);                                   // the dispatcher was not told
        EXPECT_EQ(outcome_text<Client>(co_await put()), "NotFound");
        EXPECT_TRUE((co_await tags()).empty());

        CO_ASSERT_TRUE(held_rx.try_receive().has_value());  // room for the next notice
        EXPECT_EQ(outcome_text<Client>(co_await put()), "DispatcherClosed");
        auto notice = held_rx.try_receive();
        CO_ASSERT_TRUE(notice.has_value());
        const auto* failed = std::get_if<ActorFailed>(&*notice);
        CO_ASSERT_TRUE(failed != nullptr);
        EXPECT_EQ(failed->tag, "t");
        EXPECT_EQ(failed->epoch, 2u);  // a new actor, not the failed one
        d.reset();
    });
    storage_context.stop();
    const auto dropped = log.lines_with("Failure notice dropped: notice channel full");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find(R"("level":"ERROR")"), std::string::npos) << dropped[0];
    EXPECT_EQ(field_of(dropped[0], "epoch"), 1u);
}

}  // namespace
}  // namespace corvantis::storage
