// Diagnostic texts of the storage messages: one line per value, in the same shape as the records'
// own diagnostic text, for log fields and for the query layer's "unexpected reply" events.
#include "storage/tasks/debug_text.hpp"

#include <fmt/format.h>

#include <iterator>

#include "json/writer.hpp"
#include "models/record_json.hpp"

namespace corvantis::storage {
namespace {

// Builds "Name { a: 1, b: 2 }" one field at a time.
class FieldWriter {
  public:
    // Writes the name and the opening brace at once. The writer holds a reference to the target
    // string, and finish must run to close the brace. Each use in this file chains everything in
    // one expression on a local string.
    FieldWriter(std::string& out, std::string_view name) : out_(out) {
        out_.append(name);
        out_.append(" { ");
    }
    // Formats any value with fmt's default "{}", so V needs an fmt formatter. Numbers and bools
    // print bare, for example count: 3.
    template <class V>
    FieldWriter& add(std::string_view name, const V& value) {
        start(name);
        fmt::format_to(std::back_inserter(out_), "{}", value);
        return *this;
    }
    // Quoted through "{:?}", so embedded quotes or newlines are escaped and the whole text stays
    // on one line.
    FieldWriter& add_text(std::string_view name, std::string_view value) {
        start(name);
        append_quoted(out_, value);
        return *this;
    }
    // Appends text already built, such as lists, optionals and nested structures, without quoting,
    // so it keeps its own brackets.
    FieldWriter& add_raw(std::string_view name, std::string_view text) {
        start(name);
        out_.append(text);
        return *this;
    }
    void finish() { out_.append(" }"); }

    // Static so that code without a writer, such as the tag list, can quote strings the same way
    // named fields do.
    static void append_quoted(std::string& out, std::string_view text) {
        fmt::format_to(std::back_inserter(out), "{:?}", text);
    }

  private:
    // Puts ", " before every field but the first. Example: "X" then add("a",1) then add("b",2)
    // then finish gives "X { a: 1, b: 2 }". A writer with no fields gives "X {  }".
    void start(std::string_view name) {
        if (!first_) out_.append(", ");
        first_ = false;
        out_.append(name);
        out_.append(": ");
    }
    std::string& out_;
    bool first_ = true;
};

// The brackets are written even for an empty vector, giving "[]". The callback writes each item's
// text, and the function adds only the ", " separators.
template <class Item, class Append>
void append_list(std::string& out, const std::vector<Item>& items, Append&& append_item) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out.append(", ");
        append_item(out, items[i]);
    }
    out.push_back(']');
}

// An empty optional prints "None" without calling text_of. Otherwise the result is "Some(" plus
// text_of of the value plus ")". For example, 5 with the number lambda gives "Some(5)".
template <class V>
std::string optional_text(const std::optional<V>& value, auto&& text_of) {
    if (!value) return "None";
    return fmt::format("Some({})", text_of(*value));
}

std::string json_text(const boost::json::value& value) {
    return json::to_string(value);
}

// The records shown are the decoded blocks when decoding yields any. Only when it yields none does
// the plain records vector print, so the two lists are never shown together.
template <StatsRecord T>
std::string actor_response_text(const ActorResponse<T>& r) {
    // Records carried encoded show as the records they hold.
    const std::vector<Record<T>> decoded = r.blocks.decode_all();
    std::string records;
    append_list(records, decoded.empty() ? r.records : decoded,
                [](std::string& o, const Record<T>& rec) { o.append(models::debug_text(rec)); });
    std::string out;
    FieldWriter(out, "ActorResponse")
        .add_raw("records", records)
        .add("count", r.count)
        .add_raw("metadata", models::debug_text(r.metadata))
        .finish();
    return out;
}

// Each match prints as "(record text, delta)" inside the list.
template <StatsRecord T>
std::string changes_text(const ChangesResponse<T>& r) {
    std::string matches;
    append_list(matches, r.matches, [](std::string& o, const ChangeMatch<T>& m) {
        fmt::format_to(std::back_inserter(o), "({}, {})", models::debug_text(m.record), m.delta);
    });
    std::string out;
    FieldWriter(out, "ChangesResponse")
        .add_raw("matches", matches)
        .add("count", r.count)
        .add_raw("metadata", models::debug_text(r.metadata))
        .finish();
    return out;
}

// The totals JSON is embedded raw in its serialized form, not quoted.
std::string status_text(const StatusResponse& r) {
    std::string out;
    FieldWriter(out, "StatusResponse")
        .add_raw("totals", json_text(r.totals))
        .add_raw("metadata", models::debug_text(r.metadata))
        .finish();
    return out;
}

std::string window_text(const WindowAggregateResponse& r) {
    // Generic, so one lambda serves every optional numeric field whatever its integer type.
    // newest_json uses json_text instead.
    auto number = [](auto v) { return fmt::format("{}", v); };
    std::string out;
    FieldWriter(out, "WindowAggregateResponse")
        .add("samples", r.samples)
        .add("intervals", r.intervals)
        .add("restarts", r.restarts)
        .add_raw("totals", json_text(r.totals))
        .add_raw("earliest_timestamp", optional_text(r.earliest_timestamp, number))
        .add_raw("latest_timestamp", optional_text(r.latest_timestamp, number))
        .add_raw("newest_json", optional_text(r.newest_json, json_text))
        .add_raw("gauge_max", optional_text(r.gauge_max, number))
        .add("silence_secs", r.silence_secs)
        .finish();
    return out;
}

// Each column list is built in its own string first, so that add_raw can insert it whole into the
// field list.
std::string series_text(const SeriesWalkResponse& r) {
    std::string sequence, timestamp, restart, columns;
    append_list(sequence, r.sequence,
                [](std::string& o, std::uint64_t v) { o.append(fmt::format("{}", v)); });
    append_list(timestamp, r.timestamp,
                [](std::string& o, std::int64_t v) { o.append(fmt::format("{}", v)); });
    // Restart flags are written by hand as lowercase true and false.
    restart.push_back('[');
    for (std::size_t i = 0; i < r.restart.size(); ++i) {
        if (i != 0) restart.append(", ");
        restart.append(r.restart[i] ? "true" : "false");
    }
    restart.push_back(']');
    // Columns are a list of lists. Each cell is an optional number printed by the shared optional
    // text, as None or Some(v).
    append_list(columns, r.columns, [](std::string& o, const std::vector<std::optional<std::uint64_t>>& col) {
        append_list(o, col, [](std::string& oo, const std::optional<std::uint64_t>& cell) {
            oo.append(debug_text(cell));
        });
    });
    std::string out;
    FieldWriter(out, "SeriesWalkResponse")
        .add("run", r.run)
        .add("cursor", r.cursor)
        .add("min_sequence", r.min_sequence)
        .add("max_sequence", r.max_sequence)
        .add("gap", r.gap)
        .add("truncated", r.truncated)
        .add("reset", r.reset)
        .add_raw("sequence", sequence)
        .add_raw("timestamp", timestamp)
        .add_raw("restart", restart)
        .add_raw("columns", columns)
        .add("slots_read", r.slots_read)
        .finish();
    return out;
}

// Gives "Name(payload)". For example, "Ok" with "ActorResponse { ... }" becomes "Ok(ActorResponse
// { ... })".
std::string wrap(std::string_view name, const std::string& payload) {
    return fmt::format("{}({})", name, payload);
}

// One overload per response alternative. std::visit needs an overload for every alternative, so a
// new response kind will not compile until it is added here.
template <StatsRecord T>
struct ResponseText {
    std::string operator()(const response::Ok<T>& r) const {
        return wrap("Ok", actor_response_text(r.payload));
    }
    // Only the assigned sequence number is shown, for example "Inserted(42)".
    std::string operator()(const response::Inserted& r) const {
        return fmt::format("Inserted({})", r.sequence);
    }
    std::string operator()(const response::NotFound&) const { return "NotFound"; }
    // Prints the same ActorResponse text as Ok, under its own name.
    std::string operator()(const response::SequenceNotFound<T>& r) const {
        return wrap("SequenceNotFound", actor_response_text(r.payload));
    }
    std::string operator()(const response::CapacityExceeded&) const { return "CapacityExceeded"; }
    std::string operator()(const response::Busy&) const { return "Busy"; }
    // Each tag is quoted, so a tag containing a comma or bracket cannot be confused with the
    // list's own punctuation.
    std::string operator()(const response::Tags& r) const {
        std::string list;
        append_list(list, r.tags,
                    [](std::string& o, const std::string& t) { FieldWriter::append_quoted(o, t); });
        return wrap("Tags", list);
    }
    std::string operator()(const response::Evictions& r) const {
        std::string list;
        append_list(list, r.entries,
                    [](std::string& o, const EvictionRecord& e) { o.append(debug_text(e)); });
        return wrap("Evictions", list);
    }
    std::string operator()(const response::Status& r) const { return wrap("Status", status_text(r.payload)); }
    std::string operator()(const response::Changes<T>& r) const {
        return wrap("Changes", changes_text(r.payload));
    }
    std::string operator()(const response::WindowAggregate& r) const {
        return wrap("WindowAggregate", window_text(r.payload));
    }
    // The episodes payload has no text helper of its own, so its "EpisodesResponse { episodes:
    // [...] }" form is built here before wrapping.
    std::string operator()(const response::Episodes& r) const {
        std::string list;
        append_list(list, r.payload.episodes,
                    [](std::string& o, const Episode& e) { o.append(debug_text(e)); });
        std::string out;
        FieldWriter(out, "EpisodesResponse").add_raw("episodes", list).finish();
        return wrap("Episodes", out);
    }
    // Built the same way as episodes, with the span list as its single field.
    std::string operator()(const response::BucketPatterns& r) const {
        std::string list;
        append_list(list, r.payload.spans,
                    [](std::string& o, const BucketSpan& s) { o.append(debug_text(s)); });
        std::string out;
        FieldWriter(out, "BucketPatternsResponse").add_raw("spans", list).finish();
        return wrap("BucketPatterns", out);
    }
    std::string operator()(const response::Series& r) const { return wrap("Series", series_text(r.payload)); }
};

}  // namespace

// Any value other than Backward prints as "Forward".
std::string debug_text(Direction direction) {
    return direction == Direction::Backward ? "Backward" : "Forward";
}

// Any value other than Gauge prints as "Counter".
std::string debug_text(MetricKind kind) {
    return kind == MetricKind::Gauge ? "Gauge" : "Counter";
}

// Counter and Gauge walks show their field name quoted with their thresholds and gap. Session
// carries no fields and prints as its bare name.
std::string debug_text(const EpisodeSpec& walk) {
    struct Text {
        std::string operator()(const episode_spec::Counter& c) const {
            std::string out;
            FieldWriter(out, "Counter")
                .add_text("field", c.field)
                .add("min_delta", c.min_delta)
                .add("gap", c.gap)
                .finish();
            return out;
        }
        std::string operator()(const episode_spec::Gauge& g) const {
            std::string out;
            FieldWriter(out, "Gauge")
                .add_text("field", g.field)
                .add("min_value", g.min_value)
                .add("gap", g.gap)
                .finish();
            return out;
        }
        std::string operator()(const episode_spec::Session&) const { return "Session"; }
    };
    return std::visit(Text{}, walk);
}

// Follow's run goes through its own debug_text overload and is added raw, so it keeps that
// overload's form unquoted.
std::string debug_text(const SeriesMode& walk) {
    struct Text {
        std::string operator()(const series_mode::Samples& s) const {
            std::string out;
            FieldWriter(out, "Samples").add("samples", s.samples).finish();
            return out;
        }
        std::string operator()(const series_mode::Follow& f) const {
            std::string out;
            FieldWriter(out, "Follow")
                .add("after", f.after)
                .add("limit", f.limit)
                .add_raw("run", debug_text(f.run))
                .finish();
            return out;
        }
    };
    return std::visit(Text{}, walk);
}

// Counter and Gauge episodes share the span fields and differ in sum_delta and peak_delta versus
// peak. Restart's event is quoted via its model text.
std::string debug_text(const Episode& episode) {
    struct Text {
        std::string operator()(const episode::Counter& e) const {
            std::string out;
            FieldWriter(out, "Counter")
                .add("start_sequence", e.start_sequence)
                .add("end_sequence", e.end_sequence)
                .add("start_timestamp", e.start_timestamp)
                .add("end_timestamp", e.end_timestamp)
                .add("intervals", e.intervals)
                .add("sum_delta", e.sum_delta)
                .add("peak_delta", e.peak_delta)
                .finish();
            return out;
        }
        std::string operator()(const episode::Gauge& e) const {
            std::string out;
            FieldWriter(out, "Gauge")
                .add("start_sequence", e.start_sequence)
                .add("end_sequence", e.end_sequence)
                .add("start_timestamp", e.start_timestamp)
                .add("end_timestamp", e.end_timestamp)
                .add("intervals", e.intervals)
                .add("peak", e.peak)
                .finish();
            return out;
        }
        std::string operator()(const episode::Restart& e) const {
            std::string out;
            FieldWriter(out, "Restart")
                .add("sequence", e.sequence)
                .add("timestamp", e.timestamp)
                .add("previous_uptime_ms", e.previous_uptime_ms)
                .add("uptime_ms", e.uptime_ms)
                .add_text("event", models::event_text(e.event))
                .finish();
            return out;
        }
        std::string operator()(const episode::Final& e) const {
            std::string out;
            FieldWriter(out, "Final")
                .add("sequence", e.sequence)
                .add("timestamp", e.timestamp)
                .add("uptime_ms", e.uptime_ms)
                .finish();
            return out;
        }
    };
    return std::visit(Text{}, episode);
}

// Uses the same layout as the episode texts, except that spans count buckets rather than
// intervals.
std::string debug_text(const BucketSpan& span) {
    struct Text {
        std::string operator()(const bucket_span::Counter& s) const {
            std::string out;
            FieldWriter(out, "Counter")
                .add("start_sequence", s.start_sequence)
                .add("end_sequence", s.end_sequence)
                .add("start_timestamp", s.start_timestamp)
                .add("end_timestamp", s.end_timestamp)
                .add("buckets", s.buckets)
                .add("sum_delta", s.sum_delta)
                .add("peak_delta", s.peak_delta)
                .finish();
            return out;
        }
        std::string operator()(const bucket_span::Gauge& s) const {
            std::string out;
            FieldWriter(out, "Gauge")
                .add("start_sequence", s.start_sequence)
                .add("end_sequence", s.end_sequence)
                .add("start_timestamp", s.start_timestamp)
                .add("end_timestamp", s.end_timestamp)
                .add("buckets", s.buckets)
                .add("peak", s.peak)
                .finish();
            return out;
        }
    };
    return std::visit(Text{}, span);
}

// The tag is quoted, while both numeric fields print bare.
std::string debug_text(const EvictionRecord& entry) {
    std::string out;
    FieldWriter(out, "EvictionRecord")
        .add_text("tag", entry.tag)
        .add("last_timestamp", entry.last_timestamp)
        .add("silence_secs", entry.silence_secs)
        .finish();
    return out;
}

// Entry point for whole replies, used for log fields and unexpected-reply events. Dispatches on
// the active alternative through ResponseText.
template <StatsRecord T>
std::string debug_text(const StorageResponse<T>& response) {
    return std::visit(ResponseText<T>{}, response);
}

// These definitions satisfy the header's extern declarations; no other record type is
// instantiated.
template std::string debug_text<models::ClientStats>(const StorageResponse<models::ClientStats>&);
template std::string debug_text<models::ServerStats>(const StorageResponse<models::ServerStats>&);

}  // namespace corvantis::storage
