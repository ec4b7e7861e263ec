// The bounded episode merge and the reference interval index against their plain definitions: the
// merge must keep exactly what sorting every episode and cutting the list keeps, and the index must
// give the matches and overlap sums of comparing every pair, also at the ends of the time range.
#include <gtest/gtest.h>

#include <random>

#include "service/episode_merge.hpp"

namespace corvantis::service {
namespace {

using fleet_walk::KeptTags;

struct Walked {
    std::uint32_t slot;
    storage::Episode episode;
};

// What sort_episodes followed by the cut of `limit` (first or last) keeps, as positions in walk
// order. The peak takes no part in either order, so it carries the position through the sort.
std::vector<std::uint64_t> reference_selection(const KeptTags& kept, const std::vector<Walked>& walked,
                                               std::uint64_t limit, bool keep_last) {
    std::vector<EpisodeEntry> sorted;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        EpisodeEntry entry{kept.tag(walked[i].slot), kept.type(walked[i].slot), walked[i].episode,
                           episode_keys(walked[i].episode)};
        entry.keys.peak = i;
        sorted.push_back(std::move(entry));
    }
    sort_episodes(sorted);
    const std::size_t n = sorted.size();
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, n));
    const std::size_t first = keep_last ? n - keep : 0;
    std::vector<std::uint64_t> positions;
    for (std::size_t i = first; i < first + keep; ++i) positions.push_back(sorted[i].keys.peak);
    return positions;
}

TEST(EpisodeMerge, KeepsWhatSortingEverythingKeeps) {
    std::mt19937_64 random(12345);
    const std::vector<std::string> names = {"b", "a", "a-", "B"};
    for (int round = 0; round < 400; ++round) {
        KeptTags kept;
        const std::size_t client_tags = random() % 3;
        const std::size_t server_tags = random() % 3;
        for (std::size_t i = 0; i < client_tags; ++i) kept.client.push_back(names[(round + i) % names.size()]);
        for (std::size_t i = 0; i < server_tags; ++i) kept.server.push_back(names[(round + 2 * i) % names.size()]);
        if (kept.size() == 0) continue;
        const auto ranks = kept.ranks();

        std::vector<Walked> walked;
        const std::size_t count = random() % 40;
        for (std::size_t i = 0; i < count; ++i) {
            const auto slot = static_cast<std::uint32_t>(random() % kept.size());
            // Few distinct keys, so that ties between tags and within a tag are common.
            const auto sequence = random() % 6;
            const auto timestamp = static_cast<std::int64_t>(random() % 5) - 2;
            walked.push_back({slot, storage::episode::Final{sequence, timestamp, 0}});
        }
        // A walk reads the tags in slot order.
        std::stable_sort(walked.begin(), walked.end(), [](const Walked& a, const Walked& b) { return a.slot < b.slot; });

        for (const bool keep_last : {false, true}) {
            const std::uint64_t limit = 1 + random() % 12;
            EpisodeMerge merge(limit, keep_last);
            for (std::size_t i = 0; i < walked.size(); ++i) {
                const auto slot = walked[i].slot;
                merge.add(MergedEpisode{walked[i].episode, episode_keys(walked[i].episode), i, ranks[slot], slot},
                          slot >= kept.client.size());
            }
            EXPECT_EQ(merge.cut(), walked.size() > limit);
            std::vector<std::uint64_t> got;
            for (const auto& merged : std::move(merge).taken()) got.push_back(merged.merge_index);
            EXPECT_EQ(got, reference_selection(kept, walked, limit, keep_last))
                << "round " << round << " limit " << limit << " keep_last " << keep_last;
        }
    }
}

// The plain definition: every pair compared, sums in wide arithmetic.
struct Naive {
    bool matched = false;
    WideSum overlap = 0;
};
Naive naive_match(const std::vector<std::pair<std::int64_t, std::int64_t>>& reference, std::int64_t skew,
                  std::int64_t s, std::int64_t e) {
    Naive result;
    for (const auto& [rs, re] : reference) {
        const WideSum high = WideSum(re) + skew;
        const WideSum low = WideSum(rs) - skew;
        // Saturation does not change these comparisons: s and e are within 64 bits.
        if (WideSum(s) <= high && WideSum(e) >= low) {
            result.matched = true;
            const WideSum overlap = WideSum(std::min(e, re)) - WideSum(std::max(s, rs));
            if (overlap > 0) result.overlap += overlap;
        }
    }
    return result;
}

std::vector<storage::Episode> as_episodes(const std::vector<std::pair<std::int64_t, std::int64_t>>& intervals) {
    std::vector<storage::Episode> episodes;
    for (const auto& [s, e] : intervals) episodes.push_back(storage::episode::Gauge{0, 0, s, e, 1, 0});
    return episodes;
}

TEST(ReferenceIntervals, MatchesAndOverlapsLikeEveryPair) {
    std::mt19937_64 random(777);
    constexpr std::int64_t kSkews[] = {0, 2000000000, 3600000000000};
    const std::int64_t ends[] = {INT64_MIN, INT64_MIN + 1, -5, 0, 5, INT64_MAX - 1, INT64_MAX};
    const auto pick = [&]() -> std::int64_t {
        switch (random() % 4) {
            case 0:
                return ends[random() % std::size(ends)];
            case 1:
                return static_cast<std::int64_t>(random());  // anywhere
            default:
                return static_cast<std::int64_t>(random() % 40) * 1000000000 - 20000000000;  // close together
        }
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::pair<std::int64_t, std::int64_t>> reference;
        const std::size_t count = 1 + random() % 8;
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t a = pick();
            const std::int64_t b = pick();
            // Mostly ordered intervals; a sender clock that stepped back gives reversed ones.
            reference.emplace_back(random() % 5 == 0 ? std::max(a, b) : std::min(a, b),
                                   random() % 5 == 0 ? std::min(a, b) : std::max(a, b));
        }
        const std::int64_t skew = kSkews[random() % std::size(kSkews)];
        const ReferenceIntervals index(as_episodes(reference), skew);
        for (int probe = 0; probe < 30; ++probe) {
            std::int64_t s = pick();
            std::int64_t e = pick();
            if (random() % 4 != 0 && s > e) std::swap(s, e);
            const Naive expected = naive_match(reference, skew, s, e);
            EXPECT_EQ(index.matches(s, e), expected.matched) << "round " << round << " s " << s << " e " << e;
            // Pairs that do not match never overlap, so the index may sum over every interval.
            EXPECT_TRUE(index.overlap(s, e) == expected.overlap) << "round " << round << " s " << s << " e " << e;
        }
    }
}

TEST(ReferenceIntervals, TouchingAndNestedIntervals) {
    // Zero skew: an episode ending exactly where a reference one starts matches with no overlap.
    const ReferenceIntervals touching(as_episodes({{100, 200}}), 0);
    EXPECT_TRUE(touching.matches(50, 100));
    EXPECT_TRUE(touching.overlap(50, 100) == 0);
    EXPECT_FALSE(touching.matches(50, 99));
    // Two reference intervals under one candidate add up; nested ones count twice.
    const ReferenceIntervals two(as_episodes({{0, 10}, {20, 30}, {22, 24}}), 0);
    EXPECT_TRUE(two.overlap(5, 25) == WideSum(5 + 5 + 2));
    // A skew reaches across a gap without adding overlap.
    const ReferenceIntervals skewed(as_episodes({{1000, 2000}}), 500);
    EXPECT_TRUE(skewed.matches(2400, 3000));
    EXPECT_TRUE(skewed.overlap(2400, 3000) == 0);
    EXPECT_FALSE(skewed.matches(2501, 3000));
    // The largest dilation at the bottom of the time range does not wrap.
    const ReferenceIntervals bottom(as_episodes({{INT64_MIN, INT64_MIN + 10}}), 3600000000000);
    EXPECT_TRUE(bottom.matches(INT64_MIN, INT64_MIN));
    EXPECT_FALSE(bottom.matches(INT64_MAX - 1, INT64_MAX));
}

}  // namespace
}  // namespace corvantis::service
