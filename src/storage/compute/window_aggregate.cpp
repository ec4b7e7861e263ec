// The window aggregate; see window_aggregate.hpp.
#include "storage/compute/window_aggregate.hpp"

#include <array>
#include <bit>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "models/counters.hpp"
#include "models/record_json.hpp"
#include "storage/ring/range_readers.hpp"
#include "storage/codec/field_columns.hpp"

namespace corvantis::storage {

namespace {

// The running fold of the selected records, in ascending sequence order.
template <models::StatsRecord T>
struct AggregateFold {
    static constexpr auto counters = counter_columns<T>();

    models::CounterTotals<T> sum;
    std::uint64_t samples = 0;
    std::uint64_t intervals = 0;
    std::uint64_t restarts = 0;
    std::int64_t earliest = 0;
    std::int64_t latest = 0;
    std::optional<std::uint64_t> gauge_max;
    std::uint64_t newest = 0;

    // Folds sequence s; `paired` says whether its predecessor takes part. The counter columns of the
    // held block are looked up once per block, so a record costs two reads per counter.
    void add(BlockCursor<T>& cursor, std::uint64_t s, bool paired, const std::optional<GaugeColumn>& gauge) {
        const std::uint64_t row = cursor.seek(s);
        if (cursor.block_start() != block_) load_columns(cursor, row > 0 ? row - 1 : 0, gauge);
        if (paired) {
            const bool in_block = row > 0;
            const std::uint64_t uptime = uptime_[row];
            const std::uint64_t previous =
                in_block ? uptime_[row - 1] : cursor.value_before(uptime_column, s);
            if (previous < uptime) {
                for (std::size_t i = 0; i < counters.size(); ++i) {
                    const std::uint64_t* c = counter_rows_[i];
                    const std::uint64_t before = in_block ? c[row - 1] : cursor.value_before(counters[i], s);
                    sum.values[i] += saturating_delta(c[row], before);
                }
                ++intervals;
            } else {
                ++restarts;
            }
        }
        const auto ts = std::bit_cast<std::int64_t>(timestamps_[row]);
        if (samples == 0 || ts < earliest) earliest = ts;
        if (samples == 0 || ts > latest) latest = ts;
        ++samples;
        if (gauge) {
            const auto v = gauge->value(cursor.value(gauge->column, s));
            if (v && (!gauge_max || *v > *gauge_max)) gauge_max = v;
        }
        newest = s;
    }

    // Starts loading every column the fold reads of the records [lo, hi), for a fold that knows its
    // records before it starts.
    void prefetch(const ColumnarBuffer<T>& ring, std::uint64_t lo, std::uint64_t hi,
                  const std::optional<GaugeColumn>& gauge) {
        prefetch_rows(ring, read_columns_, lo, hi);
        if (gauge) prefetch_rows(ring, std::span<const std::size_t>(&gauge->column, 1), lo, hi);
        prefetched_ = true;
    }

  private:
    // The walk is ascending, so the first row folded in a block (less one for its pairing) is the
    // lowest any read of that block needs.
    void load_columns(BlockCursor<T>& cursor, std::uint64_t lowest_row, const std::optional<GaugeColumn>& gauge) {
        block_ = cursor.block_start();
        if (!prefetched_) {
            cursor.prefetch(read_columns_, lowest_row);
            if (gauge) cursor.prefetch(std::span<const std::size_t>(&gauge->column, 1), lowest_row);
        }
        timestamps_ = cursor.column(timestamp_column, lowest_row);
        uptime_ = cursor.column(uptime_column, lowest_row);
        for (std::size_t i = 0; i < counters.size(); ++i) counter_rows_[i] = cursor.column(counters[i], lowest_row);
    }

    // Every column a fold reads but the gauge: the timestamp, the uptime and the counters.
    static constexpr std::array<std::size_t, counters.size() + 2> read_columns_ = [] {
        std::array<std::size_t, counters.size() + 2> all{timestamp_column, uptime_column};
        for (std::size_t i = 0; i < counters.size(); ++i) all[i + 2] = counters[i];
        return all;
    }();

    std::uint64_t block_ = UINT64_MAX;
    bool prefetched_ = false;
    const std::uint64_t* timestamps_ = nullptr;
    const std::uint64_t* uptime_ = nullptr;
    std::array<const std::uint64_t*, counters.size()> counter_rows_{};
};

// The reply's JSON trees are built in one arena that the reply carries. A fleet overview asks a
// thousand tags; each tag's totals and newest record are some fifty small allocations (object
// tables, keys, the event text) that the actor makes and the caller frees on another thread, and
// the allocator's cross-thread traffic cost more than the fold. An arena is one allocation; its
// cost is a reference count on every JSON value, which stays on one thread at a time.
constexpr std::size_t kReplyArenaBytes = 4096;

// The totals as one integer member per counter, as models::totals_to_json gives them.
template <models::StatsRecord T>
boost::json::value totals_in(const models::CounterTotals<T>& totals, const boost::json::storage_ptr& arena) {
    using Traits = models::RecordTraits<T>;
    boost::json::object object(arena);
    object.reserve(Traits::counter_count);
    for (std::size_t i = 0; i < Traits::counter_count; ++i) {
        object.emplace(Traits::counter_names[i], totals.values[i]);
    }
    return boost::json::value(std::move(object));
}

// The plain JSON form of the record at live sequence `s` (as models::record_to_json gives it), read
// from its columns without assembling the record.
template <models::StatsRecord T>
boost::json::value record_in(BlockCursor<T>& cursor, std::uint64_t s, const boost::json::storage_ptr& arena) {
    using Traits = models::RecordTraits<T>;
    boost::json::object object(arena);
    object.reserve(Traits::field_count);
    for (std::size_t i = 0; i < Traits::field_count; ++i) {
        const std::uint64_t v = cursor.value(i, s);
        switch (Traits::field_kinds[i]) {
            case models::FieldKind::Timestamp:
                object.emplace(Traits::field_names[i], std::bit_cast<std::int64_t>(v));
                break;
            case models::FieldKind::Event:
                object.emplace(Traits::field_names[i], models::event_text(models::detail::event_from_column(v)));
                break;
            default:
                object.emplace(Traits::field_names[i], v);
                break;
        }
    }
    return boost::json::value(std::move(object));
}

// Whole seconds of a ring's silence; 0 when its clock reads earlier than its last append.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration elapsed) {
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace

template <models::StatsRecord T>
WindowAggregateResponse window_aggregate(const ColumnarBuffer<T>& ring, std::optional<std::uint64_t> samples,
                                         std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                         const std::optional<std::string>& gauge_max) {
    std::optional<GaugeColumn> gauge;
    if (gauge_max) gauge = gauge_column<T>(*gauge_max);
    AggregateFold<T> fold;
    BlockCursor<T> cursor(ring);
    if (samples) {
        const std::uint64_t n = *samples < ring.len() ? *samples : ring.len();
        const std::uint64_t next = ring.next_seq();
        fold.prefetch(ring, next - n, next, gauge);
        for (std::uint64_t s = next - n; s < next; ++s) fold.add(cursor, s, s != next - n, gauge);
    } else if (ring.len() > 0) {
        const TimeWindow window = TimeWindow::of(from, to);
        const bool bounded = window.bounded();
        const std::uint64_t oldest = ring.oldest_seq();
        WindowSeqIter walk = window_sequences(ring, window, false);
        while (const auto s = walk.next()) {
            if (bounded && !window.contains(cursor.timestamp_at(*s))) continue;
            fold.add(cursor, *s, *s > oldest, gauge);
        }
    }

    // The JSON values are constructed in place from their arena objects: a JSON value assigned to
    // keeps its own allocator and would copy them out of the arena.
    const boost::json::storage_ptr arena =
        boost::json::make_shared_resource<boost::json::monotonic_resource>(kReplyArenaBytes);
    const bool selected = fold.samples > 0;
    WindowAggregateResponse out{.samples = fold.samples,
                                .intervals = fold.intervals,
                                .restarts = fold.restarts,
                                .totals = totals_in(fold.sum, arena),
                                .earliest_timestamp = selected ? std::optional(fold.earliest) : std::nullopt,
                                .latest_timestamp = selected ? std::optional(fold.latest) : std::nullopt,
                                .newest_json = std::nullopt,
                                .gauge_max = selected ? fold.gauge_max : std::nullopt,
                                .silence_secs = whole_seconds(ring.silence())};
    if (selected) out.newest_json.emplace(record_in(cursor, fold.newest, arena));
    return out;
}

template WindowAggregateResponse window_aggregate<models::ClientStats>(
    const ColumnarBuffer<models::ClientStats>&, std::optional<std::uint64_t>, std::optional<std::int64_t>,
    std::optional<std::int64_t>, const std::optional<std::string>&);
template WindowAggregateResponse window_aggregate<models::ServerStats>(
    const ColumnarBuffer<models::ServerStats>&, std::optional<std::uint64_t>, std::optional<std::int64_t>,
    std::optional<std::int64_t>, const std::optional<std::string>&);

}  // namespace corvantis::storage
