// The series walk; see series_walk.hpp.
#include "storage/compute/series_walk.hpp"

#include <optional>
#include <type_traits>

#include "storage/ring/range_readers.hpp"
#include "storage/codec/field_columns.hpp"

namespace corvantis::storage {

namespace {

// One requested column, its name resolved once: the counter's column, or the gauge lookup.
struct ResolvedField {
    // Kind decides which of the two optionals is consulted; the other stays empty.
    MetricKind kind = MetricKind::Counter;
    std::optional<std::size_t> counter;
    std::optional<GaugeColumn> gauge;
};

template <models::StatsRecord T>
class SeriesBuilder {
  public:
    // Each name is resolved once; a name the record type lacks leaves its optional empty, so that
    // column's cells are all null. resolved_ keeps the fields' order, matching out.columns.
    SeriesBuilder(const ColumnarBuffer<T>& ring, const std::vector<SeriesField>& fields,
                  SeriesWalkResponse& out)
        : ring_(ring), cursor_(ring), out_(out) {
        resolved_.reserve(fields.size());
        for (const auto& [kind, name] : fields) {
            ResolvedField f{kind, std::nullopt, std::nullopt};
            if (kind == MetricKind::Counter) {
                f.counter = counter_column<T>(name);
            } else {
                f.gauge = gauge_column<T>(name);
            }
            resolved_.push_back(f);
        }
    }

    // The points of the newest n records (n - 1 of them: the first record is only the baseline).
    void tail(std::uint64_t n) {
        const std::uint64_t next = ring_.next_seq();
        const std::uint64_t oldest = ring_.oldest_seq();
        // The first record read is clamped to the oldest held: with next 100, oldest 40 and n 10,
        // start is 90, so ten slots are read and points 91 to 99 come out.
        const std::uint64_t start = next - n < oldest ? oldest : next - n;
        if (start >= next) return;
        out_.slots_read += next - start;
        reserve(next - start - 1);
        for (std::uint64_t s = start + 1; s < next; ++s) push_point(s);
    }

    // The points after `after` (a held sequence below the newest), at most `limit` of them.
    void follow(std::uint64_t after, std::uint64_t limit) {
        const std::uint64_t next = ring_.next_seq();
        out_.slots_read += 1;  // the baseline record
        // Callers pass oldest <= after < newest. With next 100 and after 95, points 96 to 99 are
        // available; limit 2 gives 96 and 97 and moves the cursor to 97 for the next Follow.
        const std::uint64_t available = next - after - 1;
        const std::uint64_t points = available < limit ? available : limit;
        reserve(points);
        for (std::uint64_t s = after + 1; s <= after + points; ++s) push_point(s);
        out_.slots_read += points;
        // When everything fits, the cursor keeps the newest sequence that series_walk set.
        if (points < available) {
            out_.truncated = true;
            out_.cursor = after + points;
        }
    }

  private:
    void reserve(std::uint64_t points) {
        // Reservation is capped at 1 << 20 points so a huge limit does not reserve that memory
        // ahead; the vectors still grow past the cap as points are pushed.
        const std::size_t n = points < (1U << 20) ? static_cast<std::size_t>(points) : (1U << 20);
        out_.sequence.reserve(out_.sequence.size() + n);
        out_.timestamp.reserve(out_.timestamp.size() + n);
        out_.restart.reserve(out_.restart.size() + n);
        for (auto& column : out_.columns) column.reserve(column.size() + n);
    }

    // The point of the interval (s - 1, s).
    void push_point(std::uint64_t s) {
        out_.sequence.push_back(s);
        out_.timestamp.push_back(cursor_.timestamp_at(s));
        // A non-increasing uptime marks the interval as a restart, which nulls every counter cell
        // of the point but not its gauges.
        const bool restart = cursor_.value(uptime_column, s) <= cursor_.value_before(uptime_column, s);
        out_.restart.push_back(restart);
        for (std::size_t i = 0; i < resolved_.size(); ++i)
            out_.columns[i].push_back(cell(resolved_[i], s, restart));
    }

    std::optional<std::uint64_t> cell(const ResolvedField& f, std::uint64_t s, bool restart) {
        // Gauges read the record's own value, so they are reported across restarts; an empty
        // result from gauge->value passes through as a null cell.
        if (f.kind == MetricKind::Gauge) {
            if (!f.gauge) return std::nullopt;
            return f.gauge->value(cursor_.value(f.gauge->column, s));
        }
        if (restart || !f.counter) return std::nullopt;
        return saturating_delta(cursor_.value(*f.counter, s), cursor_.value_before(*f.counter, s));
    }

    const ColumnarBuffer<T>& ring_;
    BlockCursor<T> cursor_;
    SeriesWalkResponse& out_;
    std::vector<ResolvedField> resolved_;
};

// The records a repaint reads: limit + 1 (saturating), at most the whole ring.
std::uint64_t repaint_records(std::uint64_t limit, std::uint64_t len) noexcept {
    // One extra record is the baseline of the first point, so limit 10 over 500 records reads 11
    // and yields 10 points; UINT64_MAX stays as is so it does not wrap to 0.
    const std::uint64_t wanted = limit == UINT64_MAX ? limit : limit + 1;
    return wanted < len ? wanted : len;
}

}  // namespace

template <models::StatsRecord T>
SeriesWalkResponse series_walk(const ColumnarBuffer<T>& ring, std::uint64_t run_id, const SeriesMode& walk,
                               const std::vector<SeriesField>& fields) {
    SeriesWalkResponse out;
    out.run = run_id;
    out.columns.resize(fields.size());
    // An empty ring replies with sized, empty columns and a zero cursor and bounds.
    if (ring.len() == 0) return out;
    const std::uint64_t newest = ring.next_seq() - 1;
    out.cursor = newest;
    out.max_sequence = newest;
    out.min_sequence = ring.oldest_seq();
    SeriesBuilder<T> builder(ring, fields, out);
    if (const auto* samples = std::get_if<series_mode::Samples>(&walk)) {
        // Samples counts records, not points, so samples 10 gives at most 9 points.
        builder.tail(samples->samples < ring.len() ? samples->samples : ring.len());
        return out;
    }
    const auto& follow = std::get<series_mode::Follow>(walk);
    // A cursor ahead of the ring or from another run is repainted with reset as well as gap; a
    // Follow without a run id skips the run check.
    if (follow.after > newest || (follow.run && *follow.run != run_id)) {
        out.reset = true;
        out.gap = true;
        builder.tail(repaint_records(follow.limit, ring.len()));
    } else if (follow.after == newest) {
        // Nothing newer: no point, the cursor stays.
    } else if (follow.after < ring.oldest_seq()) {
        // Records after the cursor have been evicted: the tail is repainted and flagged gap,
        // without reset since the run is unchanged.
        out.gap = true;
        builder.tail(repaint_records(follow.limit, ring.len()));
    } else {
        builder.follow(follow.after, follow.limit);
    }
    return out;
}

template SeriesWalkResponse series_walk<models::ClientStats>(const ColumnarBuffer<models::ClientStats>&,
                                                             std::uint64_t, const SeriesMode&,
                                                             const std::vector<SeriesField>&);
template SeriesWalkResponse series_walk<models::ServerStats>(const ColumnarBuffer<models::ServerStats>&,
                                                             std::uint64_t, const SeriesMode&,
                                                             const std::vector<SeriesField>&);

}  // namespace corvantis::storage
