// The computed queries answered through a dispatcher and a tag actor: each request gets its own kind
// of reply, counts and metadata as the actor builds them, and the series walk the actor's run id.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace corvantis::storage {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Inserts n samples into a tag through the dispatcher, one at a time and each awaited. The
// time-range test below expects timestamps 500 to 520 to hold sequences 50 to 52, so sample i
// carries timestamp i * 10 and sequence i.
asio::awaitable<void> fill(const DispatcherHandle<Client>& d, std::string tag, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        auto r = co_await send_request<Client>(
            d, tag, request::Insert<Client>{client_sample(static_cast<std::int64_t>(i) * 10, i + 1)});
        // Any reply other than Inserted counts as a failure, but filling continues.
        EXPECT_TRUE(reply_as<response::Inserted>(r).has_value());
    }
}

// Requests named first: g++ 12 mishandles temporaries with destructors in a co_await (docs/design.md).
template <class Reply>
asio::awaitable<std::optional<Reply>> ask(const DispatcherHandle<Client>& d, std::string tag,
                                          StorageRequest<Client> request) {
    // reply_as gives an empty optional when the reply is of another kind, so callers check
    // has_value before reading payload.
    co_return reply_as<Reply>(co_await send_request<Client>(d, std::move(tag), std::move(request)));
}

TEST(ComputeActor, ComputedQueriesGetTheirRepliesWithCountsAndMetadata) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto d = spawn_dispatcher<Client>(base_executor(ex), small_settings());
        // Two tags are filled: "many" with 100 samples and "one" with a single sample. Each
        // request below names the tag it queries.
        co_await fill(d, "many", 100);
        co_await fill(d, "one", 1);

        StorageRequest<Client> range_request =
            request::TimeRange{500, 520, 10, Direction::Forward, std::nullopt};
        auto range = co_await ask<response::Ok<Client>>(d, "many", std::move(range_request));
        CO_ASSERT_TRUE(range.has_value());
        // The range holds timestamps 500, 510 and 520, so both bounds are inclusive. Three matches
        // are well under the limit of 10.
        EXPECT_EQ(sequences_of(range->payload), (std::vector<std::uint64_t>{50, 51, 52}));
        EXPECT_EQ(range->payload.count, 3u);
        // payload.count counts the matches, while metadata.count counts every record the tag
        // holds.
        EXPECT_EQ(range->payload.metadata.count, 100u);

        StorageRequest<Client> one_request =
            request::FindChanges{"lost", 0, std::nullopt, std::nullopt, 10, Direction::Forward};
        auto none = co_await ask<response::Changes<Client>>(d, "one", std::move(one_request));
        CO_ASSERT_TRUE(none.has_value());
        // The single stored record has nothing before it to change from, so the reply has no
        // matches. It still reports the tag's one record in its metadata.
        EXPECT_TRUE(none->payload.matches.empty());
        EXPECT_EQ(none->payload.count, 0u);
        EXPECT_EQ(none->payload.metadata.count, 1u);

        StorageRequest<Client> changes_request =
            request::FindChanges{"lost", 1, std::nullopt, std::nullopt, 2, Direction::Backward};
        auto changes = co_await ask<response::Changes<Client>>(d, "many", std::move(changes_request));
        CO_ASSERT_TRUE(changes.has_value());
        EXPECT_EQ(changes->payload.count, 2u);
        // CO_ASSERT_TRUE ends the coroutine if the size is wrong, so matches[1] below is read only
        // when two matches exist.
        CO_ASSERT_TRUE(changes->payload.matches.size() == 2u);
        // With a backward search and a limit of 2, the expectation puts sequence 99, the newest
        // record, second in matches.
        EXPECT_EQ(changes->payload.matches[1].record.sequence, 99u);

        StorageRequest<Client> aggregate_request =
            request::WindowAggregate{60, std::nullopt, std::nullopt, std::string("rtt_avg_ns")};
        auto aggregate = co_await ask<response::WindowAggregate>(d, "many", std::move(aggregate_request));
        CO_ASSERT_TRUE(aggregate.has_value());
        EXPECT_EQ(aggregate->payload.samples, 60u);
        // The window spans 60 samples and the 59 intervals between consecutive ones.
        EXPECT_EQ(aggregate->payload.intervals, 59u);
        EXPECT_EQ(aggregate->payload.gauge_max, 1100u);

        StorageRequest<Client> episodes_request = request::FindEpisodes{
            episode_spec::Counter{"lost", 1, 0}, std::nullopt, std::nullopt, std::nullopt};
        auto episodes = co_await ask<response::Episodes>(d, "many", std::move(episodes_request));
        CO_ASSERT_TRUE(episodes.has_value());
        EXPECT_EQ(episodes->payload.episodes.size(), 1u);

        StorageRequest<Client> spans_request =
            request::FindBucketPatterns{"lost", MetricKind::Counter, 1, 0, std::nullopt, std::nullopt};
        auto spans = co_await ask<response::BucketPatterns>(d, "many", std::move(spans_request));
        CO_ASSERT_TRUE(spans.has_value());
        EXPECT_EQ(spans->payload.spans.size(), 1u);
    });
}

TEST(ComputeActor, SeriesRepliesCarryTheActorsRunWhateverTheRequestNamed) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto d = spawn_dispatcher<Client>(base_executor(ex), small_settings());
        co_await fill(d, "t", 10);
        const std::vector<SeriesField> fields = {{MetricKind::Counter, "sent"}};
        StorageRequest<Client> first_request =
            request::SeriesWalk{series_mode::Follow{3, 100, 12345}, fields};
        auto first = co_await ask<response::Series>(d, "t", std::move(first_request));
        CO_ASSERT_TRUE(first.has_value());
        const std::uint64_t run = first->payload.run;
        EXPECT_TRUE(first->payload.reset || run == 12345);
        // The answer's cursor and run continue without a gap.
        StorageRequest<Client> again_request = request::SeriesWalk{series_mode::Follow{7, 100, run}, fields};
        auto again = co_await ask<response::Series>(d, "t", std::move(again_request));
        CO_ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->payload.run, run);
        EXPECT_FALSE(again->payload.gap || again->payload.reset);
        EXPECT_EQ(again->payload.sequence, (std::vector<std::uint64_t>{8, 9}));
        // columns holds one vector per requested field, with one optional value per returned
        // sequence.
        EXPECT_EQ(again->payload.columns, (std::vector<std::vector<std::optional<std::uint64_t>>>{{10, 10}}));
    });
}

}  // namespace
}  // namespace corvantis::storage
