// The table of the MCP server's tools, in the order tools/list gives them: each tool's definition as
// JSON text (description, input schema, output schema) beside the function that runs it.
//
// The schemas are written here as readable data, properties in the order a reader meets them; the
// canonical writer puts every object's keys in byte order when the answer goes out, while arrays
// ("required", "enum", "oneOf", type unions) keep the order written. An input schema names the
// arguments of its operation's contract (service/contracts.hpp), which supplies their defaults. A
// string value "@name" stands for a shared piece that tool_definition puts in its place on every
// request (see expand_catalogue_markers): an output schema used by several tools, or one of the two
// configured series limits. Nothing of the answer is cached: every tools/list parses these texts anew and
// writes some 32 KB, about 0.3 ms of CPU (bench/mcp_bench, BM_ListToolsBuild). Clients list the
// tools once per session, so the catalogue stays readable rather than fast.
#include <fmt/format.h>

#include <stdexcept>

#include "json/reader.hpp"
#include "mcp/tool_bodies.hpp"
#include "mcp/tools.hpp"
#include "models/records.hpp"
#include "service/contracts.hpp"

namespace corvantis::mcp {
namespace {

namespace contract = service::contract;

// ---- shared output schemas ----------------------------------------------------------------------

// An answer with records and the tag's buffer metadata. The record item names only the three keys
// every record has; its own fields fall under additionalProperties.
constexpr std::string_view kRecordsOutputSchema = R"json({
  "type": "object",
  "properties": {
    "records": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "tag": {"type": "string"},
          "sequence": {"type": "integer"},
          "timestamp": {"type": "string", "description": "RFC 3339 sender timestamp"}
        },
        "required": ["tag", "sequence", "timestamp"],
        "additionalProperties": true
      }
    },
    "metadata": {
      "type": "object",
      "additionalProperties": true,
      "description": "Buffer metadata (count, capacity, sequence bounds, timestamps); present when the buffer is populated"
    }
  },
  "required": ["records"]
})json";

// What the record item of a change scan adds: every match carries its delta.
constexpr std::string_view kChangeDeltaProperty = R"json({
  "type": "integer",
  "description": "Interval delta of the watched counter (changes matches only)"
})json";

// One record type's tag list (the halves of the list_tags answer for both types).
constexpr std::string_view kListTagsOutputSchema = R"json({
  "type": "object",
  "properties": {
    "tags": {"type": "array", "items": {"type": "string"}},
    "count": {"type": "integer"}
  },
  "required": ["tags", "count"]
})json";

// The status answer, whole for get_status and under "status" of get_snapshot.
constexpr std::string_view kStatusOutputSchema = R"json({
  "type": "object",
  "properties": {
    "metadata": {"type": "object", "additionalProperties": true},
    "status": {
      "type": "object",
      "description": "Window-delta counters plus tag and type",
      "additionalProperties": true
    }
  }
})json";

// One episode of the episodes and correlated answers.
constexpr std::string_view kEpisodeItemSchema = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string"},
    "type": {"type": "string"},
    "kind": {"type": "string", "description": "counter, gauge, restart, or final"},
    "field": {"type": "string", "description": "Watched field (counter and gauge episodes only)"},
    "start_timestamp": {"type": "string", "description": "RFC 3339 sender timestamp of the first matching interval"},
    "end_timestamp": {"type": "string", "description": "RFC 3339 sender timestamp of the last matching interval"},
    "start_sequence": {"type": "integer"},
    "end_sequence": {"type": "integer"},
    "intervals": {
      "type": "integer",
      "description": "Matching intervals only; gap records add nothing (counter and gauge episodes only)"
    }
  },
  "additionalProperties": true
})json";

// ---- collect and list_tags ----------------------------------------------------------------------

constexpr std::string_view kCollectInput = R"json({
  "type": "object",
  "properties": {
    "payload": {
      "type": ["string", "object"],
      "description": "Stats payload as a JSON object, or as a JSON string of it (must include tag, timestamp, event fields)"
    }
  },
  "required": ["payload"]
})json";

// The collect answer declares a status string and an integer sequence, and requires both.
// additionalProperties is left unset here, which JSON Schema treats as allowing further keys. The
// body may therefore add keys without failing validation against this schema.
constexpr std::string_view kCollectOutput = R"json({
  "type": "object",
  "properties": {
    "status": {"type": "string"},
    "sequence": {"type": "integer"}
  },
  "required": ["status", "sequence"]
})json";

// type is the one required argument. Unlike the single-tag reads, whose enum stops at client and
// server, this enum also accepts "both". A both-call is the case described by the second branch of
// kListTagsOutput, with one tag list per type.
constexpr std::string_view kListTagsInput = R"json({
  "type": "object",
  "properties": {
    "type": {"type": "string", "enum": ["client", "server", "both"], "description": "Stats type to list tags for"}
  },
  "required": ["type"]
})json";

// The two branches require disjoint keys: tags, type and count against client and server. Any
// answer of either shape therefore matches exactly one branch, as oneOf demands. In the second
// branch each half is expanded from @list_tags_output_schema, which carries tags and count but no
// type key, since the property name already says the type.
constexpr std::string_view kListTagsOutput = R"json({
  "type": "object",
  "oneOf": [
    {
      "type": "object",
      "properties": {
        "tags": {"type": "array", "items": {"type": "string"}},
        "type": {"type": "string", "enum": ["client", "server"]},
        "count": {"type": "integer"}
      },
      "required": ["tags", "type", "count"]
    },
    {
      "type": "object",
      "properties": {
        "client": "@list_tags_output_schema",
        "server": "@list_tags_output_schema"
      },
      "required": ["client", "server"]
    }
  ]
})json";

// ---- single-tag record reads --------------------------------------------------------------------

constexpr std::string_view kGetLatestInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string", "description": "Tag to query"},
    "type": {"type": "string", "enum": ["client", "server"]},
    "limit": {"type": "integer", "minimum": 1}
  },
  "required": ["tag", "type"]
})json";

// The same properties as get_latest's input, with limit at least 1 and only tag and type required.
// The default of 1 for an omitted limit, named in the tool description, is not written here. It
// belongs to contract::oldest, which the catalogue row pairs with this schema.
constexpr std::string_view kGetOldestInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string"},
    "type": {"type": "string", "enum": ["client", "server"]},
    "limit": {"type": "integer", "minimum": 1}
  },
  "required": ["tag", "type"]
})json";

// Only limit's description differs from the other single-tag reads, because an omitted limit here
// means the whole buffer rather than one record. A limit that is given caps the answer from the
// oldest end.
constexpr std::string_view kDumpTagInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string"},
    "type": {"type": "string", "enum": ["client", "server"]},
    "limit": {"type": "integer", "minimum": 1, "description": "Oldest-prefix cap; omit for the full buffer"}
  },
  "required": ["tag", "type"]
})json";

// seq is required besides tag and type because it anchors the walk. direction only chooses which
// way limit records are taken from that anchor; the tool description states that the answer is
// ascending in both directions.
constexpr std::string_view kGetSequenceInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string"},
    "type": {"type": "string", "enum": ["client", "server"]},
    "seq": {"type": "integer", "description": "Anchor sequence number"},
    "limit": {"type": "integer", "minimum": 1},
    "direction": {"type": "string", "enum": ["forward", "backward"]}
  },
  "required": ["tag", "type", "seq"]
})json";

// from and to are only typed as strings, so the schema does not check their RFC 3339 form. fields
// carries the type union ["string", "array"] so that a comma-separated string or an array is
// accepted. In JSON Schema its items rule applies only when an array is sent.
constexpr std::string_view kGetRangeInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string"},
    "type": {"type": "string", "enum": ["client", "server"]},
    "from": {"type": "string", "description": "Inclusive lower bound, RFC 3339 (e.g. 2026-08-18T12:00:00Z). Omit for no lower bound."},
    "to": {"type": "string", "description": "Inclusive upper bound, RFC 3339. Omit for no upper bound."},
    "limit": {"type": "integer", "minimum": 1},
    "direction": {"type": "string", "enum": ["forward", "backward"]},
    "event": {"type": "string", "enum": ["stats", "final"], "description": "Optional event kind filter"},
    "fields": {
      "type": ["string", "array"],
      "items": {"type": "string"},
      "description": "Record field names to keep, as a comma-separated string or an array of strings; unnamed keys are dropped and tag, sequence, timestamp always remain"
    }
  },
  "required": ["tag", "type"]
})json";

// The counter sentence takes the place of "{}" (changes_counter_sentence).
constexpr std::string_view kGetChangesDescription =
    "Find records where a cumulative counter jumped: a match is a record whose interval delta (this record "
    "minus its sequence predecessor) is >= min_delta; each match carries an extra \"delta\" field. The oldest "
    "buffered record never matches (its predecessor is gone); intervals are skipped when the sender restarted "
    "(uptime_ms did not strictly increase); subtraction is saturating (counter resets yield 0, never "
    "negatives). The optional RFC 3339 window filters the matched records only \u2014 the predecessor may lie "
    "outside it. {} Use direction=backward with limit to find the most recent changes. An omitted limit "
    "defaults to 1. Optional fields projects each matched record down to the named fields plus tag, sequence, "
    "timestamp, and delta.";

// field is required on top of tag and type, but its allowed values are not enumerated here. The
// description points to the tool description, whose counter sentence is built by
// changes_counter_sentence from the record traits' counter lists. min_delta starts at 1. The
// fields projection keeps delta as well as tag, sequence and timestamp.
constexpr std::string_view kGetChangesInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string"},
    "type": {"type": "string", "enum": ["client", "server"]},
    "field": {"type": "string", "description": "Cumulative counter to watch (see tool description for the per-type whitelist)"},
    "min_delta": {"type": "integer", "minimum": 1},
    "from": {"type": "string", "description": "Inclusive lower bound, RFC 3339. Omit for no lower bound."},
    "to": {"type": "string", "description": "Inclusive upper bound, RFC 3339. Omit for no upper bound."},
    "limit": {"type": "integer", "minimum": 1},
    "direction": {"type": "string", "enum": ["forward", "backward"]},
    "fields": {
      "type": ["string", "array"],
      "items": {"type": "string"},
      "description": "Record field names to keep, as a comma-separated string or an array of strings; unnamed keys are dropped and tag, sequence, timestamp, and delta always remain"
    }
  },
  "required": ["tag", "type", "field"]
})json";

// The plain tag-and-type input, for a tool that takes no further argument. In kTools only
// get_status uses it.
constexpr std::string_view kTagTypeInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string"},
    "type": {"type": "string", "enum": ["client", "server"]}
  },
  "required": ["tag", "type"]
})json";

// Like get_latest's input plus fields. As its description says, the projection reaches only
// latest.records and never the status totals, so the status half of the answer keeps its full
// shape.
constexpr std::string_view kGetSnapshotInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string"},
    "type": {"type": "string", "enum": ["client", "server"]},
    "limit": {"type": "integer", "minimum": 1},
    "fields": {
      "type": ["string", "array"],
      "items": {"type": "string"},
      "description": "Record field names to keep in latest.records, as a comma-separated string or an array of strings; unnamed keys are dropped and tag, sequence, timestamp always remain; status totals are never projected"
    }
  },
  "required": ["tag", "type"]
})json";

// Both properties are whole-string markers, so expansion swaps each string for a full schema
// object. status gets the get_status answer schema and latest gets the records schema without
// delta. Each snapshot answer thus nests one answer shape of each of those tools.
constexpr std::string_view kGetSnapshotOutput = R"json({
  "type": "object",
  "properties": {
    "status": "@status_output_schema",
    "latest": "@records_output_schema"
  },
  "required": ["status", "latest"]
})json";

// ---- fleet questions ----------------------------------------------------------------------------

constexpr std::string_view kGetOverviewInput = R"json({
  "type": "object",
  "properties": {
    "type": {"type": "string", "enum": ["client", "server", "both"], "description": "Stats type to build rows for"},
    "tag": {"type": "string", "description": "Exact tag filter; a missing tag simply has no row"},
    "tag_contains": {"type": "string", "description": "Case-sensitive substring filter on the tag name"},
    "samples": {"type": "integer", "minimum": 1, "description": "Newest N records per tag; cannot be combined with from or to"},
    "from": {"type": "string", "description": "Inclusive lower bound, RFC 3339. Omit for no lower bound."},
    "to": {"type": "string", "description": "Inclusive upper bound, RFC 3339. Omit for no upper bound."}
  },
  "required": ["type"]
})json";

// rows, count and evicted must be present in every answer. Row items and eviction items declare
// only a few keys and leave the rest to additionalProperties. A new per-row counter therefore
// validates without any change to this schema.
constexpr std::string_view kGetOverviewOutput = R"json({
  "type": "object",
  "properties": {
    "rows": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "tag": {"type": "string"},
          "type": {"type": "string"},
          "silence_secs": {"type": "integer", "description": "Seconds since corvantis last inserted into this tag"},
          "samples": {"type": "integer"}
        },
        "additionalProperties": true
      }
    },
    "count": {"type": "integer"},
    "evicted": {
      "type": "array",
      "description": "Recently idle-evicted tags, oldest eviction first; client entries before server entries",
      "items": {
        "type": "object",
        "properties": {
          "tag": {"type": "string"},
          "type": {"type": "string", "description": "client or server"},
          "last_timestamp": {"type": "string", "description": "RFC 3339 sender timestamp of the newest record before eviction; omitted when the evicted buffer was empty"},
          "silence_secs": {"type": "integer", "description": "Seconds since corvantis last inserted, at eviction"}
        },
        "additionalProperties": true
      }
    }
  },
  "required": ["rows", "count", "evicted"]
})json";

// Only type is required. The rules that depend on kind appear only in descriptions: field for
// counter and gauge, min_value for gauge, and none of field, min_delta, min_value or gap for
// session. The same holds for the exclusion of samples with from or to. This schema does not
// enforce any of them, so a call that breaks them still passes schema validation.
constexpr std::string_view kGetEpisodesInput = R"json({
  "type": "object",
  "properties": {
    "type": {"type": "string", "enum": ["client", "server", "both"], "description": "Stats type to find episodes for"},
    "tag": {"type": "string", "description": "Exact tag filter; a missing tag simply has no episodes"},
    "tag_contains": {"type": "string", "description": "Case-sensitive substring filter on the tag name"},
    "samples": {"type": "integer", "minimum": 1, "description": "Newest N records per tag; cannot be combined with from or to"},
    "from": {"type": "string", "description": "Inclusive lower bound, RFC 3339. Omit for no lower bound."},
    "to": {"type": "string", "description": "Inclusive upper bound, RFC 3339. Omit for no upper bound."},
    "field": {"type": "string", "description": "Cumulative counter (kind=counter) or client RTT gauge (kind=gauge) to watch; required for both"},
    "min_delta": {"type": "integer", "minimum": 1, "description": "Minimum per-interval delta (kind=counter only)"},
    "min_value": {"type": "integer", "minimum": 1, "description": "Minimum gauge value that matches (required, kind=gauge only)"},
    "gap": {"type": "integer", "minimum": 0, "description": "Clean misses tolerated inside a run before it closes"},
    "limit": {"type": "integer", "minimum": 1},
    "direction": {"type": "string", "enum": ["forward", "backward"]},
    "kind": {
      "type": "string",
      "enum": ["counter", "gauge", "session"],
      "description": "Episode kind; when omitted it is inferred from field (a client RTT gauge name infers gauge, anything else infers counter); kind=session takes none of field, min_delta, min_value, or gap"
    }
  },
  "required": ["type"]
})json";

// Episode items come from the @episode_item_schema marker placed as the value of items, which
// expansion reaches because it walks into every object member. Only episodes and count are
// required; truncated appears only when the limit dropped episodes.
constexpr std::string_view kGetEpisodesOutput = R"json({
  "type": "object",
  "properties": {
    "episodes": {"type": "array", "items": "@episode_item_schema"},
    "count": {"type": "integer"},
    "truncated": {"type": "boolean", "description": "Present and true only when the limit dropped episodes"}
  },
  "required": ["episodes", "count"]
})json";

// min_delta and min_value each accept either an integer of at least 1 or the single string "auto".
// This is written as oneOf, and because the two branches differ in type no value can match both.
// skew_secs is bounded to 0..3600. type has no "both", unlike get_episodes. tag, type and field
// are all required.
constexpr std::string_view kGetCorrelatedInput = R"json({
  "type": "object",
  "properties": {
    "tag": {"type": "string", "description": "Reference tag whose symptom is correlated; a missing tag simply has no episodes"},
    "type": {"type": "string", "enum": ["client", "server"], "description": "Stats type to correlate within; single-type only, no both"},
    "field": {"type": "string", "description": "Cumulative counter (counter kind) or client RTT gauge (gauge kind) to watch; kind is inferred from field"},
    "tag_contains": {"type": "string", "description": "Case-sensitive substring filter on candidate tags; the reference tag is exempt"},
    "samples": {"type": "integer", "minimum": 1, "description": "Newest N records per tag, reference and candidates; cannot be combined with from or to"},
    "from": {"type": "string", "description": "Inclusive lower bound, RFC 3339. Omit for no lower bound."},
    "to": {"type": "string", "description": "Inclusive upper bound, RFC 3339. Omit for no upper bound."},
    "min_delta": {
      "oneOf": [{"type": "integer", "minimum": 1}, {"type": "string", "enum": ["auto"]}],
      "description": "Minimum per-interval delta (counter kind only), or the string \"auto\": half the reference window's largest episode peak_delta (integer floor, minimum 1) \u2014 echoed as reference.threshold_used"
    },
    "min_value": {
      "oneOf": [{"type": "integer", "minimum": 1}, {"type": "string", "enum": ["auto"]}],
      "description": "Minimum gauge value that matches (required, gauge kind only), or the string \"auto\": half the reference window's gauge max (integer floor) \u2014 echoed as reference.threshold_used"
    },
    "gap": {"type": "integer", "minimum": 0, "description": "Clean misses tolerated inside a run before it closes"},
    "skew_secs": {"type": "integer", "minimum": 0, "maximum": 3600, "description": "Cross-tag sender-clock tolerance in seconds for episode overlap"},
    "limit": {"type": "integer", "minimum": 1}
  },
  "required": ["tag", "type", "field"]
})json";

// Markers sit several levels deep here, under reference.episodes.items and under
// matches.items.episodes.items, and the recursive expansion reaches every one of them. reference
// requires five keys. samples and threshold_used stay optional because, by their descriptions,
// their presence itself carries meaning: the samples mode and an auto threshold.
constexpr std::string_view kGetCorrelatedOutput = R"json({
  "type": "object",
  "properties": {
    "reference": {
      "type": "object",
      "properties": {
        "tag": {"type": "string"},
        "type": {"type": "string"},
        "field": {"type": "string"},
        "kind": {"type": "string", "description": "counter or gauge, inferred from field"},
        "samples": {"type": "integer", "description": "Resolved window selection echoed from the request (default 60; 0 when the reference has no episodes); present in samples mode, absent in window mode \u2014 the key documents the mode"},
        "threshold_used": {"type": "integer", "description": "Threshold derived from the reference window when min_value=auto or min_delta=auto was requested (v1.9.1 \u00a73.7); present only for auto requests"},
        "episodes": {"type": "array", "description": "Every reference episode in the window, ascending by sequence", "items": "@episode_item_schema"}
      },
      "required": ["tag", "type", "field", "kind", "episodes"]
    },
    "matches": {
      "type": "array",
      "description": "Matched tags ranked by overlap_ms desc, then peak desc, then tag asc",
      "items": {
        "type": "object",
        "properties": {
          "tag": {"type": "string"},
          "type": {"type": "string"},
          "overlap_ms": {"type": "integer", "description": "Raw sender-time intersection with the reference episodes, in milliseconds; 0 means adjacent only within skew_secs"},
          "episodes": {"type": "array", "items": "@episode_item_schema"}
        },
        "additionalProperties": true
      }
    },
    "match_count": {"type": "integer"},
    "checked": {"type": "integer", "description": "Candidate walks that completed; vanished tags are excluded"},
    "truncated": {"type": "boolean", "description": "Present and true only when the limit dropped matches"}
  },
  "required": ["reference", "matches", "match_count", "checked"]
})json";

// Unlike the input of get_overview and get_episodes, from and to are not declared, so this tool's
// window is given only by samples. rtt_warn_ns is optional; its description says an rtt issue is
// never derived without it.
constexpr std::string_view kGetHealthInput = R"json({
  "type": "object",
  "properties": {
    "type": {"type": "string", "enum": ["client", "server", "both"], "description": "Stats type to evaluate"},
    "tag": {"type": "string", "description": "Exact tag filter; a missing tag simply has no matched rows"},
    "tag_contains": {"type": "string", "description": "Case-sensitive substring filter on the tag name"},
    "samples": {"type": "integer", "minimum": 1, "description": "Newest N records per tag; from and to are not accepted"},
    "rtt_warn_ns": {"type": "integer", "minimum": 1, "description": "rtt issue threshold in ns; absent means no rtt issue is ever derived"},
    "limit": {"type": "integer", "minimum": 1}
  },
  "required": ["type"]
})json";

// counts requires all seven integers: the five issue counts plus healthy and evaluated. The issue
// names allowed in rows are the same five as the issue keys of counts. A new issue kind therefore
// needs both the enum and the counts properties and required list changed together.
constexpr std::string_view kGetHealthOutput = R"json({
  "type": "object",
  "properties": {
    "counts": {
      "type": "object",
      "description": "Per-issue counts over every evaluated tag, plus healthy (zero issues) and evaluated (walks completed)",
      "properties": {
        "silent": {"type": "integer"},
        "loss": {"type": "integer"},
        "errors": {"type": "integer"},
        "rtt": {"type": "integer"},
        "restarts": {"type": "integer"},
        "healthy": {"type": "integer", "description": "Evaluated tags with no issue"},
        "evaluated": {"type": "integer", "description": "Walks completed; vanished tags are excluded"}
      },
      "required": ["silent", "loss", "errors", "rtt", "restarts", "healthy", "evaluated"]
    },
    "rows": {
      "type": "array",
      "description": "Matched tags only (at least one issue), ranked worst-first: severity desc, then loss_bp desc (absent = 0), then tag asc",
      "items": {
        "type": "object",
        "properties": {
          "tag": {"type": "string"},
          "type": {"type": "string"},
          "silence_secs": {"type": "integer", "description": "Seconds since corvantis last inserted into this tag"},
          "samples": {"type": "integer"},
          "issues": {
            "type": "array",
            "description": "Issue names, severity descending",
            "items": {"type": "string", "enum": ["silent", "loss", "errors", "rtt", "restarts"]}
          }
        },
        "additionalProperties": true
      }
    },
    "count": {"type": "integer"},
    "truncated": {"type": "boolean", "description": "Present and true only when the limit dropped matched rows"}
  },
  "required": ["counts", "rows", "count"]
})json";

// type and field are both required, and there is no kind argument. The descriptions of field,
// min_delta and min_value say the kind follows from field, which is why min_value is only required
// in the gauge case and cannot be listed in required here.
constexpr std::string_view kGetBucketsInput = R"json({
  "type": "object",
  "properties": {
    "type": {"type": "string", "enum": ["client", "server", "both"], "description": "Stats type to scan"},
    "field": {"type": "string", "description": "Cumulative counter (counter kind) or client RTT gauge (gauge kind) to watch; kind is inferred from field"},
    "tag": {"type": "string", "description": "Exact tag filter; a missing tag simply has no spans"},
    "tag_contains": {"type": "string", "description": "Case-sensitive substring filter on the tag name"},
    "min_delta": {"type": "integer", "minimum": 1, "description": "Minimum per-bucket delta (counter kind only)"},
    "min_value": {"type": "integer", "minimum": 1, "description": "Minimum bucket max that matches (required, gauge kind only)"},
    "from": {"type": "string", "description": "Inclusive lower bound, RFC 3339. Omit for no lower bound."},
    "to": {"type": "string", "description": "Inclusive upper bound, RFC 3339. Omit for no upper bound."},
    "limit": {"type": "integer", "minimum": 1}
  },
  "required": ["type", "field"]
})json";

// By its description, healthy in counts is evaluated minus matched, so 10 evaluated with 3 matched
// reports 7 healthy. Span items have no required list, because counter spans carry sum_delta and
// peak_delta while gauge spans carry peak. A span schema that required either set would reject the
// other kind.
constexpr std::string_view kGetBucketsOutput = R"json({
  "type": "object",
  "properties": {
    "counts": {
      "type": "object",
      "description": "Counts over every evaluated tag: matched (pre-limit spans found), healthy (evaluated minus matched), evaluated (walks completed)",
      "properties": {
        "matched": {"type": "integer"},
        "healthy": {"type": "integer"},
        "evaluated": {"type": "integer", "description": "Walks completed; vanished tags are excluded"}
      },
      "required": ["matched", "healthy", "evaluated"]
    },
    "spans": {
      "type": "array",
      "description": "Pattern spans ranked peak desc, then sum desc (gauge: peak only), then tag asc",
      "items": {
        "type": "object",
        "properties": {
          "tag": {"type": "string"},
          "type": {"type": "string"},
          "kind": {"type": "string", "description": "counter or gauge, inferred from field"},
          "field": {"type": "string"},
          "start_timestamp": {"type": "string", "description": "RFC 3339 sender timestamp bounding the span's first bucket; over-inclusive"},
          "end_timestamp": {"type": "string", "description": "RFC 3339 sender timestamp bounding the span's last bucket; over-inclusive"},
          "start_sequence": {"type": "integer"},
          "end_sequence": {"type": "integer"},
          "buckets": {"type": "integer", "description": "Buckets collapsed into this span"},
          "sum_delta": {"type": "integer", "description": "Counter spans only"},
          "peak_delta": {"type": "integer", "description": "Counter spans only"},
          "peak": {"type": "integer", "description": "Gauge spans only"}
        },
        "additionalProperties": true
      }
    },
    "count": {"type": "integer"},
    "truncated": {"type": "boolean", "description": "Present and true only when the limit dropped spans"}
  },
  "required": ["counts", "spans", "count"]
})json";

// ---- series ---------------------------------------------------------------------------------------

constexpr std::string_view kGetSeriesInput = R"json({
  "type": "object",
  "properties": {
    "type": {"type": "string", "enum": ["client", "server"], "description": "Stats type to read"},
    "tag": {
      "type": ["string", "array"],
      "items": {"type": "string"},
      "maxItems": "@series_max_tags",
      "description": "Paint: tags to fetch, as a comma-separated string or an array of strings; cannot be combined with after"
    },
    "after": {
      "type": ["string", "array"],
      "items": {"type": "string"},
      "maxItems": "@series_max_tags",
      "description": "Follow: per-tag exclusive cursors as TAG:RUN:SEQUENCE (send each series' next back) or legacy TAG:SEQUENCE, as a comma-separated string or an array of strings; array order is the series order; cannot be combined with tag or samples"
    },
    "tag_contains": {
      "type": "string",
      "description": "Paint by selection: every live tag containing this case-sensitive substring, sorted ascending; cannot be combined with tag or after"
    },
    "fields": {
      "type": ["string", "array"],
      "items": {"type": "string"},
      "description": "Record field names to build columns for, as a comma-separated string or an array of strings"
    },
    "samples": {
      "type": "integer",
      "minimum": 1,
      "maximum": "@series_max_points",
      "description": "Newest N records per tag on a paint; the oldest is the baseline; cannot be combined with after"
    },
    "limit": {
      "type": "integer",
      "minimum": 1,
      "maximum": "@series_max_points",
      "description": "Maximum points per tag on a follow; cannot be combined with tag or samples"
    },
    "time": {
      "type": "string",
      "enum": ["rfc3339", "offset"],
      "description": "Timestamp format: rfc3339 sends per-point timestamps; offset sends t0 plus dt_ms instead"
    }
  },
  "required": ["type", "fields"]
})json";

// Each series item requires eleven keys. timestamp, t0 and dt_ms stay optional because which of
// them appears depends on the time argument: rfc3339 sends timestamp, offset sends t0 and dt_ms.
// run must match sixteen lowercase hex digits. missing, busy and failed are required top-level
// arrays, so a partial outcome is carried inside a successful answer.
constexpr std::string_view kGetSeriesOutput = R"json({
  "type": "object",
  "properties": {
    "fields": {"type": "array", "items": {"type": "string"}},
    "series": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "tag": {"type": "string"},
          "cursor": {"type": "integer", "description": "Exclusive follow cursor: the newest sequence covered; send it back as `after` to continue; prefer next"},
          "run": {"type": "string", "pattern": "^[0-9a-f]{16}$", "description": "Identifies one life of this tag; a cursor from another run resets"},
          "reset": {"type": "boolean", "description": "True when the cursor belongs to an earlier run of this tag or is ahead of the buffer; gap is also true; drop the line and repaint"},
          "next": {"type": "string", "description": "Send back as after to continue: TAG:RUN:SEQUENCE"},
          "min_sequence": {"type": "integer"},
          "max_sequence": {"type": "integer"},
          "gap": {"type": "boolean", "description": "True when the line must be repainted: history after the cursor was evicted, or (with reset) the cursor belongs to an earlier run or is ahead of the buffer"},
          "truncated": {"type": "boolean", "description": "True when the limit dropped points"},
          "sequence": {"type": "array", "items": {"type": "integer"}},
          "timestamp": {
            "type": "array",
            "items": {"type": "string", "description": "RFC 3339 sender timestamps, aligned with `sequence`; absent with time=offset"}
          },
          "t0": {"type": ["string", "null"], "description": "time=offset: RFC 3339 anchor of dt_ms; null when there are no points"},
          "dt_ms": {"type": "array", "items": {"type": "integer"}, "description": "time=offset: per-point milliseconds from t0; dt_ms[0] is 0"},
          "restart": {"type": "array", "items": {"type": "boolean"}, "description": "Per-point restart flag; counter cells are null where true"}
        },
        "required": ["tag", "cursor", "run", "reset", "next", "min_sequence", "max_sequence", "gap", "truncated", "sequence", "restart"],
        "additionalProperties": true
      }
    },
    "missing": {"type": "array", "items": {"type": "string"}, "description": "Named tags with no actor; the call still succeeds"},
    "busy": {"type": "array", "items": {"type": "string"}, "description": "Tags rejected as busy; the call still succeeds"},
    "failed": {"type": "array", "items": {"type": "string"}}
  },
  "required": ["fields", "series", "missing", "busy", "failed"]
})json";

// ---- markers ------------------------------------------------------------------------------------

boost::json::value read_schema(std::string_view text) {
    // Every shared piece is parsed here each time its marker is expanded. json::read_value yields
    // either a value or an error, and the error's to_string() text goes into the exception below.
    auto value = json::read_value(text);
    // The texts are ours: one that does not read is a fault of the program, not of any request.
    if (!value) throw std::logic_error("tool schema does not read: " + value.error().to_string());
    // After the throw above, the result is known to hold a value. Moving it out hands the parsed
    // tree to the caller without copying it.
    return std::move(*value);
}

// Builds the records answer schema. with_delta selects the get_changes variant, whose record items
// also declare and require the per-match delta.
boost::json::value records_output_schema(bool with_delta) {
    // The text is parsed anew on every call, so the changes made below touch only this copy. The
    // plain variant given to get_latest and the other reads therefore never gains a delta key.
    boost::json::value schema = read_schema(kRecordsOutputSchema);
    // With delta, the item's required list grows from ["tag", "sequence", "timestamp"] to ["tag",
    // "sequence", "timestamp", "delta"]. The item's properties gain the integer schema from
    // kChangeDeltaProperty.
    if (with_delta) {
        // at() throws if properties, records or items is missing, and as_object throws if items is
        // not an object. A change to the nesting of kRecordsOutputSchema therefore fails loudly on
        // the first get_changes listing instead of producing a wrong schema.
        auto& item = schema.at("properties").at("records").at("items").as_object();
        // operator[] would create properties if it were absent; in kRecordsOutputSchema it already
        // exists. Any existing delta entry would be overwritten rather than duplicated.
        item["properties"].as_object()["delta"] = read_schema(kChangeDeltaProperty);
        // The required list exists in kRecordsOutputSchema, so as_array() succeeds. Appending
        // keeps the written order of the three base keys ahead of delta, since arrays keep their
        // written order on output.
        item["required"].as_array().emplace_back("delta");
    }
    // Returned by value, so every marker occurrence gets its own independent tree.
    return schema;
}

// The value a marker stands for, or nothing when the text is no marker.
std::optional<boost::json::value> marker_value(std::string_view marker, const ToolLimits& limits) {
    // The comparison is of the whole string, so only a string exactly equal to one of these names
    // is replaced. A marker inside a longer description, or with a stray space, stays as written.
    if (marker == "@records_output_schema") return records_output_schema(false);
    // Only the get_changes row uses this marker, which gives its records the required delta field.
    if (marker == "@records_output_schema_with_delta") return records_output_schema(true);
    // The second branch of kListTagsOutput uses this marker twice, and each use gets its own
    // parsed copy.
    if (marker == "@list_tags_output_schema") return read_schema(kListTagsOutputSchema);
    // Expanded both as get_status's whole output schema and under "status" in kGetSnapshotOutput,
    // so the two tools always describe the same status shape.
    if (marker == "@status_output_schema") return read_schema(kStatusOutputSchema);
    // Used by get_episodes and twice by get_correlated, so one edit of kEpisodeItemSchema changes
    // the episode shape of both tools.
    if (marker == "@episode_item_schema") return read_schema(kEpisodeItemSchema);
    // Unlike the schema markers, these two become plain JSON numbers taken from the caller's
    // limits. For example, if series_max_points were 500, samples.maximum and limit.maximum in
    // kGetSeriesInput would both read 500 on that request.
    if (marker == "@series_max_points") return boost::json::value(limits.series_max_points);
    // Fills both maxItems entries of kGetSeriesInput, for tag and after, so the two lists are
    // capped by the same configured count.
    if (marker == "@series_max_tags") return boost::json::value(limits.series_max_tags);
    // Any other string gives nothing and is left unchanged by expand_catalogue_markers. This
    // covers ordinary values such as "object" and any unknown "@" name, so a misspelt marker goes
    // out as a literal string instead of failing.
    return std::nullopt;
}

// The counter sentence of the get_changes description, from the lists the changes query checks
// its field against.
std::string changes_counter_sentence() {
    using models::ClientStats;
    using models::RecordTraits;
    using models::ServerStats;
    // Built from RecordTraits counter_names, so the description always lists the same names as the
    // traits. fmt::join separates the names with ", ". If the client list held a and b and the
    // server list c, the sentence would read "client — a, b; server — c".
    return fmt::format(
        "field must be a cumulative counter: client \u2014 {}; server \u2014 {}. RTT fields are gauges, not "
        "counters, and are rejected.",
        fmt::join(RecordTraits<ClientStats>::counter_names, ", "),
        fmt::join(RecordTraits<ServerStats>::counter_names, ", "));
}

// A default-constructed, empty view, used as the output schema text of get_semantics, whose answer
// is the semantics document as a single text item without structuredContent.
constexpr std::string_view kNoOutputSchema;

// The row order is the tools/list order. It differs from the declaration order in tool_bodies.hpp:
// get_episodes and get_correlated come before get_health and get_buckets here. A row whose output
// schema is a single shared piece writes it as a quoted JSON string. That text parses to a bare
// string, which expansion then replaces whole. collect and get_semantics pass {} where the other
// rows name their contract.
const ToolSpec kTools[] = {
    {"collect",
     "Ingest a ostravane stats payload (ClientStats or ServerStats), as a JSON object or its JSON string. "
     "Requires allow_collect=true in config.",
     kCollectInput, {}, kCollectOutput, &tool_collect},
    {"list_tags", "List all active tags currently buffered for a type (client, server, or both in one call).",
     kListTagsInput, contract::tags, kListTagsOutput, &tool_list_tags},
    {"get_latest", "Get the newest records for a tag, ascending by sequence. An omitted limit defaults to 1.",
     kGetLatestInput, contract::latest, "\"@records_output_schema\"", &tool_get_latest},
    {"get_oldest",
     "Get the oldest records still in the buffer for a tag, ascending by sequence. An omitted limit defaults "
     "to 1.",
     kGetOldestInput, contract::oldest, "\"@records_output_schema\"", &tool_get_oldest},
    {"dump_tag",
     "Dump every record currently in the buffer for a tag, ascending by sequence. An omitted limit returns the "
     "entire buffer and will blow a context window; pass limit for the oldest n records, or use get_latest / "
     "get_range.",
     kDumpTagInput, contract::dump, "\"@records_output_schema\"", &tool_dump_tag},
    {"get_sequence",
     "Get up to limit records anchored at sequence seq, walking forward or backward (response always ascending "
     "by sequence). An omitted limit defaults to 1.",
     kGetSequenceInput, contract::sequence, "\"@records_output_schema\"", &tool_get_sequence},
    {"get_range",
     "Get records whose sender timestamp lies inside the inclusive RFC 3339 window [from, to] (either bound "
     "optional), optionally filtered by event kind. direction picks which end the limit fills from; the "
     "response is always ascending by sequence. Sender clocks are not guaranteed monotonic (NTP steps, "
     "reboots), so this is a bounded scan over the buffer \u2014 matches are never assumed contiguous. An "
     "omitted limit defaults to 1. Optional fields projects each record down to the named fields plus tag, "
     "sequence, and timestamp.",
     kGetRangeInput, contract::range, "\"@records_output_schema\"", &tool_get_range},
    {"get_changes", kGetChangesDescription, kGetChangesInput, contract::changes,
     "\"@records_output_schema_with_delta\"", &tool_get_changes, &changes_counter_sentence},
    {"get_status",
     "Get aggregated counters for a tag over the ring-buffer window. Each counter is a window delta (sum of "
     "per-interval deltas; a restart interval is skipped), not lifetime totals.",
     kTagTypeInput, contract::status, "\"@status_output_schema\"", &tool_get_status},
    {"get_snapshot",
     "Get status totals for the ring-buffer window plus the newest limit records for a tag, in one call. "
     "Status counters are window deltas (sum of per-interval deltas; a restart interval is skipped), not "
     "lifetime totals. An omitted limit defaults to 1. Optional fields projects the latest records only.",
     kGetSnapshotInput, contract::snapshot, kGetSnapshotOutput, &tool_get_snapshot},
    {"get_overview",
     "One row per live tag for the newest samples records (default 60) or for an inclusive sender-time window "
     "[from, to]. Counters are guarded interval deltas; silence_secs is seconds since the last insert. Tags "
     "that recently disappeared by idle eviction are listed under `evicted`.",
     kGetOverviewInput, contract::overview, kGetOverviewOutput, &tool_get_overview},
    {"get_episodes",
     "Runs of a counter or a client RTT gauge inside the same window as get_overview: a counter match is an "
     "interval whose delta is >= min_delta, a gauge match a record whose value is >= min_value; matches "
     "separated by at most gap clean misses collapse into one episode. kind=session returns restarts and "
     "final records instead. Default window samples=60; gap defaults to 0. An omitted limit defaults to 20.",
     kGetEpisodesInput, contract::episodes, kGetEpisodesOutput, &tool_get_episodes},
    {"get_correlated",
     "Which other tags show the same symptom at the same time as a reference tag: runs the get_episodes walk "
     "(counter or gauge, inferred from field) on the reference tag's newest samples records (default 60) and "
     "on every other in-scope tag, keeps candidate episodes overlapping a reference episode in sender time "
     "within skew_secs (default 2), and ranks matched tags by overlap. Omit tag_contains to walk every tag of "
     "the type. An omitted limit defaults to 20.",
     kGetCorrelatedInput, contract::correlated, kGetCorrelatedOutput, &tool_get_correlated},
    {"get_health",
     "Fleet triage, worst first: folds the newest samples records (default 60) of every live tag into overview "
     "rows and derives issues \u2014 silent, loss, errors, rtt, restarts. Returns per-issue counts over the "
     "whole evaluated fleet plus only the matched tags, ranked worst-first and capped by limit (default 20). "
     "rtt issues require rtt_warn_ns. tag or tag_contains narrows the set. An omitted limit defaults to 20.",
     kGetHealthInput, contract::health, kGetHealthOutput, &tool_get_health},
    {"get_buckets",
     "Pattern runs across the retention, worst first: each tag's ring is folded into sequence-delimited "
     "buckets of coarse totals, and a scan tests every bucket against field and a threshold \u2014 a counter "
     "match is a bucket delta of at least min_delta (default 1), a gauge match a bucket max of at least "
     "min_value (required). Consecutive matching buckets collapse into spans ranked by peak, then sum, then "
     "tag; counts carries matched, healthy, evaluated over the whole evaluated fleet. Timestamp bounds are "
     "coarse \u2014 confirm a span with get_episodes or get_correlated on the located window. An omitted limit "
     "defaults to 20.",
     kGetBucketsInput, contract::buckets, kGetBucketsOutput, &tool_get_buckets},
    {"get_series",
     "Columnar points for the named tags of one type, or every live tag matching tag_contains. Counter fields "
     "are guarded interval deltas and a restart interval is null; gauge fields are the sample value. An "
     "omitted samples defaults to 60. To follow, send each series' next back as after; an omitted limit "
     "defaults to 60. gap or reset true means drop the line and repaint. time=offset returns t0 and dt_ms "
     "instead of per-point timestamps. A busy tag is listed and the other series still return.",
     kGetSeriesInput, contract::series, kGetSeriesOutput, &tool_get_series},
    {"get_semantics",
     "Return the full corvantis data-semantics reference document: tag naming conventions, record field "
     "meanings, and interpretation rules.",
     R"({"type":"object"})", {}, kNoOutputSchema, &tool_get_semantics},
};

}  // namespace

// Walks a parsed schema depth first and swaps marker strings in place. A value that replaced a
// marker is not walked again. The shared pieces must therefore hold no markers themselves, and
// none of the current ones do.
void expand_catalogue_markers(boost::json::value& value, const ToolLimits& limits) {
    // A string is replaced only when marker_value recognises it; any other string is left
    // untouched.
    if (value.is_string()) {
        // Assigning to value overwrites the node in place. It works the same for a whole schema,
        // such as the records schema that replaces get_latest's top-level output schema, and for
        // an integer that replaces a maxItems value.
        if (auto replacement = marker_value(value.as_string(), limits)) value = std::move(*replacement);
    } else if (value.is_object()) {
        // Only member values are visited and keys are never compared. A property that happens to
        // be named like a marker is therefore left alone.
        for (auto& member : value.as_object()) expand_catalogue_markers(member.value(), limits);
    } else if (value.is_array()) {
        // Array elements are visited too, but the entries of required and enum are plain names and
        // match no marker. Numbers, booleans and null fall through all three branches unchanged.
        for (auto& item : value.as_array()) expand_catalogue_markers(item, limits);
    }
}

// Returns a view over the static table, which lives for the whole program, so the span stays valid
// after the call and nothing is copied.
std::span<const ToolSpec> tool_catalogue() {
    // The array converts to a span of all its rows, so adding a row to kTools is enough to make it
    // listed. The rows come in their written order.
    return kTools;
}

}  // namespace corvantis::mcp
