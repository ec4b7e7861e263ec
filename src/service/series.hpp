// The series operation: aligned per-point columns of chosen counter and gauge fields for many tags
// of one record type in one call, either painted (the newest points of named tags, or of every live
// tag whose name contains a text) or followed (the points after cursors an earlier answer handed
// out). It is the one operation that walks several tags at once.
//
// A call checks every argument first, then takes a permit of the process-wide SeriesGate without
// waiting (none free: Busy), then runs one walk per planned tag, joined inside the call, at most
// `series_inflight` (and never more than the plan's tags) at a time. Every permit is an RAII
// object: a call that ends, fails or is cancelled (client gone, request timeout) returns its gate
// permit and its walk permits at once, and walks still waiting for a permit never reach storage.
// The HTTP routes and the MCP tool call the same operation; they differ only in the cell cap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logging/log.hpp"
#include "service/app_state.hpp"
#include "service/outcomes.hpp"
#include "service/structured_args.hpp"
#include "storage/tasks/messages.hpp"

namespace corvantis::service {

// Which cell cap a call obeys: endpoints.series_max_cells alone (HTTP), or the smaller of it and
// mcp.series_max_cells (MCP).
enum class SeriesCellCap : std::uint8_t { Http, Mcp };

// How an entry shows the points' times: RFC 3339 texts ("timestamp"), or "t0" and millisecond
// offsets from it ("dt_ms").
enum class SeriesTimeMode : std::uint8_t { Rfc3339, Offset };

// The key order of the entries of one call, worked out once: the fixed keys and one key per field,
// in ascending byte order.
class SeriesEntryLayout {
  public:
    SeriesEntryLayout(std::vector<std::string> fields, SeriesTimeMode mode);

    const std::vector<std::string>& fields() const noexcept { return fields_; }
    SeriesTimeMode mode() const noexcept { return mode_; }

    enum class Key : std::uint8_t {
        Cursor,
        DtMs,
        Gap,
        MaxSequence,
        MinSequence,
        Next,
        Reset,
        Restart,
        Run,
        Sequence,
        T0,
        Tag,
        Timestamp,
        Truncated,
        Field,
    };
    struct Slot {
        Key key;
        std::size_t field = 0;  // for Key::Field: the index in fields()
        std::string prefix;     // `"name":`, with the separating comma for every slot but the first
    };
    const std::vector<Slot>& slots() const noexcept { return slots_; }

  private:
    std::vector<std::string> fields_;
    SeriesTimeMode mode_;
    std::vector<Slot> slots_;
};

// One entry of the "series" array: the tag's columns and its follow state ("run" as 16 lowercase
// hex digits, "cursor", and "next", the TAG:RUN:SEQUENCE text to send back as `after`). A reply
// whose columns do not match the fields is an internal fault.
void append_series_entry(std::string& out, std::string_view tag, const SeriesEntryLayout& layout,
                         const storage::SeriesWalkResponse& reply);
std::string format_series_entry(std::string_view tag, const std::vector<std::string>& fields,
                                const storage::SeriesWalkResponse& reply, SeriesTimeMode mode);

// One walk of the plan: the tag and how to walk it.
struct SeriesPlanItem {
    std::string tag;
    storage::SeriesMode mode;
};

// A call's arguments after every check that needs no storage.
struct SeriesPlan {
    std::string type;  // "client" or "server"
    SeriesTimeMode time = SeriesTimeMode::Rfc3339;
    std::vector<std::string> fields;                  // de-duplicated, first occurrence first
    std::vector<storage::SeriesField> series_fields;  // the same names with their kinds
    std::uint64_t samples = 0;                        // paint depth (paint only)
    std::optional<std::string> tag_contains;          // paint by substring: the plan is built later
    std::vector<SeriesPlanItem> items;                // explicit tags or follow cursors, in request order
};

// The twelve argument checks in their fixed order; the first refusal is the message.
Parsed<SeriesPlan> check_series_request(const AppState& state, SeriesRequest request, SeriesCellCap cap);

// The outcome of one walk.
namespace series_walk {
struct Entry {
    std::string json;  // the formatted entry
};
struct Missing {};  // the tag has no actor
struct Busy {};     // a channel on the way was full
struct Failed {};   // storage closed, dropped the reply, or answered out of kind
}  // namespace series_walk
using SeriesWalkOutcome =
    std::variant<series_walk::Entry, series_walk::Missing, series_walk::Busy, series_walk::Failed>;

// What every walk of one call shares, read only.
struct SeriesWalkSpec {
    std::vector<storage::SeriesField> series_fields;
    SeriesEntryLayout layout;
};

// One walk: waits for a permit of the call's semaphore (holding it to the end, formatting
// included), sends one SeriesWalk and classifies the reply with one debug event. A walk whose call
// was cancelled while it waited sends nothing.
template <models::StatsRecord T>
boost::asio::awaitable<SeriesWalkOutcome> walk_tag_series(std::shared_ptr<runtime::Semaphore> semaphore,
                                                          storage::DispatcherHandle<T> dispatcher,
                                                          SeriesPlanItem item,
                                                          std::shared_ptr<const SeriesWalkSpec> spec,
                                                          logging::SpanStack spans);

// The whole call. Success is the answer {"busy","failed","fields","missing","series"}; an answer
// without an entry but with a failed tag is StorageError.
boost::asio::awaitable<Outcome<SeriesResult>> get_series(SharedAppState state, SeriesRequest request,
                                                         SeriesCellCap cap, logging::SpanStack spans = {});

}  // namespace corvantis::service
