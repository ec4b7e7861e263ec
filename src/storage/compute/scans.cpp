// Time-range and change scans; see scans.hpp.
#include "storage/compute/scans.hpp"

#include <algorithm>

#include "storage/ring/range_readers.hpp"
#include "storage/codec/field_columns.hpp"

namespace corvantis::storage {

namespace {

// The event column value a filter text selects, or nothing when the text selects no record.
std::optional<models::EventKind> event_filter(std::string_view text) noexcept {
    // Only the two kinds' own texts are recognised, compared exactly, so a differently cased name
    // selects nothing.
    if (text == models::event_text(models::EventKind::Stats)) return models::EventKind::Stats;
    if (text == models::event_text(models::EventKind::Final)) return models::EventKind::Final;
    return std::nullopt;
}

}  // namespace

template <models::StatsRecord T>
std::vector<models::Record<T>> time_range_scan(const ColumnarBuffer<T>& ring,
                                               std::optional<std::int64_t> from,
                                               std::optional<std::int64_t> to, std::uint64_t limit,
                                               Direction direction, const std::optional<std::string>& event) {
    std::vector<models::Record<T>> out;
    if (limit == 0 || ring.len() == 0) return out;
    std::optional<models::EventKind> wanted;
    if (event) {
        wanted = event_filter(*event);
        // An event text that names no kind yields no records at all, rather than dropping the
        // filter.
        if (!wanted) return out;
    }
    const TimeWindow window = TimeWindow::of(from, to);
    const bool bounded = window.bounded();
    const bool backward = direction == Direction::Backward;
    BlockCursor<T> cursor(ring);
    // Each walked sequence is still tested against the window's timestamp when the window is
    // bounded; an unbounded window accepts every walked sequence.
    WindowSeqIter walk = window_sequences(ring, window, backward);
    while (const auto s = walk.next()) {
        if (bounded && !window.contains(cursor.timestamp_at(*s))) continue;
        if (wanted && models::detail::event_from_column(cursor.value(event_column, *s)) != *wanted) continue;
        out.push_back(cursor.record(*s));
        // The limit check follows the push, so the walk stops on the limit-th match; walking
        // backward, this keeps the newest matches.
        if (out.size() >= limit) break;
    }
    // A backward walk collects the newest first; reversing returns the matches in ascending
    // sequence order, as a forward walk gives them.
    if (backward) std::reverse(out.begin(), out.end());
    return out;
}

template <models::StatsRecord T>
std::vector<ChangeMatch<T>> find_changes(const ColumnarBuffer<T>& ring, std::string_view field,
                                         std::uint64_t min_delta, std::optional<std::int64_t> from,
                                         std::optional<std::int64_t> to, std::uint64_t limit,
                                         Direction direction) {
    std::vector<ChangeMatch<T>> out;
    // A change pairs a record with its predecessor, so fewer than two records can give no match.
    if (ring.len() < 2 || limit == 0) return out;
    const std::optional<std::size_t> column = counter_column<T>(field);
    // A field that is not a counter of T returns nothing.
    if (!column) return out;
    const TimeWindow window = TimeWindow::of(from, to);
    const bool bounded = window.bounded();
    const bool backward = direction == Direction::Backward;
    const std::uint64_t oldest = ring.oldest_seq();
    BlockCursor<T> cursor(ring);
    WindowSeqIter walk = window_sequences(ring, window, backward);
    while (const auto next = walk.next()) {
        const std::uint64_t s = *next;
        // The oldest held record has no stored predecessor to subtract from.
        if (s == oldest) continue;
        if (bounded && !window.contains(cursor.timestamp_at(s))) continue;
        // An uptime that did not grow marks a restart, and its counter difference is skipped:
        // uptime 3000 after 90000 drops the record.
        if (cursor.value(uptime_column, s) <= cursor.value_before(uptime_column, s)) continue;
        const std::uint64_t delta = saturating_delta(cursor.value(*column, s), cursor.value_before(*column, s));
        // The threshold is inclusive: with min_delta 5, a delta of exactly 5 matches, and
        // min_delta 0 keeps every non-restart interval in the window.
        if (delta < min_delta) continue;
        out.push_back(ChangeMatch<T>{cursor.record(s), delta});
        if (out.size() >= limit) break;
    }
    if (backward) std::reverse(out.begin(), out.end());
    return out;
}

#define CORVANTIS_SCANS_INSTANTIATE(T)                                                                     \
    template std::vector<models::Record<T>> time_range_scan<T>(                                            \
        const ColumnarBuffer<T>&, std::optional<std::int64_t>, std::optional<std::int64_t>, std::uint64_t, \
        Direction, const std::optional<std::string>&);                                                     \
    template std::vector<ChangeMatch<T>> find_changes<T>(                                                  \
        const ColumnarBuffer<T>&, std::string_view, std::uint64_t, std::optional<std::int64_t>,            \
        std::optional<std::int64_t>, std::uint64_t, Direction);
CORVANTIS_SCANS_INSTANTIATE(models::ClientStats)
CORVANTIS_SCANS_INSTANTIATE(models::ServerStats)
#undef CORVANTIS_SCANS_INSTANTIATE

}  // namespace corvantis::storage
