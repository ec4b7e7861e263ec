// Fixtures for the computation tests: rings filled with awkward records (restarts, equal uptimes,
// counters that fall or wrap, sender clocks that step back, final reports), and plain reference
// versions of every computation that work on the list of held records, one whole record at a time,
// with the literal lookups (counter_value, gauge_value, record_to_json). The computations read the
// ring column by column through the block index; the tests compare both on many ring shapes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "models/counters.hpp"
#include "models/record_json.hpp"
#include "models/records.hpp"
#include "storage/ring/bucket_index.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/tasks/debug_text.hpp"
#include "storage/tasks/messages.hpp"

namespace compute_test {

using corvantis::models::ClientStats;
using corvantis::models::EventKind;
using corvantis::models::Record;
using corvantis::models::ServerStats;
using corvantis::storage::ColumnarBuffer;
using namespace corvantis::storage;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// Generated timestamps start at base_ns; second is one second in nanoseconds.
inline constexpr i64 base_ns = 1'767'225'600'000'000'000;
inline constexpr i64 second = 1'000'000'000;

// A seeded generator, so every fixture replays the same record stream.
class Rng {
  public:
    explicit Rng(u64 seed) : state_(seed) {}
    u64 next() {
        // The state advances by a fixed constant on each call, then is mixed by xor-shifts and
        // multiplies into the output.
        u64 z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // n must be nonzero; below(n) returns a value in [0, n).
    u64 below(u64 n) { return next() % n; }
    bool one_in(u64 n) { return below(n) == 0; }

  private:
    u64 state_;
};

// A stream of records of one sender with every awkward case now and then.
template <typename T>
class Awkward {
  public:
    explicit Awkward(u64 seed) : rng_(seed) {}

    T next() {
        // One step in eight moves the clock back by 0 to 2 seconds, where 0 repeats the timestamp;
        // otherwise it moves forward one second plus up to 999 ns.
        ts_ += rng_.one_in(8) ? -static_cast<i64>(rng_.below(3)) * second
                              : second + static_cast<i64>(rng_.below(1000));
        if (rng_.one_in(12)) {
            // The reset sets uptime to 0, 1000 or 2000, which is not always below the previous
            // uptime; pairs treat it as a restart only when uptime fails to grow.
            uptime_ = rng_.below(3) * 1000;  // restart
        } else if (!rng_.one_in(15)) {
            // One time in fifteen the uptime repeats, which the reference counts as a restart
            // because it uses <=.
            uptime_ += 1000;  // else: the same uptime again
        }
        T r{};
        r.timestamp = ts_;
        r.event = rng_.one_in(9) ? EventKind::Final : EventKind::Stats;
        r.uptime_ms = uptime_;
        constexpr auto& counters = corvantis::models::RecordTraits<T>::counters;
        // Each counter is reached through a member pointer and keeps its running value in
        // counters_[i], so a record type may have at most 16 counters.
        for (std::size_t i = 0; i < counters.size(); ++i) step_counter(r.*counters[i], i);
        constexpr auto& gauges = corvantis::models::RecordTraits<T>::gauges;
        // Gauges take a value among 0, 100, …, 500, so thresholds such as 300 or 400 split them.
        for (const auto g : gauges) r.*g = rng_.below(6) * 100;
        last_ = r;
        return r;
    }

  private:
    void step_counter(u64& value, std::size_t i) {
        u64& c = counters_[i];
        const u64 roll = rng_.below(20);
        if (roll == 0) {
            // Falls by up to 3; while the counter is still small, this wraps around below zero.
            c -= rng_.below(4);  // falls (wraps below zero near the start)
        } else if (roll == 1) {
            // Puts the counter within 2 of the maximum, so the next rise wraps it.
            c = std::numeric_limits<u64>::max() - rng_.below(3);  // near the top
        } else {
            // The usual case is a rise of 0 to 5.
            c += rng_.below(6);
        }
        value = c;
    }

    Rng rng_;
    i64 ts_ = base_ns;
    u64 uptime_ = 0;
    std::array<u64, 16> counters_{};
    T last_{};
};

// One ring shape.
struct Shape {
    // Capacity, index_span, bucket_records and block_records go to the ColumnarBuffer constructor
    // in this order; appends is how many generated records are pushed.
    u64 capacity;
    u64 index_span;
    u64 bucket_records;
    u64 block_records;
    u64 appends;
};

inline std::string describe(const Shape& s) {
    return "capacity " + std::to_string(s.capacity) + " index " + std::to_string(s.index_span) + " buckets " +
           std::to_string(s.bucket_records) + " block " + std::to_string(s.block_records) + " appends " +
           std::to_string(s.appends);
}

// Shapes covering an empty ring, a ring of one, rings that wrapped, blocks of one record, index off.
inline std::vector<Shape> shapes() {
    // The list includes an empty ring, a ring of one, a zero index_span, capacity 1, rings
    // appended past capacity, one-record blocks, zero bucket_records and blocks larger than the
    // ring.
    return {{5, 3, 4, 4, 0},     {5, 3, 4, 4, 1},        {5, 0, 4, 4, 10},    {1, 2, 1, 1, 6},
            {37, 8, 10, 7, 37},  {37, 8, 10, 7, 100},    {37, 0, 10, 7, 100}, {64, 16, 16, 16, 200},
            {100, 1, 3, 1, 250}, {50, 1000, 0, 64, 130}, {30, 5, 7, 256, 45}};
}

// A ring with its bucket index and the same records as a plain list of the held records.
template <typename T>
struct Fixture {
    std::unique_ptr<ColumnarBuffer<T>> ring;
    std::vector<Record<T>> held;

    // The fixed default seed keeps failures reproducible.
    explicit Fixture(const Shape& shape, u64 seed = 7) {
        ring = std::make_unique<ColumnarBuffer<T>>(shape.capacity, shape.index_span, shape.bucket_records,
                                                   shape.block_records);
        // The index is installed before any append, so every appended record passes through it.
        ring->install_bucket_index();
        Awkward<T> gen(seed);
        std::vector<Record<T>> all;
        // append_record returns the stored record with its sequence, which the reference later
        // compares against.
        for (u64 i = 0; i < shape.appends; ++i) all.push_back(ring->append_record(gen.next()));
        const u64 keep = std::min<u64>(shape.appends, shape.capacity);
        // Only the newest min(appends, capacity) records stay in held, matching a ring that evicts
        // its oldest records once full.
        held.assign(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
    }
    // Appends explicit records instead.
    Fixture(const Shape& shape, const std::vector<T>& records) {
        ring = std::make_unique<ColumnarBuffer<T>>(shape.capacity, shape.index_span, shape.bucket_records,
                                                   shape.block_records);
        ring->install_bucket_index();
        std::vector<Record<T>> all;
        for (const T& r : records) all.push_back(ring->append_record(r));
        const u64 keep = std::min<u64>(records.size(), shape.capacity);
        held.assign(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
    }
};

// A few time windows over a fixture's records: none, each side alone, a narrow middle one, one that
// selects nothing, one bound equal to a record's timestamp.
template <typename T>
std::vector<std::pair<std::optional<i64>, std::optional<i64>>> windows(const std::vector<Record<T>>& held) {
    // The second window ends 50 seconds before base_ns, where generated timestamps start, so it is
    // meant to select nothing.
    std::vector<std::pair<std::optional<i64>, std::optional<i64>>> out = {
        {std::nullopt, std::nullopt}, {base_ns - 100 * second, base_ns - 50 * second}};
    if (!held.empty()) {
        // Timestamps can step back, so records on either side of mid in held order may fall inside
        // these windows.
        const i64 mid = held[held.size() / 2].data.timestamp;
        out.push_back({mid, std::nullopt});
        out.push_back({std::nullopt, mid});
        out.push_back({mid - 3 * second, mid + 2 * second});
        out.push_back({mid, mid});
    }
    return out;
}

// Both bounds are inclusive, and a missing bound means unbounded on that side.
inline bool in_window(i64 ts, std::optional<i64> from, std::optional<i64> to) {
    return ts >= from.value_or(std::numeric_limits<i64>::min()) &&
           ts <= to.value_or(std::numeric_limits<i64>::max());
}

// ---- comparisons: the message types carry none, so tests compare diagnostic texts or fields ----

inline std::vector<std::string> texts(const std::vector<Episode>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(debug_text(e));
    return out;
}
inline std::vector<std::string> texts(const std::vector<BucketSpan>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(debug_text(e));
    return out;
}
template <typename T>
std::vector<std::pair<Record<T>, u64>> flat(const std::vector<ChangeMatch<T>>& v) {
    std::vector<std::pair<Record<T>, u64>> out;
    for (const auto& m : v) out.push_back({m.record, m.delta});
    return out;
}
// silence_secs is in the tuple, so callers must equalise it before comparing.
inline auto fields(const WindowAggregateResponse& r) {
    return std::make_tuple(r.samples, r.intervals, r.restarts, r.totals, r.earliest_timestamp,
                           r.latest_timestamp, r.newest_json, r.gauge_max, r.silence_secs);
}
inline auto fields(const SeriesWalkResponse& r) {
    return std::make_tuple(r.run, r.cursor, r.min_sequence, r.max_sequence, r.gap, r.truncated, r.reset,
                           r.sequence, r.timestamp, r.restart, r.columns, r.slots_read);
}

// ---- reference versions ----

template <typename T>
std::vector<std::size_t> order(std::size_t n, Direction d, std::size_t first = 0) {
    // Indices first..n-1, reversed for Backward.
    std::vector<std::size_t> out;
    for (std::size_t i = first; i < n; ++i) out.push_back(i);
    if (d == Direction::Backward) std::reverse(out.begin(), out.end());
    return out;
}

// Takes up to limit matching records in the walk direction, then reverses a backward result so
// output is always oldest first; a limit of 0 returns nothing.
template <typename T>
std::vector<Record<T>> ref_time_range(const std::vector<Record<T>>& held, std::optional<i64> from,
                                      std::optional<i64> to, u64 limit, Direction d,
                                      const std::optional<std::string>& event) {
    std::vector<Record<T>> out;
    if (limit == 0) return out;
    for (std::size_t i : order<T>(held.size(), d)) {
        const auto& r = held[i];
        if (!in_window(r.data.timestamp, from, to)) continue;
        if (event && *event != corvantis::models::event_text(r.data.event)) continue;
        out.push_back(r);
        if (out.size() == limit) break;
    }
    if (d == Direction::Backward) std::reverse(out.begin(), out.end());
    return out;
}

// Starts at index 1 because held[0] has no held predecessor.
template <typename T>
std::vector<ChangeMatch<T>> ref_changes(const std::vector<Record<T>>& held, const std::string& field,
                                        u64 min_delta, std::optional<i64> from, std::optional<i64> to,
                                        u64 limit, Direction d) {
    std::vector<ChangeMatch<T>> out;
    if (limit == 0) return out;
    for (std::size_t i : order<T>(held.size(), d, 1)) {
        const auto& r = held[i];
        const auto& p = held[i - 1];
        if (!in_window(r.data.timestamp, from, to)) continue;
        // Restarts, where uptime does not grow, are never reported as changes.
        if (r.data.uptime_ms <= p.data.uptime_ms) continue;
        const auto v = corvantis::models::counter_value(r.data, field);
        const auto pv = corvantis::models::counter_value(p.data, field);
        if (!v || !pv) continue;
        // A falling counter gives a delta of 0 here rather than a wrapped difference.
        const u64 delta = *v >= *pv ? *v - *pv : 0;
        if (delta < min_delta) continue;
        out.push_back({r, delta});
        if (out.size() == limit) break;
    }
    if (d == Direction::Backward) std::reverse(out.begin(), out.end());
    return out;
}

// Selected records as (index into held, paired with its predecessor).
template <typename T>
WindowAggregateResponse ref_window_aggregate(const std::vector<Record<T>>& held, std::optional<u64> samples,
                                             std::optional<i64> from, std::optional<i64> to,
                                             const std::optional<std::string>& gauge_max) {
    // In samples mode, every selected record except the oldest one pairs with its predecessor. In
    // window mode, every record except held[0] pairs, even when that predecessor lies outside the
    // window.
    std::vector<std::pair<std::size_t, bool>> selected;
    if (samples) {
        // A sample count of 0 selects nothing, and counts above the held size are clamped.
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(*samples, held.size()));
        for (std::size_t i = held.size() - n; i < held.size(); ++i)
            selected.push_back({i, i != held.size() - n});
    } else {
        for (std::size_t i = 0; i < held.size(); ++i)
            if (in_window(held[i].data.timestamp, from, to)) selected.push_back({i, i > 0});
    }
    corvantis::models::CounterTotals<T> sum;
    WindowAggregateResponse out;
    std::optional<u64> gmax;
    for (const auto& [i, paired] : selected) {
        const T& r = held[i].data;
        if (paired) {
            const T& p = held[i - 1].data;
            // Uptime must strictly grow for an interval; any other pair counts as a restart and
            // adds no deltas.
            if (p.uptime_ms < r.uptime_ms) {
                sum = corvantis::models::add_totals(sum, corvantis::models::counter_deltas(r, p));
                ++out.intervals;
            } else {
                ++out.restarts;
            }
        }
        if (!out.earliest_timestamp || r.timestamp < *out.earliest_timestamp)
            out.earliest_timestamp = r.timestamp;
        if (!out.latest_timestamp || r.timestamp > *out.latest_timestamp) out.latest_timestamp = r.timestamp;
        ++out.samples;
        if (gauge_max) {
            const auto v = corvantis::models::gauge_value(r, *gauge_max);
            if (v && (!gmax || *v > *gmax)) gmax = v;
        }
        // Selection runs oldest to newest, so the last overwrite leaves the newest selected
        // record.
        out.newest_json = corvantis::models::record_to_json(r);
    }
    // With nothing selected, this still converts the zero sum, so every counter key appears.
    out.totals = corvantis::models::totals_to_json(sum);
    out.gauge_max = gmax;
    return out;
}

// Intervals of an episode walk as indices into held (the interval's newer record).
template <typename T>
std::vector<std::size_t> ref_intervals(const std::vector<Record<T>>& held, std::optional<u64> samples,
                                       std::optional<i64> from, std::optional<i64> to) {
    // Interval indices name the newer record of each pair: n samples give n-1 intervals among
    // themselves, fewer than two give none, and window mode pairs with stored predecessors.
    std::vector<std::size_t> out;
    if (samples) {
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(*samples, held.size()));
        for (std::size_t i = held.size() - n + 1; n >= 2 && i < held.size(); ++i) out.push_back(i);
    } else {
        for (std::size_t i = 1; i < held.size(); ++i)
            if (in_window(held[i].data.timestamp, from, to)) out.push_back(i);
    }
    return out;
}

template <typename T>
std::vector<Episode> ref_episodes(const std::vector<Record<T>>& held, const EpisodeSpec& spec,
                                  std::optional<u64> samples, std::optional<i64> from,
                                  std::optional<i64> to) {
    std::vector<Episode> out;
    const auto intervals = ref_intervals(held, samples, from, to);
    // The session walk reports each interval whose uptime fails to grow as a restart, and
    // otherwise reports it as a final only when the newer record's event is Final.
    if (std::holds_alternative<episode_spec::Session>(spec)) {
        for (std::size_t i : intervals) {
            const T& r = held[i].data;
            const T& p = held[i - 1].data;
            if (r.uptime_ms <= p.uptime_ms) {
                out.push_back(
                    episode::Restart{held[i].sequence, r.timestamp, p.uptime_ms, r.uptime_ms, r.event});
            } else if (r.event == EventKind::Final) {
                out.push_back(episode::Final{held[i].sequence, r.timestamp, r.uptime_ms});
            }
        }
        return out;
    }
    const bool counter = std::holds_alternative<episode_spec::Counter>(spec);
    const std::string field =
        counter ? std::get<episode_spec::Counter>(spec).field : std::get<episode_spec::Gauge>(spec).field;
    const u64 threshold = counter ? std::get<episode_spec::Counter>(spec).min_delta
                                  : std::get<episode_spec::Gauge>(spec).min_value;
    const u64 gap =
        counter ? std::get<episode_spec::Counter>(spec).gap : std::get<episode_spec::Gauge>(spec).gap;
    // open holds the running episode; misses counts consecutive non-matching intervals since its
    // last match.
    std::optional<episode::Counter> open;  // the gauge walk keeps its peak in peak_delta
    u64 misses = 0;
    auto close = [&] {
        if (!open) return;
        if (counter) {
            out.push_back(*open);
        } else {
            out.push_back(episode::Gauge{open->start_sequence, open->end_sequence, open->start_timestamp,
                                         open->end_timestamp, open->intervals, open->peak_delta});
        }
        open.reset();
    };
    for (std::size_t i : intervals) {
        const T& r = held[i].data;
        const T& p = held[i - 1].data;
        // A restart closes any open episode and clears the miss count, so matches on either side
        // never join whatever the gap.
        if (r.uptime_ms <= p.uptime_ms) {
            close();
            misses = 0;
            continue;
        }
        std::optional<u64> v;
        if (counter) {
            const auto a = corvantis::models::counter_value(r, field);
            const auto b = corvantis::models::counter_value(p, field);
            if (a && b) v = *a >= *b ? *a - *b : 0;
        } else {
            v = corvantis::models::gauge_value(r, field);
        }
        // A missing value or one below threshold is a miss; more than gap misses in a row closes
        // the episode at its last match. For example, deltas 6 0 7 0 0 8 with min 5 and gap 1 give
        // episodes 1–3 and 6.
        if (!v || *v < threshold) {
            ++misses;
            if (misses > gap) close();
            continue;
        }
        // Extending adds to sum_delta with unsigned wraparound, while the peak stays the largest
        // value seen.
        if (open && misses <= gap) {
            open->end_sequence = held[i].sequence;
            open->end_timestamp = r.timestamp;
            ++open->intervals;
            open->sum_delta += *v;
            open->peak_delta = std::max(open->peak_delta, *v);
        } else {
            close();
            open = episode::Counter{held[i].sequence, held[i].sequence, r.timestamp, r.timestamp, 1, *v, *v};
        }
        // A match clears misses, so only consecutive misses close an episode.
        misses = 0;
    }
    close();
    return out;
}

// Points of the newest n held records, as the literal walk makes them.
template <typename T>
void ref_push_point(SeriesWalkResponse& out, const std::vector<SeriesField>& fields, const T& p, const T& r,
                    u64 seq) {
    // One point per record, paired with its predecessor p; seq is the record's own sequence.
    out.sequence.push_back(seq);
    out.timestamp.push_back(r.timestamp);
    const bool restart = r.uptime_ms <= p.uptime_ms;
    out.restart.push_back(restart);
    bool any_counter = false;
    for (const auto& f : fields) any_counter = any_counter || f.first == MetricKind::Counter;
    const auto deltas = corvantis::models::counter_deltas(r, p);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [kind, name] = fields[i];
        if (kind == MetricKind::Gauge) {
            out.columns[i].push_back(corvantis::models::gauge_value(r, name));
        } else if (restart || !any_counter) {
            out.columns[i].push_back(std::nullopt);
        } else {
            out.columns[i].push_back(corvantis::models::totals_value(deltas, name));
        }
    }
}

template <typename T>
void ref_tail(SeriesWalkResponse& out, const std::vector<Record<T>>& held, u64 n,
              const std::vector<SeriesField>& fields) {
    // The newest n records give n-1 points because the first one only serves as a predecessor;
    // slots_read counts all n. n must not exceed held.size().
    const std::size_t start = held.size() - static_cast<std::size_t>(n);
    out.slots_read += n;
    for (std::size_t i = start + 1; i < held.size(); ++i)
        ref_push_point(out, fields, held[i - 1].data, held[i].data, held[i].sequence);
}

template <typename T>
SeriesWalkResponse ref_series(const std::vector<Record<T>>& held, u64 run_id, const SeriesMode& mode,
                              const std::vector<SeriesField>& fields) {
    SeriesWalkResponse out;
    out.run = run_id;
    out.columns.resize(fields.size());
    if (held.empty()) return out;
    // held is contiguous, so sequences run from oldest to newest without holes.
    const u64 oldest = held.front().sequence;
    const u64 newest = held.back().sequence;
    const u64 len = held.size();
    out.cursor = out.max_sequence = newest;
    out.min_sequence = oldest;
    if (const auto* s = std::get_if<series_mode::Samples>(&mode)) {
        ref_tail(out, held, std::min(s->samples, len), fields);
        return out;
    }
    const auto& f = std::get<series_mode::Follow>(mode);
    // limit+1 records give limit points; UINT64_MAX is kept as is so adding 1 cannot overflow, and
    // the result is clamped to what is held.
    const u64 repaint = std::min(f.limit == UINT64_MAX ? f.limit : f.limit + 1, len);
    // A cursor beyond the newest sequence or a different run id marks both reset and gap, and
    // repaints the tail.
    if (f.after > newest || (f.run && *f.run != run_id)) {
        out.reset = out.gap = true;
        ref_tail(out, held, repaint, fields);
    } else if (f.after == newest) {
    } else if (f.after < oldest) {
        out.gap = true;
        ref_tail(out, held, repaint, fields);
    } else {
        // Reading the record at the cursor costs one slot, and each new point costs one more.
        std::size_t i = static_cast<std::size_t>(f.after - oldest);
        out.slots_read += 1;
        u64 last = f.after;
        u64 points = 0;
        for (std::size_t j = i + 1; j < held.size(); ++j) {
            // Hitting the limit marks the response truncated and moves the cursor back to the last
            // emitted sequence, so the next follow resumes there.
            if (points == f.limit) {
                out.truncated = true;
                out.cursor = last;
                break;
            }
            out.slots_read += 1;
            ref_push_point(out, fields, held[j - 1].data, held[j].data, held[j].sequence);
            ++points;
            last = held[j].sequence;
        }
    }
    return out;
}

}  // namespace compute_test
