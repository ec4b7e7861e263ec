// The episode merge and the reference interval index; see episode_merge.hpp.
#include "service/episode_merge.hpp"

#include <algorithm>

namespace corvantis::service {
namespace {

std::vector<WideSum> prefix_sums(const std::vector<std::int64_t>& values) {
    std::vector<WideSum> sums(values.size() + 1, 0);
    for (std::size_t i = 0; i < values.size(); ++i) sums[i + 1] = sums[i] + values[i];
    return sums;
}

std::size_t count_at_most(const std::vector<std::int64_t>& sorted, std::int64_t x) {
    return static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
}

}  // namespace

void EpisodeMerge::add(const MergedEpisode& entry, bool server) {
    const std::pair<std::uint32_t, bool> source{entry.tag_rank, server};
    if (!first_) {
        first_ = source;
    } else if (one_tag_only_ && source != *first_) {
        one_tag_only_ = false;
        one_tag_.clear();
    }
    if (one_tag_only_) one_tag_.offer(entry);
    several_.offer(entry);
}

std::vector<MergedEpisode> EpisodeMerge::taken() && {
    if (one_tag_only_) return std::move(one_tag_).taken();
    return std::move(several_).taken();
}

ReferenceIntervals::ReferenceIntervals(const std::vector<storage::Episode>& episodes, std::int64_t skew) {
    for (const auto& episode : episodes) {
        const EpisodeKeys keys = episode_keys(episode);
        reach_.emplace_back(saturating_sub(keys.start_timestamp, skew), saturating_add(keys.end_timestamp, skew));
        // Only an interval with a length can overlap anything.
        if (keys.start_timestamp < keys.end_timestamp) {
            starts_.push_back(keys.start_timestamp);
            ends_.push_back(keys.end_timestamp);
        }
    }
    std::sort(reach_.begin(), reach_.end());
    std::int64_t highest = INT64_MIN;
    for (const auto& reach : reach_) {
        highest = std::max(highest, reach.second);
        reach_max_.push_back(highest);
    }
    std::sort(starts_.begin(), starts_.end());
    std::sort(ends_.begin(), ends_.end());
    start_sums_ = prefix_sums(starts_);
    end_sums_ = prefix_sums(ends_);
}

bool ReferenceIntervals::matches(std::int64_t s, std::int64_t e) const {
    // Among the intervals whose dilated start is at most e, the largest dilated end decides.
    const auto reached = std::upper_bound(reach_.begin(), reach_.end(), e,
                                          [](std::int64_t v, const auto& r) { return v < r.first; });
    const auto count = static_cast<std::size_t>(reached - reach_.begin());
    return count > 0 && reach_max_[count - 1] >= s;
}

WideSum ReferenceIntervals::overlap(std::int64_t s, std::int64_t e) const {
    // The integral over [s, e] of the number of intervals covering each instant.
    if (e <= s) return 0;
    return covered_before(e) - covered_before(s);
}

// For each interval, how much of it lies at or before x, summed: started intervals contribute
// x - rs, ended ones give back x - re.
WideSum ReferenceIntervals::covered_before(std::int64_t x) const {
    const std::size_t started = count_at_most(starts_, x);
    const std::size_t ended = count_at_most(ends_, x);
    const WideSum wide_x = x;
    return (static_cast<WideSum>(started) * wide_x - start_sums_[started]) -
           (static_cast<WideSum>(ended) * wide_x - end_sums_[ended]);
}

}  // namespace corvantis::service
