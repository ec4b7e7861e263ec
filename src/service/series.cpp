// The series operation: argument checks, the gate, the tag_contains selection, the joined walks and
// the answer. Entries are written straight from the walk replies into text, never through a JSON
// tree: a call may carry half a million cells.
#include "service/series.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <unordered_set>

#include "json/writer.hpp"
#include "models/counters.hpp"
#include "models/timestamp.hpp"
#include "models/validation.hpp"
#include "service/contracts.hpp"
#include "service/log_target.hpp"
#include "service/operations.hpp"
#include "storage/tasks/debug_text.hpp"
#include "util/internal_fault.hpp"
#include "util/saturating.hpp"

namespace corvantis::service {
namespace {

using util::saturating_sub;

namespace asio = boost::asio;
using logging::Level;
using models::ClientStats;
using models::ServerStats;

template <class T>
Parsed<T> refuse(std::string message) {
    return std::unexpected(std::move(message));
}

// Whole milliseconds of a nanosecond span, rounded toward negative infinity.
std::int64_t floor_millis(std::int64_t nanos) noexcept {
    // C++ integer division truncates toward zero, so a negative span with a remainder needs one
    // more step down. For example, -1'500'000 ns divides to -1 and is then lowered to -2, while
    // 1'500'000 ns stays at 1.
    constexpr std::int64_t kPerMilli = 1'000'000;
    std::int64_t millis = nanos / kPerMilli;
    if (nanos % kPerMilli != 0 && nanos < 0) --millis;
    return millis;
}

// Writes the run as exactly 16 lowercase hex digits, most significant nibble first and
// zero-padded: shifts 60, 56, … 0 give 16 nibbles. For example, run 0xAB becomes
// "00000000000000ab".
void append_run(std::string& out, std::uint64_t run) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(run >> shift) & 0xF];
}

// Writes a JSON array and lets the caller's callback write each element, so every array in an
// entry shares one comma rule. An empty list gives "[]".
template <class List, class Append>
void append_array(std::string& out, const List& list, Append append) {
    out += '[';
    bool first = true;
    for (const auto& value : list) {
        if (!first) out += ',';
        first = false;
        append(out, value);
    }
    out += ']';
}

// Each element is written as a JSON string through json::append_string, so tags and field names
// are quoted and escaped.
void append_string_list(std::string& out, const std::vector<std::string>& list) {
    append_array(out, list, [](std::string& o, const std::string& s) { json::append_string(o, s); });
}

// Only fixed keys reach this from the layout constructor. Field yields an empty view because a
// field slot takes its name from the caller's field list instead.
std::string_view key_name(SeriesEntryLayout::Key key) noexcept {
    using Key = SeriesEntryLayout::Key;
    switch (key) {
        case Key::Cursor:
            return "cursor";
        case Key::DtMs:
            return "dt_ms";
        case Key::Gap:
            return "gap";
        case Key::MaxSequence:
            return "max_sequence";
        case Key::MinSequence:
            return "min_sequence";
        case Key::Next:
            return "next";
        case Key::Reset:
            return "reset";
        case Key::Restart:
            return "restart";
        case Key::Run:
            return "run";
        case Key::Sequence:
            return "sequence";
        case Key::T0:
            return "t0";
        case Key::Tag:
            return "tag";
        case Key::Timestamp:
            return "timestamp";
        case Key::Truncated:
            return "truncated";
        case Key::Field:
            break;
    }
    return {};
}

}  // namespace

// ---- entries --------------------------------------------------------------------------------------

SeriesEntryLayout::SeriesEntryLayout(std::vector<std::string> fields, SeriesTimeMode mode)
    : fields_(std::move(fields)), mode_(mode) {
    // The fixed keys every entry carries. The time mode then adds dt_ms and t0 (Offset) or
    // timestamp (any other mode), so an entry never has both time shapes.
    std::vector<Key> fixed = {Key::Cursor,   Key::Gap,   Key::MaxSequence, Key::MinSequence,
                              Key::Next,     Key::Reset, Key::Restart,     Key::Run,
                              Key::Sequence, Key::Tag,   Key::Truncated};
    if (mode == SeriesTimeMode::Offset) {
        fixed.push_back(Key::DtMs);
        fixed.push_back(Key::T0);
    } else {
        fixed.push_back(Key::Timestamp);
    }
    struct Named {
        std::string_view name;
        Slot slot;
    };
    std::vector<Named> named;
    named.reserve(fixed.size() + fields_.size());
    for (const Key key : fixed) named.push_back({key_name(key), Slot{key, 0, {}}});
    for (std::size_t i = 0; i < fields_.size(); ++i) named.push_back({fields_[i], Slot{Key::Field, i, {}}});
    // Fixed keys and field names are merged and sorted by name, so every entry's keys come out in
    // byte order. The sort is stable, so on an equal name a fixed key keeps its place before a
    // field.
    std::stable_sort(named.begin(), named.end(),
                     [](const Named& a, const Named& b) { return a.name < b.name; });
    slots_.reserve(named.size());
    for (auto& [name, slot] : named) {
        // Each slot's prefix is built once here: a leading comma for every slot but the first, the
        // quoted name, then a colon. Writing an entry is then just prefix plus value per slot, for
        // example ',"gap":' followed by true or false.
        if (!slots_.empty()) slot.prefix += ',';
        json::append_string(slot.prefix, name);
        slot.prefix += ':';
        slots_.push_back(std::move(slot));
    }
}

void append_series_entry(std::string& out, std::string_view tag, const SeriesEntryLayout& layout,
                         const storage::SeriesWalkResponse& reply) {
    using Key = SeriesEntryLayout::Key;
    const std::size_t points = reply.sequence.size();
    // The reply must hold one timestamp and one restart flag per sequence number, and one column
    // per requested field. Any mismatch throws InternalFault instead of writing a malformed entry.
    if (reply.timestamp.size() != points || reply.restart.size() != points ||
        reply.columns.size() != layout.fields().size()) {
        throw InternalFault("series walk reply does not match its request");
    }
    for (const auto& column : reply.columns) {
        if (column.size() != points) throw InternalFault("series walk column does not match its points");
    }
    // About 40 bytes per timestamp text and 12 per other cell.
    out.reserve(out.size() + 256 + points * (40 + 12 * (2 + layout.fields().size())));
    out += '{';
    for (const auto& slot : layout.slots()) {
        out += slot.prefix;
        switch (slot.key) {
            case Key::Cursor:
                json::append_uint(out, reply.cursor);
                break;
            case Key::DtMs:
                // Each timestamp minus the first, taken with saturating_sub and floored to whole
                // milliseconds, so the first element is always 0. For example, 1'000'000'000 and
                // 1'002'500'000 ns give [0,2]. On no points the array is [] and the captured 0 is
                // never used.
                append_array(out, reply.timestamp,
                             [first = reply.timestamp.empty() ? 0 : reply.timestamp.front()](std::string& o,
                                                                                             std::int64_t t) {
                                 json::append_int(o, floor_millis(saturating_sub(t, first)));
                             });
                break;
            case Key::Gap:
                out += reply.gap ? "true" : "false";
                break;
            case Key::MaxSequence:
                json::append_uint(out, reply.max_sequence);
                break;
            case Key::MinSequence:
                json::append_uint(out, reply.min_sequence);
                break;
            case Key::Next: {
                // The next value is the tag, the 16-digit run and the cursor joined by colons,
                // then written as one escaped JSON string. For example, tag "edge", run 0xAB and
                // cursor 42 give "edge:00000000000000ab:42".
                std::string next(tag);
                next += ':';
                append_run(next, reply.run);
                next += ':';
                json::append_uint(next, reply.cursor);
                json::append_string(out, next);
                break;
            }
            case Key::Reset:
                out += reply.reset ? "true" : "false";
                break;
            case Key::Restart:
                append_array(out, reply.restart, [](std::string& o, bool r) { o += r ? "true" : "false"; });
                break;
            case Key::Run:
                // The run is written as quoted fixed-width hex text, not as a JSON number, in the
                // same digits that next uses.
                out += '"';
                append_run(out, reply.run);
                out += '"';
                break;
            case Key::Sequence:
                append_array(out, reply.sequence,
                             [](std::string& o, std::uint64_t s) { json::append_uint(o, s); });
                break;
            case Key::T0:
                // With no points there is no first timestamp, so t0 is null. Otherwise it is the
                // first timestamp as quoted text, and dt_ms counts from it.
                if (points == 0) {
                    out += "null";
                } else {
                    out += '"';
                    models::append_timestamp(out, reply.timestamp.front());
                    out += '"';
                }
                break;
            case Key::Tag:
                json::append_string(out, tag);
                break;
            case Key::Timestamp:
                append_array(out, reply.timestamp, [](std::string& o, std::int64_t t) {
                    o += '"';
                    models::append_timestamp(o, t);
                    o += '"';
                });
                break;
            case Key::Truncated:
                out += reply.truncated ? "true" : "false";
                break;
            case Key::Field:
                // slot.field indexes reply.columns, whose count was checked against the layout's
                // fields above. A missing cell is written as null, so the column keeps one element
                // per point.
                append_array(out, reply.columns[slot.field],
                             [](std::string& o, const std::optional<std::uint64_t>& v) {
                                 if (v) {
                                     json::append_uint(o, *v);
                                 } else {
                                     o += "null";
                                 }
                             });
                break;
        }
    }
    out += '}';
}

// Builds a fresh layout for a single entry. The walk path instead builds one layout per call and
// shares it across all entries.
std::string format_series_entry(std::string_view tag, const std::vector<std::string>& fields,
                                const storage::SeriesWalkResponse& reply, SeriesTimeMode mode) {
    std::string out;
    append_series_entry(out, tag, SeriesEntryLayout(fields, mode), reply);
    return out;
}

// ---- argument checks ------------------------------------------------------------------------------

namespace {

// Checks 3 and 4: which arguments go together. Paint by tag_contains, paint by tag, or follow.
Parsed<void> check_combinations(const SeriesRequest& r) {
    // With tag_contains the checks run in a fixed order, so a request with several conflicts gets
    // the first message. The limit message names samples when samples was also given.
    if (r.tag_contains) {
        const std::string& text = *r.tag_contains;
        if (!r.tags.empty()) return refuse<void>("tag_contains cannot be combined with tag");
        if (!r.cursors.empty()) return refuse<void>("tag_contains cannot be combined with after");
        if (r.limit) {
            return refuse<void>(r.samples ? "limit cannot be combined with samples"
                                          : "limit cannot be combined with tag_contains");
        }
        if (text.empty()) return refuse<void>("tag_contains must not be empty");
        if (text.size() > models::max_tag_size) {
            return refuse<void>(
                fmt::format("tag_contains must be at most 64 characters, got {}", text.size()));
        }
        if (auto bad = find_invalid_tag_char(text)) {
            return refuse<void>(fmt::format("tag_contains contains invalid character: '{}'", *bad));
        }
        return {};
    }
    // Without tag_contains, tag (paint) and after (follow) are exclusive. Limit belongs only to
    // follow and samples only to paint. A request with neither list is refused as missing tag.
    if (!r.tags.empty() && !r.cursors.empty()) return refuse<void>("tag cannot be combined with after");
    if (!r.tags.empty() && r.limit) {
        return refuse<void>(r.samples ? "limit cannot be combined with samples"
                                      : "limit cannot be combined with tag");
    }
    if (!r.cursors.empty() && r.samples) return refuse<void>("samples cannot be combined with after");
    if (r.tags.empty() && r.cursors.empty()) return refuse<void>("missing required argument: tag");
    return {};
}

// Picks the MCP cap when the caller is MCP and hands both configured maxima, with the counts, to
// check_series_cells.
Parsed<void> check_cells(const AppState& state, SeriesCellCap cap, std::uint64_t tags, std::uint64_t points,
                         std::uint64_t fields) {
    return check_series_cells(cap == SeriesCellCap::Mcp, tags, points, fields, state.series_gate.max_cells,
                              state.series_gate.mcp_max_cells);
}

}  // namespace

// Checks run in the numbered order below and the first failure returns its message. The request is
// taken by value, so strings can be moved into the plan.
Parsed<SeriesPlan> check_series_request(const AppState& state, SeriesRequest request, SeriesCellCap cap) {
    SeriesPlan plan;
    // 1, 2: the record type and the time mode.
    if (request.type != "client" && request.type != "server") {
        return refuse<SeriesPlan>(
            fmt::format("invalid type '{}': must be 'client' or 'server'", request.type));
    }
    plan.type = std::move(request.type);
    // An absent time or kRfc3339Time leaves plan.time as default-constructed. Only "offset"
    // switches the mode, and any other text is refused.
    if (request.time && *request.time != kRfc3339Time) {
        if (*request.time != "offset") {
            return refuse<SeriesPlan>(
                fmt::format("invalid time '{}': must be 'rfc3339' or 'offset'", *request.time));
        }
        plan.time = SeriesTimeMode::Offset;
    }
    // 3, 4: which arguments go together.
    if (auto combined = check_combinations(request); !combined) return refuse<SeriesPlan>(combined.error());
    // 5: the point count, default 60, capped like a given value.
    const bool paint = request.tag_contains || !request.tags.empty();
    std::uint64_t points = 0;
    // Paint counts cells from samples - 1 and follow from limit itself. Both default to
    // kSeriesPointsDefault and are capped by series_max_points, so samples 60 counts as 59 points.
    if (paint) {
        auto samples =
            parse_capped_count("samples", request.samples, kSeriesPointsDefault, state.series_max_points);
        if (!samples) return refuse<SeriesPlan>(std::move(samples.error()));
        plan.samples = *samples;
        points = *samples - 1;
    } else {
        auto limit =
            parse_capped_count("limit", request.limit, kSeriesPointsDefault, state.series_max_points);
        if (!limit) return refuse<SeriesPlan>(std::move(limit.error()));
        points = *limit;
    }
    // 6 to 8: the field list without repeats, each name a counter or gauge of the type.
    if (request.fields.empty()) return refuse<SeriesPlan>("fields must name at least one field");
    {
        // Repeats are dropped and first-occurrence order is kept, so ["a","b","a"] becomes
        // ["a","b"]. The views point into request.fields, which lives until the function returns.
        std::unordered_set<std::string_view> seen;
        for (const auto& name : request.fields) {
            if (seen.insert(name).second) plan.fields.push_back(name);
        }
    }
    plan.series_fields.reserve(plan.fields.size());
    for (const auto& name : plan.fields) {
        // Each kept name is classified against the record type. The first unknown name refuses the
        // request with that classifier's message.
        auto kind = models::classify_field(plan.type, name);
        if (!kind) return refuse<SeriesPlan>(std::move(kind.error()));
        plan.series_fields.emplace_back(*kind, name);
    }
    // With tag_contains the live tags are unknown here, so the tag cap, the cell check and the
    // plan items are finished in get_series.
    if (request.tag_contains) {
        plan.tag_contains = std::move(request.tag_contains);
        return plan;  // count, cells and plan once the live tags are known
    }
    // 9, 10: the tags, each valid; a repeat is dropped in paint and refused in follow.
    std::vector<std::string_view> tags;
    {
        // One seen set serves both lists; check_combinations already made sure only one of them is
        // non-empty. Every tag is validated before the repeat check, so an invalid repeat is still
        // refused.
        std::unordered_set<std::string_view> seen;
        const auto take = [&](std::string_view tag, bool follow) -> Parsed<void> {
            if (auto valid = models::validate_tag(tag); !valid) return refuse<void>(std::move(valid.error()));
            if (seen.insert(tag).second) {
                tags.push_back(tag);
            } else if (follow) {
                return refuse<void>(fmt::format("duplicate tag in after: '{}'", tag));
            }
            return {};
        };
        for (const auto& tag : request.tags) {
            if (auto taken = take(tag, false); !taken) return refuse<SeriesPlan>(taken.error());
        }
        for (const auto& cursor : request.cursors) {
            if (auto taken = take(cursor.tag, true); !taken) return refuse<SeriesPlan>(taken.error());
        }
    }
    // The cap counts tags after repeats are dropped, so a tag listed twice in paint counts once.
    if (tags.size() > state.series_max_tags) {
        return refuse<SeriesPlan>(
            fmt::format("tags {} exceeds maximum {} (configure endpoints.series_max_tags to raise)",
                        tags.size(), state.series_max_tags));
    }
    // 11: cells.
    if (auto cells = check_cells(state, cap, tags.size(), points, plan.fields.size()); !cells) {
        return refuse<SeriesPlan>(cells.error());
    }
    // 12: the plan, follow cursors read now.
    plan.items.reserve(tags.size());
    // Paint items all walk with the same sample count.
    if (paint) {
        for (const auto tag : tags)
            plan.items.push_back({std::string(tag), storage::series_mode::Samples{plan.samples}});
        return plan;
    }
    // Follow items read each cursor now, and one malformed cursor refuses the whole call. The loop
    // walks request.cursors, not the deduplicated views, which is equivalent because repeats in
    // after were already refused.
    for (auto& cursor : request.cursors) {
        auto parsed = parse_series_cursor(cursor.cursor);
        if (!parsed) return refuse<SeriesPlan>(std::move(parsed.error()));
        plan.items.push_back(
            {std::move(cursor.tag), storage::series_mode::Follow{parsed->sequence, points, parsed->run}});
    }
    return plan;
}

// ---- walks ----------------------------------------------------------------------------------------

template <models::StatsRecord T>
asio::awaitable<SeriesWalkOutcome> walk_tag_series(std::shared_ptr<runtime::Semaphore> semaphore,
                                                   storage::DispatcherHandle<T> dispatcher,
                                                   SeriesPlanItem item,
                                                   std::shared_ptr<const SeriesWalkSpec> spec,
                                                   logging::SpanStack spans) {
    // A free permit is taken at once; only a walk beyond the call's bound waits.
    std::optional<runtime::SemaphorePermit> permit = semaphore->try_acquire();
    if (!permit) {
        runtime::SemaphorePermit waited = co_await semaphore->acquire();
        permit = std::move(waited);
    }
    // The permit may have been handed over just as the call was cancelled: send nothing then.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    // The walk request pairs this item's mode with the field descriptions shared by every walk of
    // the call.
    storage::request::SeriesWalk request{item.mode, spec->series_fields};
    auto reply = co_await storage::send_request<T>(dispatcher, item.tag, std::move(request));
    // An empty reply means the dispatcher channel is gone; that tag is reported as failed, not the
    // whole call.
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Dispatcher channel closed on series walk",
                  {"tag", item.tag});
        co_return series_walk::Failed{};
    }
    if (const auto* series = std::get_if<storage::response::Series>(&*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Series walk succeeded", {"tag", item.tag},
                  {"points", series->payload.sequence.size()});
        series_walk::Entry entry;
        // The entry text is built here in the worker, as soon as its reply arrives, so no reply is
        // kept after its walk ends.
        append_series_entry(entry.json, item.tag, spec->layout, series->payload);
        co_return entry;
    }
    if (std::holds_alternative<storage::response::NotFound>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Series walk: tag has no actor", {"tag", item.tag});
        co_return series_walk::Missing{};
    }
    if (std::holds_alternative<storage::response::Busy>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Series walk rejected: server overloaded", {"tag", item.tag});
        co_return series_walk::Busy{};
    }
    // Any other reply variant counts as a failed tag, and its debug text goes to the log.
    CV_LOG_IN(spans, Level::Debug, kTarget, "Unexpected dispatcher result for series walk", {"tag", item.tag},
              {"other", storage::debug_text(*reply)});
    co_return series_walk::Failed{};
}

// Explicit instantiations for both record types, so other translation units can call the walk
// without seeing this template body.
template asio::awaitable<SeriesWalkOutcome> walk_tag_series<ClientStats>(
    std::shared_ptr<runtime::Semaphore>, storage::DispatcherHandle<ClientStats>, SeriesPlanItem,
    std::shared_ptr<const SeriesWalkSpec>, logging::SpanStack);
template asio::awaitable<SeriesWalkOutcome> walk_tag_series<ServerStats>(
    std::shared_ptr<runtime::Semaphore>, storage::DispatcherHandle<ServerStats>, SeriesPlanItem,
    std::shared_ptr<const SeriesWalkSpec>, logging::SpanStack);

namespace {

// The walks of one call and their outcomes, shared by the call's workers.
struct WalkQueue {
    std::vector<SeriesPlanItem> plan;
    // Pre-sized before the workers start, so writing by index never reallocates under another
    // worker.
    std::vector<SeriesWalkOutcome> outcomes;  // one per plan item; each written by one worker
    // Each fetch-and-increment hands out one index, so every plan item is walked by exactly one
    // worker.
    std::atomic<std::size_t> next{0};
};

// Takes the next walk of the plan until none is left.
template <models::StatsRecord T>
asio::awaitable<void> walk_worker(std::shared_ptr<WalkQueue> queue,
                                  std::shared_ptr<runtime::Semaphore> semaphore,
                                  storage::DispatcherHandle<T> dispatcher,
                                  std::shared_ptr<const SeriesWalkSpec> spec, logging::SpanStack spans) {
    // A worker stops once the index it draws is at or past the plan size, and next may overshoot
    // harmlessly. For example, with 3 workers and 5 items, indices 0 to 2 go first and whichever
    // workers finish first take 3 and 4.
    for (std::size_t i = queue->next++; i < queue->plan.size(); i = queue->next++) {
        queue->outcomes[i] =
            co_await walk_tag_series<T>(semaphore, dispatcher, std::move(queue->plan[i]), spec, spans);
    }
}

// Runs every walk of the plan, joined inside the call on the call's executor, and returns their
// outcomes in plan order. The join is a few workers that each take the next walk in turn, as many
// as the call semaphore has permits (series_inflight, never more than the plan has tags): a walk
// costs no task of its own and never waits in the semaphore's queue, which for a thousand tags
// was a large part of the call's own cost. Cancelling the call cancels the walks running and
// abandons the rest, and the join waits for the workers: nothing of the call outlives it.
template <models::StatsRecord T>
asio::awaitable<std::vector<SeriesWalkOutcome>> run_walks(storage::DispatcherHandle<T> dispatcher,
                                                          std::vector<SeriesPlanItem> plan,
                                                          std::shared_ptr<const SeriesWalkSpec> spec,
                                                          std::uint64_t inflight, logging::SpanStack spans) {
    // The permit count is the smaller of series_inflight and the tag count, kept within 1 and the
    // semaphore's maximum. For example, inflight 8 with 3 tags gives 3, and inflight 0 still gives
    // 1.
    const std::uint64_t permits = std::clamp<std::uint64_t>(std::min<std::uint64_t>(inflight, plan.size()), 1,
                                                            runtime::Semaphore::max_permits);
    auto semaphore = std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(permits));
    auto queue = std::make_shared<WalkQueue>();
    // Resized from plan.size() before the plan is moved into the queue, so the two vectors have
    // equal length.
    queue->outcomes.resize(plan.size());
    queue->plan = std::move(plan);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    using Worker = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Worker> workers;
    workers.reserve(static_cast<std::size_t>(permits));
    for (std::uint64_t i = 0; i < permits; ++i) {
        // Deferred spawns do not start until the group waits on them, and every worker shares the
        // queue, semaphore and spec by shared pointer.
        workers.push_back(asio::co_spawn(executor, walk_worker<T>(queue, semaphore, dispatcher, spec, spans),
                                         asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(workers));
    // wait_for_all keeps the join open until every worker has ended. The first non-null exception,
    // such as the cancellation error or an InternalFault, is rethrown after all have finished.
    auto [order, failures] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    co_return std::move(queue->outcomes);
}

// The answer, or StorageError when no tag gave an entry and one failed.
Outcome<SeriesResult> assemble(const std::vector<std::string>& fields, const std::vector<std::string>& tags,
                               std::vector<SeriesWalkOutcome> outcomes) {
    std::vector<std::string> missing;
    std::vector<std::string> busy;
    std::vector<std::string> failed;
    std::size_t entries = 0;
    std::size_t entry_bytes = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (const auto* entry = std::get_if<series_walk::Entry>(&outcomes[i])) {
            ++entries;
            entry_bytes += entry->json.size() + 1;
        } else if (std::holds_alternative<series_walk::Missing>(outcomes[i])) {
            missing.push_back(tags[i]);
        } else if (std::holds_alternative<series_walk::Busy>(outcomes[i])) {
            busy.push_back(tags[i]);
        } else {
            failed.push_back(tags[i]);
        }
    }
    // StorageError only when no tag gave an entry and at least one failed. All-missing, all-busy
    // or an empty plan still answer, with empty series. For example, one entry plus one failure
    // answers and lists the failure.
    if (entries == 0 && !failed.empty()) return outcome::StorageError{};
    std::string out;
    out.reserve(entry_bytes + 128 + 72 * (missing.size() + busy.size() + failed.size() + fields.size()));
    // The top-level keys are written in byte order (busy, failed, fields, missing, series), like
    // the keys inside each entry.
    out += R"({"busy":)";
    append_string_list(out, busy);
    out += R"(,"failed":)";
    append_string_list(out, failed);
    out += R"(,"fields":)";
    append_string_list(out, fields);
    out += R"(,"missing":)";
    append_string_list(out, missing);
    out += R"(,"series":[)";
    bool first = true;
    for (auto& walked : outcomes) {
        auto* entry = std::get_if<series_walk::Entry>(&walked);
        if (entry == nullptr) continue;
        if (!first) out += ',';
        first = false;
        out += entry->json;
        // Releasing each entry's buffer right after copying it keeps the call from holding the
        // entries twice at once.
        std::string().swap(entry->json);  // the entry's copy is no longer needed
    }
    out += "]}";
    return series::Series{std::move(out)};
}

template <models::StatsRecord T>
asio::awaitable<Outcome<SeriesResult>> walk_plan(storage::DispatcherHandle<T> dispatcher, SeriesPlan plan,
                                                 std::uint64_t inflight, logging::SpanStack spans) {
    // The tags are copied out first because the items are moved into run_walks, and assemble needs
    // them by index.
    std::vector<std::string> tags;
    tags.reserve(plan.items.size());
    for (const auto& item : plan.items) tags.push_back(item.tag);
    // One layout and one field list are built per call and shared read-only by every walk.
    auto spec = std::make_shared<const SeriesWalkSpec>(
        SeriesWalkSpec{std::move(plan.series_fields), SeriesEntryLayout(plan.fields, plan.time)});
    std::vector<SeriesWalkOutcome> outcomes;
    // A tag_contains that matched nothing leaves the plan empty, so no workers start and assemble
    // writes an answer with empty lists.
    if (!plan.items.empty()) {
        outcomes = co_await run_walks<T>(std::move(dispatcher), std::move(plan.items), spec, inflight,
                                         std::move(spans));
    }
    co_return assemble(plan.fields, tags, std::move(outcomes));
}

}  // namespace

asio::awaitable<Outcome<SeriesResult>> get_series(SharedAppState state, SeriesRequest request,
                                                  SeriesCellCap cap, logging::SpanStack spans) {
    // Argument errors return before the gate is touched, so a refused request never takes a
    // permit.
    auto checked = check_series_request(*state, std::move(request), cap);
    if (!checked) co_return std::unexpected(ArgumentError{std::move(checked.error())});
    SeriesPlan plan = std::move(*checked);

    // Held until the call ends, however it ends.
    std::optional<runtime::SemaphorePermit> gate = state->series_gate.permits->try_acquire();
    if (!gate) co_return outcome::Busy{};

    if (plan.tag_contains) {
        // A listing error is passed through, Busy stays Busy, and any other answer that is not a
        // tag list becomes StorageError.
        auto listed = co_await list_tags_for_type(state, plan.type, spans);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        if (std::holds_alternative<outcome::Busy>(*listed)) co_return outcome::Busy{};
        auto* live = std::get_if<tags::Tags>(&*listed);
        if (live == nullptr) co_return outcome::StorageError{};
        std::vector<std::string> matched;
        for (auto& tag : live->tags) {
            // Live tags are moved into matched, so the listing is not used after this loop.
            if (tag_matches_filter(tag, std::nullopt, *plan.tag_contains)) matched.push_back(std::move(tag));
        }
        // Sorted so the entries come out in tag byte order. Explicit tags instead keep the order
        // they were requested in.
        std::sort(matched.begin(), matched.end());
        if (matched.size() > state->series_max_tags) {
            co_return std::unexpected(
                ArgumentError{fmt::format("tag_contains matched {} tags, exceeds maximum {} (configure "
                                          "endpoints.series_max_tags to raise)",
                                          matched.size(), state->series_max_tags)});
        }
        // The same cap and cell rule as check_series_request, now on the matched count, with
        // samples - 1 points.
        if (auto cells = check_cells(*state, cap, matched.size(), plan.samples - 1, plan.fields.size());
            !cells) {
            co_return std::unexpected(ArgumentError{std::move(cells.error())});
        }
        plan.items.reserve(matched.size());
        for (auto& tag : matched) {
            plan.items.push_back({std::move(tag), storage::series_mode::Samples{plan.samples}});
        }
    }

    const std::uint64_t inflight = state->series_inflight;
    // The type was already checked to be client or server, so anything not client walks server
    // records.
    if (plan.type == "client") {
        co_return co_await walk_plan<ClientStats>(state->client_dispatcher, std::move(plan), inflight,
                                                  std::move(spans));
    }
    co_return co_await walk_plan<ServerStats>(state->server_dispatcher, std::move(plan), inflight,
                                              std::move(spans));
}

}  // namespace corvantis::service
