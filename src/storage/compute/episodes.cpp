// Episode detection; see episodes.hpp.
#include "storage/compute/episodes.hpp"

#include <type_traits>

#include "storage/ring/range_readers.hpp"
#include "storage/codec/field_columns.hpp"

namespace corvantis::storage {

void EpisodeDetector::restart() {
    close();
    misses_ = 0;
}

void EpisodeDetector::step(std::uint64_t sequence, std::int64_t timestamp,
                           std::optional<std::uint64_t> value) {
    if (value && *value >= threshold_) {
        match(sequence, timestamp, *value);
    } else {
        miss();
    }
}

void EpisodeDetector::miss() {
    // Saturates rather than wraps, so that a walk of 2^64 misses cannot reopen the gap.
    if (misses_ != UINT64_MAX) ++misses_;
    if (misses_ > gap_) close();
}

void EpisodeDetector::match(std::uint64_t sequence, std::int64_t timestamp, std::uint64_t value) {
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

void EpisodeDetector::close() {
    if (!open_) return;
    const Open& o = *open_;
    if (kind_ == MetricKind::Counter) {
        episodes_.emplace_back(episode::Counter{o.start_sequence, o.end_sequence, o.start_timestamp,
                                                o.end_timestamp, o.intervals, o.sum, o.peak});
    } else {
        episodes_.emplace_back(episode::Gauge{o.start_sequence, o.end_sequence, o.start_timestamp,
                                              o.end_timestamp, o.intervals, o.peak});
    }
    open_.reset();
}

namespace {

// Calls visit(s) for every interval of the window, oldest first; s is the interval's newer record and
// s - 1, always held, its predecessor.
template <models::StatsRecord T, typename Visit>
void for_each_interval(const ColumnarBuffer<T>& ring, BlockCursor<T>& cursor,
                       std::optional<std::uint64_t> samples, std::optional<std::int64_t> from,
                       std::optional<std::int64_t> to, Visit&& visit) {
    if (ring.len() == 0) return;
    if (samples) {
        const std::uint64_t n = *samples < ring.len() ? *samples : ring.len();
        const std::uint64_t next = ring.next_seq();
        if (n < 2) return;
        for (std::uint64_t s = next - n + 1; s < next; ++s) visit(s);
        return;
    }
    const TimeWindow window = TimeWindow::of(from, to);
    const bool bounded = window.bounded();
    const std::uint64_t oldest = ring.oldest_seq();
    WindowSeqIter walk = window_sequences(ring, window, false);
    while (const auto s = walk.next()) {
        if (*s == oldest) continue;
        if (bounded && !window.contains(cursor.timestamp_at(*s))) continue;
        visit(*s);
    }
}

template <models::StatsRecord T>
bool is_restart(BlockCursor<T>& cursor, std::uint64_t s) {
    return cursor.value(uptime_column, s) <= cursor.value_before(uptime_column, s);
}

template <models::StatsRecord T>
std::vector<Episode> walk_sessions(const ColumnarBuffer<T>& ring, std::optional<std::uint64_t> samples,
                                   std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
    std::vector<Episode> out;
    BlockCursor<T> cursor(ring);
    for_each_interval(ring, cursor, samples, from, to, [&](std::uint64_t s) {
        const std::uint64_t uptime = cursor.value(uptime_column, s);
        const std::uint64_t previous = cursor.value_before(uptime_column, s);
        const auto event = models::detail::event_from_column(cursor.value(event_column, s));
        if (uptime <= previous) {
            out.emplace_back(episode::Restart{s, cursor.timestamp_at(s), previous, uptime, event});
        } else if (event == models::EventKind::Final) {
            out.emplace_back(episode::Final{s, cursor.timestamp_at(s), uptime});
        }
    });
    return out;
}

template <models::StatsRecord T>
std::vector<Episode> walk_counter(const ColumnarBuffer<T>& ring, const episode_spec::Counter& walk,
                                  std::optional<std::uint64_t> samples, std::optional<std::int64_t> from,
                                  std::optional<std::int64_t> to) {
    EpisodeDetector detector(MetricKind::Counter, walk.min_delta, walk.gap);
    const std::optional<std::size_t> column = counter_column<T>(walk.field);
    BlockCursor<T> cursor(ring);
    for_each_interval(ring, cursor, samples, from, to, [&](std::uint64_t s) {
        if (is_restart(cursor, s)) {
            detector.restart();
            return;
        }
        std::optional<std::uint64_t> delta;
        if (column) delta = saturating_delta(cursor.value(*column, s), cursor.value_before(*column, s));
        detector.step(s, cursor.timestamp_at(s), delta);
    });
    detector.close();
    return std::move(detector.episodes());
}

template <models::StatsRecord T>
std::vector<Episode> walk_gauge(const ColumnarBuffer<T>& ring, const episode_spec::Gauge& walk,
                                std::optional<std::uint64_t> samples, std::optional<std::int64_t> from,
                                std::optional<std::int64_t> to) {
    EpisodeDetector detector(MetricKind::Gauge, walk.min_value, walk.gap);
    const std::optional<GaugeColumn> gauge = gauge_column<T>(walk.field);
    BlockCursor<T> cursor(ring);
    for_each_interval(ring, cursor, samples, from, to, [&](std::uint64_t s) {
        if (is_restart(cursor, s)) {
            detector.restart();
            return;
        }
        std::optional<std::uint64_t> value;
        if (gauge) value = gauge->value(cursor.value(gauge->column, s));
        detector.step(s, cursor.timestamp_at(s), value);
    });
    detector.close();
    return std::move(detector.episodes());
}

}  // namespace

template <models::StatsRecord T>
std::vector<Episode> find_episodes(const ColumnarBuffer<T>& ring, const EpisodeSpec& walk,
                                   std::optional<std::uint64_t> samples, std::optional<std::int64_t> from,
                                   std::optional<std::int64_t> to) {
    return std::visit(
        [&](const auto& spec) {
            using Spec = std::decay_t<decltype(spec)>;
            if constexpr (std::is_same_v<Spec, episode_spec::Counter>) {
                return walk_counter(ring, spec, samples, from, to);
            } else if constexpr (std::is_same_v<Spec, episode_spec::Gauge>) {
                return walk_gauge(ring, spec, samples, from, to);
            } else {
                return walk_sessions(ring, samples, from, to);
            }
        },
        walk);
}

template std::vector<Episode> find_episodes<models::ClientStats>(const ColumnarBuffer<models::ClientStats>&,
                                                                 const EpisodeSpec&,
                                                                 std::optional<std::uint64_t>,
                                                                 std::optional<std::int64_t>,
                                                                 std::optional<std::int64_t>);
template std::vector<Episode> find_episodes<models::ServerStats>(const ColumnarBuffer<models::ServerStats>&,
                                                                 const EpisodeSpec&,
                                                                 std::optional<std::uint64_t>,
                                                                 std::optional<std::int64_t>,
                                                                 std::optional<std::int64_t>);

}  // namespace corvantis::storage
