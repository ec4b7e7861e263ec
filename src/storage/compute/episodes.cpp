// Episode detection; see episodes.hpp.
#include "storage/compute/episodes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "storage/ring/range_readers.hpp"
#include "storage/codec/field_columns.hpp"

namespace corvantis::storage {

void EpisodeDetector::emit() {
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

// Calls run(lo, hi) for runs of consecutive interval sequences [lo, hi) of the window, oldest first;
// an interval's sequence s is its newer record and s - 1, always held, its predecessor. Runs of a
// time window may still hold records outside it: `bounded` is then true and each record's own
// timestamp decides.
template <models::StatsRecord T, typename Run>
void for_each_interval_run(const ColumnarBuffer<T>& ring, std::optional<std::uint64_t> samples,
                           const TimeWindow& window, Run&& run) {
    if (ring.len() == 0) return;
    if (samples) {
        const std::uint64_t n = *samples < ring.len() ? *samples : ring.len();
        const std::uint64_t next = ring.next_seq();
        if (n >= 2) run(next - n + 1, next);
        return;
    }
    const std::uint64_t oldest = ring.oldest_seq();
    WindowSeqIter walk = window_sequences(ring, window, false);
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    while (const auto s = walk.next()) {
        if (*s == oldest) continue;
        if (*s != hi) {
            if (lo < hi) run(lo, hi);
            lo = *s;
        }
        hi = *s + 1;
    }
    if (lo < hi) run(lo, hi);
}

// The column values of one interval: its newer record's and its predecessor's, for the N columns a
// walk reads, and the newer record's timestamp.
template <std::size_t N>
struct IntervalValues {
    std::array<std::uint64_t, N> now{};
    std::array<std::uint64_t, N> before{};
    std::int64_t timestamp = 0;
};

// Calls visit(s, values) for every interval of the window, oldest first, reading `columns` of each
// interval's two records. The walk goes block by block: each block's columns are decoded once and
// read in place row after row, and only the first row of a block takes its predecessor from the
// block before. Records outside a bounded window are skipped, as the intervals they close are not
// in the window.
template <models::StatsRecord T, std::size_t N, typename Visit>
void for_each_interval(const ColumnarBuffer<T>& ring, std::optional<std::uint64_t> samples,
                       std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                       const std::array<std::size_t, N>& columns, Visit&& visit) {
    BlockCursor<T> cursor(ring);
    const TimeWindow window = TimeWindow::of(from, to);
    const bool bounded = !samples && window.bounded();
    IntervalValues<N> values;
    for_each_interval_run(ring, samples, window, [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t s = lo; s < hi;) {
            const std::uint64_t first_row = cursor.seek(s);
            const std::uint64_t block_first = s - first_row;
            const std::uint64_t end_row = std::min(hi, cursor.block_end()) - block_first;
            std::uint64_t row = first_row;
            if (row == 0) {
                // Read before the held block's columns are taken: it may decode the block before.
                for (std::size_t i = 0; i < N; ++i) values.before[i] = cursor.value_before(columns[i], s);
            }
            std::array<const std::uint64_t*, N> column{};
            for (std::size_t i = 0; i < N; ++i) column[i] = cursor.column(columns[i], row == 0 ? 0 : row - 1);
            const std::uint64_t* timestamps = cursor.column(timestamp_column, row);
            if (row == 0) {
                values.timestamp = std::bit_cast<std::int64_t>(timestamps[0]);
                if (!bounded || window.contains(values.timestamp)) {
                    for (std::size_t i = 0; i < N; ++i) values.now[i] = column[i][0];
                    visit(block_first, values);
                }
                ++row;
            }
            for (; row < end_row; ++row) {
                values.timestamp = std::bit_cast<std::int64_t>(timestamps[row]);
                if (bounded && !window.contains(values.timestamp)) continue;
                for (std::size_t i = 0; i < N; ++i) {
                    values.now[i] = column[i][row];
                    values.before[i] = column[i][row - 1];
                }
                visit(block_first + row, values);
            }
            s = block_first + end_row;
        }
    });
}

template <models::StatsRecord T>
std::vector<Episode> walk_sessions(const ColumnarBuffer<T>& ring, std::optional<std::uint64_t> samples,
                                   std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
    std::vector<Episode> out;
    // The event is read of the newer record only; its predecessor's event goes unused.
    const std::array<std::size_t, 2> columns{uptime_column, event_column};
    for_each_interval(ring, samples, from, to, columns, [&](std::uint64_t s, const IntervalValues<2>& v) {
        const std::uint64_t uptime = v.now[0];
        const std::uint64_t previous = v.before[0];
        const auto event = models::detail::event_from_column(v.now[1]);
        if (uptime <= previous) {
            out.emplace_back(episode::Restart{s, v.timestamp, previous, uptime, event});
        } else if (event == models::EventKind::Final) {
            out.emplace_back(episode::Final{s, v.timestamp, uptime});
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
    // An unknown field reads no value (every interval a miss); the uptime stands in as its column.
    const std::array<std::size_t, 2> columns{uptime_column, column.value_or(uptime_column)};
    for_each_interval(ring, samples, from, to, columns, [&](std::uint64_t s, const IntervalValues<2>& v) {
        if (v.now[0] <= v.before[0]) {
            detector.restart();
            return;
        }
        std::optional<std::uint64_t> delta;
        if (column) delta = saturating_delta(v.now[1], v.before[1]);
        detector.step(s, v.timestamp, delta);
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
    const std::array<std::size_t, 2> columns{uptime_column, gauge ? gauge->column : uptime_column};
    for_each_interval(ring, samples, from, to, columns, [&](std::uint64_t s, const IntervalValues<2>& v) {
        if (v.now[0] <= v.before[0]) {
            detector.restart();
            return;
        }
        std::optional<std::uint64_t> value;
        if (gauge) value = gauge->value(v.now[1]);
        detector.step(s, v.timestamp, value);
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
