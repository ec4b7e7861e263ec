// The two pieces of the episode questions that keep their memory and time bounded by the answer:
// the merge that sorts and cuts every episode of a call while the tags are read, and the index of a
// reference tag's episodes that tests and sums the overlaps of one candidate episode without
// comparing it with every reference episode.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "service/fleet_results.hpp"
#include "service/fleet_walk.hpp"
#include "storage/tasks/messages.hpp"
#include "util/saturating.hpp"

namespace corvantis::service {

// Sums of many nanosecond spans: each fits in 64 bits, their sum may not.
__extension__ typedef __int128 WideSum;

using util::saturating_add;
using util::saturating_sub;

// One episode of a call, where it came from, and its ordering keys.
struct MergedEpisode {
    storage::Episode episode;
    EpisodeKeys keys;
    std::uint64_t merge_index = 0;  // position in walk order, client tags first
    std::uint32_t tag_rank = 0;     // byte order of the tag text among the call's tags
    std::uint32_t slot = 0;         // the tag among the call's tags
};

// The order of one tag's episodes: end_sequence, then walk order.
struct BySequence {
    bool operator()(const MergedEpisode& a, const MergedEpisode& b) const noexcept {
        if (a.keys.end_sequence != b.keys.end_sequence) return a.keys.end_sequence < b.keys.end_sequence;
        return a.merge_index < b.merge_index;
    }
};

// The order across tags: end_timestamp (signed), tag, end_sequence, then walk order.
struct ByTime {
    bool operator()(const MergedEpisode& a, const MergedEpisode& b) const noexcept {
        if (a.keys.end_timestamp != b.keys.end_timestamp) return a.keys.end_timestamp < b.keys.end_timestamp;
        if (a.tag_rank != b.tag_rank) return a.tag_rank < b.tag_rank;
        if (a.keys.end_sequence != b.keys.end_sequence) return a.keys.end_sequence < b.keys.end_sequence;
        return a.merge_index < b.merge_index;
    }
};

// The order and the cut of every episode of a call (sort_episodes, then the first or the last
// `limit`), done as the episodes arrive in walk order. Which order applies is known only at the end
// (one tag of one type, or several), so both selections are kept until a second tag shows up.
class EpisodeMerge {
  public:
    EpisodeMerge(std::uint64_t limit, bool keep_last) : one_tag_(limit, keep_last), several_(limit, keep_last) {}

    // `entry.merge_index` must grow with every call.
    void add(const MergedEpisode& entry, bool server);

    // Whether the cut dropped episodes.
    bool cut() const noexcept { return several_.cut(); }
    // The kept episodes in their final order.
    std::vector<MergedEpisode> taken() &&;

  private:
    fleet_walk::BoundedSelection<MergedEpisode, BySequence> one_tag_;
    fleet_walk::BoundedSelection<MergedEpisode, ByTime> several_;
    std::optional<std::pair<std::uint32_t, bool>> first_;
    bool one_tag_only_ = true;
};

// A reference tag's episodes as sender-time intervals (start, end), with a skew.
class ReferenceIntervals {
  public:
    ReferenceIntervals(const std::vector<storage::Episode>& episodes, std::int64_t skew);

    // Whether [s, e] comes within the skew of some reference interval (rs, re): s <= re + skew and
    // e >= rs - skew, the sums saturating.
    bool matches(std::int64_t s, std::int64_t e) const;

    // The sum over every reference interval of max(0, min(e, re) - max(s, rs)).
    WideSum overlap(std::int64_t s, std::int64_t e) const;

  private:
    WideSum covered_before(std::int64_t x) const;

    std::vector<std::pair<std::int64_t, std::int64_t>> reach_;  // (rs - skew, re + skew), by the first
    std::vector<std::int64_t> reach_max_;                       // running maximum of the second
    std::vector<std::int64_t> starts_;                          // of the intervals with a length
    std::vector<std::int64_t> ends_;
    std::vector<WideSum> start_sums_;  // prefix sums of starts_
    std::vector<WideSum> end_sums_;
};

}  // namespace corvantis::service
