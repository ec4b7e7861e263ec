// Episode detection over one tag's ring: runs of intervals in which a counter's delta or a client
// gauge reaches a threshold, collapsed into episodes (matches separated by at most `gap` misses join,
// a restart always ends a run), and the session boundaries: one Restart per restart interval and one
// Final per final report whose interval is not a restart. Every episode of the window comes back, in
// ascending sequence order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/compute/vocabulary.hpp"

namespace corvantis::storage {

// The state of one counter or gauge walk. Feed it the intervals in window order with step(), then
// close() once; episodes() holds the result.
class EpisodeDetector {
  public:
    EpisodeDetector(MetricKind kind, std::uint64_t threshold, std::uint64_t gap) noexcept
        : kind_(kind), threshold_(threshold), gap_(gap) {}

    // A restart interval: ends any open episode; neither a match nor a miss.
    void restart() {
        close();
        misses_ = 0;
    }
    // An interval with the value the walk tests (a counter's delta or a gauge's value); nothing when
    // the value cannot be read, which counts as a miss. Inline: a whole-ring walk takes one step per
    // record, and most are misses far from any open episode.
    void step(std::uint64_t sequence, std::int64_t timestamp, std::optional<std::uint64_t> value) {
        if (value && *value >= threshold_) {
            match(sequence, timestamp, *value);
        } else {
            miss();
        }
    }
    // Emits the open episode, if any.
    void close() {
        if (open_) emit();
    }

    [[nodiscard]] std::vector<Episode>& episodes() noexcept { return episodes_; }

  private:
    struct Open {
        std::uint64_t start_sequence = 0;
        std::uint64_t end_sequence = 0;
        std::int64_t start_timestamp = 0;
        std::int64_t end_timestamp = 0;
        std::uint64_t intervals = 0;
        std::uint64_t sum = 0;
        std::uint64_t peak = 0;
    };

    void miss() {
        // Saturates rather than wraps, so that a walk of 2^64 misses cannot reopen the gap.
        if (misses_ != UINT64_MAX) ++misses_;
        if (misses_ > gap_) close();
    }
    void match(std::uint64_t sequence, std::int64_t timestamp, std::uint64_t value) {
        if (open_ && misses_ <= gap_) {
            open_->end_sequence = sequence;
            open_->end_timestamp = timestamp;
            ++open_->intervals;
            open_->sum += value;  // wraps modulo 2^64
            if (value > open_->peak) open_->peak = value;
        } else {
            close();
            open_ = Open{sequence, sequence, timestamp, timestamp, 1, value, value};
        }
        misses_ = 0;
    }
    // Appends the open episode and clears it.
    void emit();

    MetricKind kind_;
    std::uint64_t threshold_;
    std::uint64_t gap_;
    std::optional<Open> open_;
    std::uint64_t misses_ = 0;
    std::vector<Episode> episodes_;
};

// With `samples` present the newest `samples` records are the window and their consecutive pairs the
// intervals; otherwise every record inside [from, to] that still has its stored predecessor forms an
// interval with it, also when the predecessor lies outside the window.
template <models::StatsRecord T>
std::vector<Episode> find_episodes(const ColumnarBuffer<T>& ring, const EpisodeSpec& walk,
                                   std::optional<std::uint64_t> samples, std::optional<std::int64_t> from,
                                   std::optional<std::int64_t> to);

extern template std::vector<Episode> find_episodes<models::ClientStats>(
    const ColumnarBuffer<models::ClientStats>&, const EpisodeSpec&, std::optional<std::uint64_t>,
    std::optional<std::int64_t>, std::optional<std::int64_t>);
extern template std::vector<Episode> find_episodes<models::ServerStats>(
    const ColumnarBuffer<models::ServerStats>&, const EpisodeSpec&, std::optional<std::uint64_t>,
    std::optional<std::int64_t>, std::optional<std::int64_t>);

}  // namespace corvantis::storage
