// The argument contract of every query operation, and the record each operation takes its
// arguments in. A contract lists the arguments in the order a tool reads them; the query-string
// record of the HTTP route has the same fields, its required ones checked in the same order. The
// HTTP routes, the MCP tools and the series body reader (structured_args.hpp) all read by it, and
// the tool catalogue takes its defaults from it.
//
// A record holds texts only, exactly as received: the operation's parsers judge them
// (arguments.hpp). Its `of` takes the values a reader read by the record's contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/argument_fields.hpp"
#include "service/arguments.hpp"

namespace corvantis::service {

// ---- defaults: each applied by its parser and shown by the tool catalogue ------------------------

inline constexpr std::uint64_t kRecordLimitDefault = 1;     // records of one tag
inline constexpr std::uint64_t kFleetLimitDefault = 20;     // rows, spans, episodes or matches: fleet answers
inline constexpr std::uint64_t kWindowSamplesDefault = 60;  // newest records per tag of a fleet window
inline constexpr std::uint64_t kSeriesPointsDefault = 60;   // points per tag of a series paint or follow
inline constexpr std::uint64_t kMinDeltaDefault = 1;
inline constexpr std::uint64_t kGapDefault = 0;
inline constexpr std::uint64_t kSkewSecsDefault = 2;
inline constexpr std::string_view kForward = "forward";
inline constexpr std::string_view kBackward = "backward";
inline constexpr std::string_view kRfc3339Time = "rfc3339";

// ---- the words of the arguments with a fixed vocabulary ------------------------------------------

inline constexpr std::string_view kRecordTypes[] = {"client", "server"};
inline constexpr std::string_view kRecordTypesOrBoth[] = {"client", "server", "both"};
inline constexpr std::string_view kDirections[] = {"forward", "backward"};
inline constexpr std::string_view kEvents[] = {"stats", "final"};
inline constexpr std::string_view kEpisodeKinds[] = {"counter", "gauge", "session"};
inline constexpr std::string_view kTimeFormats[] = {"rfc3339", "offset"};
inline constexpr std::string_view kAutoThreshold[] = {"auto"};

// ---- the contracts ---------------------------------------------------------------------------------

// g++ 12 warns about every member a designated initializer leaves to its default, which is what
// keeps these tables short.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace contract {

using Kind = ArgumentKind;

inline constexpr ArgumentField tags[] = {
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypesOrBoth},
};

// The record reads at either end of the ring: a tool checks the limit as it reads it.
inline constexpr ArgumentField latest[] = {
    {.name = "tag", .presence = Presence::Required},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "limit", .kind = Kind::Integer, .fallback = kRecordLimitDefault, .check = ArgumentCheck::Limit},
};
inline constexpr ArgumentField oldest[] = {
    {.name = "tag", .presence = Presence::Required},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "limit", .kind = Kind::Integer, .fallback = kRecordLimitDefault, .check = ArgumentCheck::Limit},
};
// No limit: the whole buffer.
inline constexpr ArgumentField dump[] = {
    {.name = "tag", .presence = Presence::Required},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "limit", .kind = Kind::Integer, .check = ArgumentCheck::Limit},
};

// The route answers an absent seq itself, with "missing required query parameter: seq".
inline constexpr ArgumentField sequence[] = {
    {.name = "tag", .presence = Presence::Required},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "seq",
     .kind = Kind::Integer,
     .presence = Presence::RequiredInJson,
     .check = ArgumentCheck::Sequence,
     .kind_refusal = "seq must be a non-negative integer"},
    {.name = "limit", .kind = Kind::Integer, .fallback = kRecordLimitDefault, .check = ArgumentCheck::Limit},
    {.name = "direction", .fallback = kForward, .choices = kDirections, .check = ArgumentCheck::Direction},
};

inline constexpr ArgumentField status[] = {
    {.name = "tag", .presence = Presence::Required},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
};

inline constexpr ArgumentField snapshot[] = {
    {.name = "tag", .presence = Presence::Required},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "limit", .kind = Kind::Integer, .fallback = kRecordLimitDefault, .check = ArgumentCheck::Limit},
    {.name = "fields", .kind = Kind::TextList},
};

inline constexpr ArgumentField range[] = {
    {.name = "tag", .presence = Presence::Required},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "from"},
    {.name = "to"},
    {.name = "limit", .kind = Kind::Integer, .fallback = kRecordLimitDefault},
    {.name = "direction", .fallback = kForward, .choices = kDirections},
    {.name = "event", .choices = kEvents},
    {.name = "fields", .kind = Kind::TextList},
};

inline constexpr ArgumentField changes[] = {
    {.name = "tag", .presence = Presence::Required},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "field", .presence = Presence::Required},
    {.name = "min_delta", .kind = Kind::Integer, .fallback = kMinDeltaDefault},
    {.name = "from"},
    {.name = "to"},
    {.name = "limit", .kind = Kind::Integer, .fallback = kRecordLimitDefault},
    {.name = "direction", .fallback = kForward, .choices = kDirections},
    {.name = "fields", .kind = Kind::TextList},
};

inline constexpr ArgumentField overview[] = {
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypesOrBoth},
    {.name = "tag"},
    {.name = "tag_contains"},
    {.name = "samples", .kind = Kind::Integer, .fallback = kWindowSamplesDefault},
    {.name = "from"},
    {.name = "to"},
};

inline constexpr ArgumentField episodes[] = {
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypesOrBoth},
    {.name = "tag"},
    {.name = "tag_contains"},
    {.name = "samples", .kind = Kind::Integer, .fallback = kWindowSamplesDefault},
    {.name = "from"},
    {.name = "to"},
    {.name = "field"},
    {.name = "min_delta", .kind = Kind::Integer, .fallback = kMinDeltaDefault},
    {.name = "min_value", .kind = Kind::Integer},
    {.name = "gap", .kind = Kind::Integer, .fallback = kGapDefault},
    {.name = "limit", .kind = Kind::Integer, .fallback = kFleetLimitDefault},
    {.name = "direction", .fallback = kBackward, .choices = kDirections},
    {.name = "kind", .choices = kEpisodeKinds},
};

// The operation refuses an absent tag or field itself, after the type.
inline constexpr ArgumentField correlated[] = {
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "tag", .presence = Presence::RequiredInJson},
    {.name = "field", .presence = Presence::RequiredInJson},
    {.name = "tag_contains"},
    {.name = "samples", .kind = Kind::Integer, .fallback = kWindowSamplesDefault},
    {.name = "from"},
    {.name = "to"},
    {.name = "min_delta", .kind = Kind::Integer, .fallback = kMinDeltaDefault, .choices = kAutoThreshold},
    {.name = "min_value", .kind = Kind::Integer, .choices = kAutoThreshold},
    {.name = "gap", .kind = Kind::Integer, .fallback = kGapDefault},
    {.name = "skew_secs", .kind = Kind::Integer, .fallback = kSkewSecsDefault},
    {.name = "limit", .kind = Kind::Integer, .fallback = kFleetLimitDefault},
};

// The health answer has no time window: a bound is refused before anything else is read.
inline constexpr ArgumentField health[] = {
    {.name = "from", .kind = Kind::Refused, .refusal = "health does not accept from or to"},
    {.name = "to", .kind = Kind::Refused, .refusal = "health does not accept from or to"},
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypesOrBoth},
    {.name = "tag"},
    {.name = "tag_contains"},
    {.name = "samples", .kind = Kind::Integer, .fallback = kWindowSamplesDefault},
    {.name = "rtt_warn_ns", .kind = Kind::Integer},
    {.name = "limit", .kind = Kind::Integer, .fallback = kFleetLimitDefault},
};

// The operation refuses an absent field itself, after the type.
inline constexpr ArgumentField buckets[] = {
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypesOrBoth},
    {.name = "field", .presence = Presence::RequiredInJson},
    {.name = "tag"},
    {.name = "tag_contains"},
    {.name = "min_delta", .kind = Kind::Integer, .fallback = kMinDeltaDefault},
    {.name = "min_value", .kind = Kind::Integer},
    {.name = "from"},
    {.name = "to"},
    {.name = "limit", .kind = Kind::Integer, .fallback = kFleetLimitDefault},
};

// A paint names tags (or tag_contains), a follow hands back cursors; the operation checks which
// arguments go together.
inline constexpr ArgumentField series[] = {
    {.name = "type", .presence = Presence::Required, .choices = kRecordTypes},
    {.name = "from", .kind = Kind::Refused, .refusal = "series does not accept from or to"},
    {.name = "to", .kind = Kind::Refused, .refusal = "series does not accept from or to"},
    {.name = "tag", .kind = Kind::TagList},
    {.name = "after", .kind = Kind::Cursors},
    {.name = "fields", .kind = Kind::TextList, .presence = Presence::Required},
    {.name = "samples", .kind = Kind::Integer, .fallback = kSeriesPointsDefault},
    {.name = "limit", .kind = Kind::Integer, .fallback = kSeriesPointsDefault},
    {.name = "tag_contains"},
    {.name = "time", .fallback = kRfc3339Time, .choices = kTimeFormats},
};

}  // namespace contract

#pragma GCC diagnostic pop

// ---- the records -------------------------------------------------------------------------------------

struct TagsArguments {  // contract::tags
    std::string type;
    static TagsArguments of(ArgumentValues& values);
};

struct TagLimitArguments {  // contract::latest, contract::oldest, contract::dump
    std::string tag;
    std::string type;
    OptionalText limit;
    static TagLimitArguments of(ArgumentValues& values);
};

struct SequenceArguments {  // contract::sequence
    std::string tag;
    std::string type;
    OptionalText seq, limit, direction;
    static SequenceArguments of(ArgumentValues& values);
};

struct TagArguments {  // contract::status
    std::string tag;
    std::string type;
    static TagArguments of(ArgumentValues& values);
};

struct SnapshotArguments {  // contract::snapshot
    std::string tag;
    std::string type;
    OptionalText limit, fields;
    static SnapshotArguments of(ArgumentValues& values);
};

struct RangeArguments {  // contract::range
    std::string tag;
    std::string type;
    OptionalText from, to, limit, direction, event, fields;
    static RangeArguments of(ArgumentValues& values);
};

struct ChangesArguments {  // contract::changes
    std::string tag;
    std::string type;
    std::string field;  // the counter to watch
    OptionalText min_delta, from, to, limit, direction, fields;
    static ChangesArguments of(ArgumentValues& values);
};

struct OverviewArguments {  // contract::overview
    std::string type;
    OptionalText tag, tag_contains, samples, from, to;
    static OverviewArguments of(ArgumentValues& values);
};

struct EpisodesArguments {  // contract::episodes
    std::string type;
    OptionalText tag, tag_contains, samples, from, to;
    OptionalText field, min_delta, min_value, gap, limit, direction, kind;
    static EpisodesArguments of(ArgumentValues& values);
};

// `min_delta` (counter fields) and `min_value` (gauge fields) may be "auto".
struct CorrelatedArguments {  // contract::correlated
    std::string type;
    OptionalText tag, tag_contains, field, samples, from, to, min_delta, min_value, gap, skew_secs, limit;
    static CorrelatedArguments of(ArgumentValues& values);
};

struct HealthArguments {  // contract::health
    std::string type;
    OptionalText tag, tag_contains, samples, rtt_warn_ns, limit;
    static HealthArguments of(ArgumentValues& values);
};

struct BucketsArguments {  // contract::buckets
    std::string type;
    OptionalText field, tag, tag_contains, min_delta, min_value, from, to, limit;
    static BucketsArguments of(ArgumentValues& values);
};

// One follow cursor as received: the tag, and the rest after the first ":" ("RUN:SEQUENCE" or
// "SEQUENCE", further colons included).
struct SeriesCursorText {
    std::string tag;
    std::string cursor;
    friend bool operator==(const SeriesCursorText&, const SeriesCursorText&) = default;
};

// The arguments of one series call (contract::series), as texts. Items stay exactly as received:
// untrimmed, empty items and repeats included; the operation validates them.
struct SeriesRequest {
    std::string type;
    std::vector<std::string> tags;
    std::vector<SeriesCursorText> cursors;
    std::vector<std::string> fields;
    OptionalText samples;
    OptionalText limit;
    OptionalText tag_contains;
    OptionalText time;
    // The lists split at their commas, each cursor at its first ":"; a cursor without one is
    // refused with the cursor form message.
    static Parsed<SeriesRequest> of(ArgumentValues& values);
};

}  // namespace corvantis::service
