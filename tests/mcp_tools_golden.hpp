// The whole tools/list result, written out by hand with every object's keys in byte order and the
// arrays in their documented order. The test strips the white space between tokens and compares
// bytes. {{MAX_POINTS}} and {{MAX_TAGS}} stand for endpoints.series_max_points and
// endpoints.series_max_tags.
#pragma once

#include <string_view>

namespace corvantis::testing {

// Seventeen tools are listed, from collect to get_semantics, and the byte comparison fixes their
// order, so inserting, removing or reordering a tool changes the expected text. Keys inside each
// tool object run description, inputSchema, name, outputSchema by byte order. get_semantics has no
// outputSchema key at all. Arrays are not re-sorted: collect's required list reads status then
// sequence even though its properties put sequence first. The raw-string delimiter "golden" lets
// quotes and parentheses in the descriptions appear without ending the literal. Description text
// is compared byte for byte, so any reworded description must be copied here exactly.
inline constexpr std::string_view kToolsListGolden = R"golden(
{"tools": [
  {
    "description": "Ingest a ostravane stats payload (ClientStats or ServerStats), as a JSON object or its JSON string. Requires allow_collect=true in config.",
    "inputSchema": {
      "properties": {
        "payload": {
          "description": "Stats payload as a JSON object, or as a JSON string of it (must include tag, timestamp, event fields)",
          "type": ["string", "object"]
        }
      },
      "required": ["payload"],
      "type": "object"
    },
    "name": "collect",
    "outputSchema": {
      "properties": {
        "sequence": {"type": "integer"},
        "status": {"type": "string"}
      },
      "required": ["status", "sequence"],
      "type": "object"
    }
  },
  {
    "description": "List all active tags currently buffered for a type (client, server, or both in one call).",
    "inputSchema": {
      "properties": {
        "type": {"description": "Stats type to list tags for", "enum": ["client", "server", "both"], "type": "string"}
      },
      "required": ["type"],
      "type": "object"
    },
    "name": "list_tags",
    "outputSchema": {
      "oneOf": [
        {
          "properties": {
            "count": {"type": "integer"},
            "tags": {"items": {"type": "string"}, "type": "array"},
            "type": {"enum": ["client", "server"], "type": "string"}
          },
          "required": ["tags", "type", "count"],
          "type": "object"
        },
        {
          "properties": {
            "client": {
              "properties": {
                "count": {"type": "integer"},
                "tags": {"items": {"type": "string"}, "type": "array"}
              },
              "required": ["tags", "count"],
              "type": "object"
            },
            "server": {
              "properties": {
                "count": {"type": "integer"},
                "tags": {"items": {"type": "string"}, "type": "array"}
              },
              "required": ["tags", "count"],
              "type": "object"
            }
          },
          "required": ["client", "server"],
          "type": "object"
        }
      ],
      "type": "object"
    }
  },
  {
    "description": "Get the newest records for a tag, ascending by sequence. An omitted limit defaults to 1.",
    "inputSchema": {
      "properties": {
        "limit": {"default": 1, "minimum": 1, "type": "integer"},
        "tag": {"description": "Tag to query", "type": "string"},
        "type": {"enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type"],
      "type": "object"
    },
    "name": "get_latest",
    "outputSchema": {{RECORDS}}
  },
  {
    "description": "Get the oldest records still in the buffer for a tag, ascending by sequence. An omitted limit defaults to 1.",
    "inputSchema": {
      "properties": {
        "limit": {"default": 1, "minimum": 1, "type": "integer"},
        "tag": {"type": "string"},
        "type": {"enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type"],
      "type": "object"
    },
    "name": "get_oldest",
    "outputSchema": {{RECORDS}}
  },
  {
    "description": "Dump every record currently in the buffer for a tag, ascending by sequence. An omitted limit returns the entire buffer and will blow a context window; pass limit for the oldest n records, or use get_latest / get_range.",
    "inputSchema": {
      "properties": {
        "limit": {"description": "Oldest-prefix cap; omit for the full buffer", "minimum": 1, "type": "integer"},
        "tag": {"type": "string"},
        "type": {"enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type"],
      "type": "object"
    },
    "name": "dump_tag",
    "outputSchema": {{RECORDS}}
  },
  {
    "description": "Get up to limit records anchored at sequence seq, walking forward or backward (response always ascending by sequence). An omitted limit defaults to 1.",
    "inputSchema": {
      "properties": {
        "direction": {"default": "forward", "enum": ["forward", "backward"], "type": "string"},
        "limit": {"default": 1, "minimum": 1, "type": "integer"},
        "seq": {"description": "Anchor sequence number", "type": "integer"},
        "tag": {"type": "string"},
        "type": {"enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type", "seq"],
      "type": "object"
    },
    "name": "get_sequence",
    "outputSchema": {{RECORDS}}
  },
  {
    "description": "Get records whose sender timestamp lies inside the inclusive RFC 3339 window [from, to] (either bound optional), optionally filtered by event kind. direction picks which end the limit fills from; the response is always ascending by sequence. Sender clocks are not guaranteed monotonic (NTP steps, reboots), so this is a bounded scan over the buffer — matches are never assumed contiguous. An omitted limit defaults to 1. Optional fields projects each record down to the named fields plus tag, sequence, and timestamp.",
    "inputSchema": {
      "properties": {
        "direction": {"default": "forward", "enum": ["forward", "backward"], "type": "string"},
        "event": {"description": "Optional event kind filter", "enum": ["stats", "final"], "type": "string"},
        "fields": {
          "description": "Record field names to keep, as a comma-separated string or an array of strings; unnamed keys are dropped and tag, sequence, timestamp always remain",
          "items": {"type": "string"},
          "type": ["string", "array"]
        },
        "from": {"description": "Inclusive lower bound, RFC 3339 (e.g. 2026-08-18T12:00:00Z). Omit for no lower bound.", "type": "string"},
        "limit": {"default": 1, "minimum": 1, "type": "integer"},
        "tag": {"type": "string"},
        "to": {"description": "Inclusive upper bound, RFC 3339. Omit for no upper bound.", "type": "string"},
        "type": {"enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type"],
      "type": "object"
    },
    "name": "get_range",
    "outputSchema": {{RECORDS}}
  },
  {
    "description": "Find records where a cumulative counter jumped: a match is a record whose interval delta (this record minus its sequence predecessor) is >= min_delta; each match carries an extra \"delta\" field. The oldest buffered record never matches (its predecessor is gone); intervals are skipped when the sender restarted (uptime_ms did not strictly increase); subtraction is saturating (counter resets yield 0, never negatives). The optional RFC 3339 window filters the matched records only — the predecessor may lie outside it. field must be a cumulative counter: client — sent, received, lost, reordered, duplicated, too_low, too_high, send_error, recv_error, icmp_port_unreachable, icmp_host_unreachable, icmp_network_unreachable; server — packets_received, packets_sent, invalid_key, decode_error, recv_error, send_error. RTT fields are gauges, not counters, and are rejected. Use direction=backward with limit to find the most recent changes. An omitted limit defaults to 1. Optional fields projects each matched record down to the named fields plus tag, sequence, timestamp, and delta.",
    "inputSchema": {
      "properties": {
        "direction": {"default": "forward", "enum": ["forward", "backward"], "type": "string"},
        "field": {"description": "Cumulative counter to watch (see tool description for the per-type whitelist)", "type": "string"},
        "fields": {
          "description": "Record field names to keep, as a comma-separated string or an array of strings; unnamed keys are dropped and tag, sequence, timestamp, and delta always remain",
          "items": {"type": "string"},
          "type": ["string", "array"]
        },
        "from": {"description": "Inclusive lower bound, RFC 3339. Omit for no lower bound.", "type": "string"},
        "limit": {"default": 1, "minimum": 1, "type": "integer"},
        "min_delta": {"default": 1, "minimum": 1, "type": "integer"},
        "tag": {"type": "string"},
        "to": {"description": "Inclusive upper bound, RFC 3339. Omit for no upper bound.", "type": "string"},
        "type": {"enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type", "field"],
      "type": "object"
    },
    "name": "get_changes",
    "outputSchema": {
      "properties": {
        "metadata": {
          "additionalProperties": true,
          "description": "Buffer metadata (count, capacity, sequence bounds, timestamps); present when the buffer is populated",
          "type": "object"
        },
        "records": {
          "items": {
            "additionalProperties": true,
            "properties": {
              "delta": {"description": "Interval delta of the watched counter (changes matches only)", "type": "integer"},
              "sequence": {"type": "integer"},
              "tag": {"type": "string"},
              "timestamp": {"description": "RFC 3339 sender timestamp", "type": "string"}
            },
            "required": ["tag", "sequence", "timestamp", "delta"],
            "type": "object"
          },
          "type": "array"
        }
      },
      "required": ["records"],
      "type": "object"
    }
  },
  {
    "description": "Get aggregated counters for a tag over the ring-buffer window. Each counter is a window delta (sum of per-interval deltas; a restart interval is skipped), not lifetime totals.",
    "inputSchema": {
      "properties": {
        "tag": {"type": "string"},
        "type": {"enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type"],
      "type": "object"
    },
    "name": "get_status",
    "outputSchema": {{STATUS}}
  },
  {
    "description": "Get status totals for the ring-buffer window plus the newest limit records for a tag, in one call. Status counters are window deltas (sum of per-interval deltas; a restart interval is skipped), not lifetime totals. An omitted limit defaults to 1. Optional fields projects the latest records only.",
    "inputSchema": {
      "properties": {
        "fields": {
          "description": "Record field names to keep in latest.records, as a comma-separated string or an array of strings; unnamed keys are dropped and tag, sequence, timestamp always remain; status totals are never projected",
          "items": {"type": "string"},
          "type": ["string", "array"]
        },
        "limit": {"default": 1, "minimum": 1, "type": "integer"},
        "tag": {"type": "string"},
        "type": {"enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type"],
      "type": "object"
    },
    "name": "get_snapshot",
    "outputSchema": {
      "properties": {
        "latest": {{RECORDS}},
        "status": {{STATUS}}
      },
      "required": ["status", "latest"],
      "type": "object"
    }
  },
  {
    "description": "One row per live tag for the newest samples records (default 60) or for an inclusive sender-time window [from, to]. Counters are guarded interval deltas; silence_secs is seconds since the last insert. Tags that recently disappeared by idle eviction are listed under `evicted`.",
    "inputSchema": {
      "properties": {
        "from": {"description": "Inclusive lower bound, RFC 3339. Omit for no lower bound.", "type": "string"},
        "samples": {"default": 60, "description": "Newest N records per tag; cannot be combined with from or to", "minimum": 1, "type": "integer"},
        "tag": {"description": "Exact tag filter; a missing tag simply has no row", "type": "string"},
        "tag_contains": {"description": "Case-sensitive substring filter on the tag name", "type": "string"},
        "to": {"description": "Inclusive upper bound, RFC 3339. Omit for no upper bound.", "type": "string"},
        "type": {"description": "Stats type to build rows for", "enum": ["client", "server", "both"], "type": "string"}
      },
      "required": ["type"],
      "type": "object"
    },
    "name": "get_overview",
    "outputSchema": {
      "properties": {
        "count": {"type": "integer"},
        "evicted": {
          "description": "Recently idle-evicted tags, oldest eviction first; client entries before server entries",
          "items": {
            "additionalProperties": true,
            "properties": {
              "last_timestamp": {"description": "RFC 3339 sender timestamp of the newest record before eviction; omitted when the evicted buffer was empty", "type": "string"},
              "silence_secs": {"description": "Seconds since corvantis last inserted, at eviction", "type": "integer"},
              "tag": {"type": "string"},
              "type": {"description": "client or server", "type": "string"}
            },
            "type": "object"
          },
          "type": "array"
        },
        "rows": {
          "items": {
            "additionalProperties": true,
            "properties": {
              "samples": {"type": "integer"},
              "silence_secs": {"description": "Seconds since corvantis last inserted into this tag", "type": "integer"},
              "tag": {"type": "string"},
              "type": {"type": "string"}
            },
            "type": "object"
          },
          "type": "array"
        }
      },
      "required": ["rows", "count", "evicted"],
      "type": "object"
    }
  },
  {
    "description": "Runs of a counter or a client RTT gauge inside the same window as get_overview: a counter match is an interval whose delta is >= min_delta, a gauge match a record whose value is >= min_value; matches separated by at most gap clean misses collapse into one episode. kind=session returns restarts and final records instead. Default window samples=60; gap defaults to 0. An omitted limit defaults to 20.",
    "inputSchema": {
      "properties": {
        "direction": {"default": "backward", "enum": ["forward", "backward"], "type": "string"},
        "field": {"description": "Cumulative counter (kind=counter) or client RTT gauge (kind=gauge) to watch; required for both", "type": "string"},
        "from": {"description": "Inclusive lower bound, RFC 3339. Omit for no lower bound.", "type": "string"},
        "gap": {"default": 0, "description": "Clean misses tolerated inside a run before it closes", "minimum": 0, "type": "integer"},
        "kind": {
          "description": "Episode kind; when omitted it is inferred from field (a client RTT gauge name infers gauge, anything else infers counter); kind=session takes none of field, min_delta, min_value, or gap",
          "enum": ["counter", "gauge", "session"],
          "type": "string"
        },
        "limit": {"default": 20, "minimum": 1, "type": "integer"},
        "min_delta": {"default": 1, "description": "Minimum per-interval delta (kind=counter only)", "minimum": 1, "type": "integer"},
        "min_value": {"description": "Minimum gauge value that matches (required, kind=gauge only)", "minimum": 1, "type": "integer"},
        "samples": {"default": 60, "description": "Newest N records per tag; cannot be combined with from or to", "minimum": 1, "type": "integer"},
        "tag": {"description": "Exact tag filter; a missing tag simply has no episodes", "type": "string"},
        "tag_contains": {"description": "Case-sensitive substring filter on the tag name", "type": "string"},
        "to": {"description": "Inclusive upper bound, RFC 3339. Omit for no upper bound.", "type": "string"},
        "type": {"description": "Stats type to find episodes for", "enum": ["client", "server", "both"], "type": "string"}
      },
      "required": ["type"],
      "type": "object"
    },
    "name": "get_episodes",
    "outputSchema": {
      "properties": {
        "count": {"type": "integer"},
        "episodes": {"items": {{EPISODE}}, "type": "array"},
        "truncated": {"description": "Present and true only when the limit dropped episodes", "type": "boolean"}
      },
      "required": ["episodes", "count"],
      "type": "object"
    }
  },
  {
    "description": "Which other tags show the same symptom at the same time as a reference tag: runs the get_episodes walk (counter or gauge, inferred from field) on the reference tag's newest samples records (default 60) and on every other in-scope tag, keeps candidate episodes overlapping a reference episode in sender time within skew_secs (default 2), and ranks matched tags by overlap. Omit tag_contains to walk every tag of the type. An omitted limit defaults to 20.",
    "inputSchema": {
      "properties": {
        "field": {"description": "Cumulative counter (counter kind) or client RTT gauge (gauge kind) to watch; kind is inferred from field", "type": "string"},
        "from": {"description": "Inclusive lower bound, RFC 3339. Omit for no lower bound.", "type": "string"},
        "gap": {"default": 0, "description": "Clean misses tolerated inside a run before it closes", "minimum": 0, "type": "integer"},
        "limit": {"default": 20, "minimum": 1, "type": "integer"},
        "min_delta": {
          "default": 1,
          "description": "Minimum per-interval delta (counter kind only), or the string \"auto\": half the reference window's largest episode peak_delta (integer floor, minimum 1) — echoed as reference.threshold_used",
          "oneOf": [{"minimum": 1, "type": "integer"}, {"enum": ["auto"], "type": "string"}]
        },
        "min_value": {
          "description": "Minimum gauge value that matches (required, gauge kind only), or the string \"auto\": half the reference window's gauge max (integer floor) — echoed as reference.threshold_used",
          "oneOf": [{"minimum": 1, "type": "integer"}, {"enum": ["auto"], "type": "string"}]
        },
        "samples": {"default": 60, "description": "Newest N records per tag, reference and candidates; cannot be combined with from or to", "minimum": 1, "type": "integer"},
        "skew_secs": {"default": 2, "description": "Cross-tag sender-clock tolerance in seconds for episode overlap", "maximum": 3600, "minimum": 0, "type": "integer"},
        "tag": {"description": "Reference tag whose symptom is correlated; a missing tag simply has no episodes", "type": "string"},
        "tag_contains": {"description": "Case-sensitive substring filter on candidate tags; the reference tag is exempt", "type": "string"},
        "to": {"description": "Inclusive upper bound, RFC 3339. Omit for no upper bound.", "type": "string"},
        "type": {"description": "Stats type to correlate within; single-type only, no both", "enum": ["client", "server"], "type": "string"}
      },
      "required": ["tag", "type", "field"],
      "type": "object"
    },
    "name": "get_correlated",
    "outputSchema": {
      "properties": {
        "checked": {"description": "Candidate walks that completed; vanished tags are excluded", "type": "integer"},
        "match_count": {"type": "integer"},
        "matches": {
          "description": "Matched tags ranked by overlap_ms desc, then peak desc, then tag asc",
          "items": {
            "additionalProperties": true,
            "properties": {
              "episodes": {"items": {{EPISODE}}, "type": "array"},
              "overlap_ms": {"description": "Raw sender-time intersection with the reference episodes, in milliseconds; 0 means adjacent only within skew_secs", "type": "integer"},
              "tag": {"type": "string"},
              "type": {"type": "string"}
            },
            "type": "object"
          },
          "type": "array"
        },
        "reference": {
          "properties": {
            "episodes": {"description": "Every reference episode in the window, ascending by sequence", "items": {{EPISODE}}, "type": "array"},
            "field": {"type": "string"},
            "kind": {"description": "counter or gauge, inferred from field", "type": "string"},
            "samples": {"description": "Resolved window selection echoed from the request (default 60; 0 when the reference has no episodes); present in samples mode, absent in window mode — the key documents the mode", "type": "integer"},
            "tag": {"type": "string"},
            "threshold_used": {"description": "Threshold derived from the reference window when min_value=auto or min_delta=auto was requested (v1.9.1 §3.7); present only for auto requests", "type": "integer"},
            "type": {"type": "string"}
          },
          "required": ["tag", "type", "field", "kind", "episodes"],
          "type": "object"
        },
        "truncated": {"description": "Present and true only when the limit dropped matches", "type": "boolean"}
      },
      "required": ["reference", "matches", "match_count", "checked"],
      "type": "object"
    }
  },
  {
    "description": "Fleet triage, worst first: folds the newest samples records (default 60) of every live tag into overview rows and derives issues — silent, loss, errors, rtt, restarts. Returns per-issue counts over the whole evaluated fleet plus only the matched tags, ranked worst-first and capped by limit (default 20). rtt issues require rtt_warn_ns. tag or tag_contains narrows the set. An omitted limit defaults to 20.",
    "inputSchema": {
      "properties": {
        "limit": {"default": 20, "minimum": 1, "type": "integer"},
        "rtt_warn_ns": {"description": "rtt issue threshold in ns; absent means no rtt issue is ever derived", "minimum": 1, "type": "integer"},
        "samples": {"default": 60, "description": "Newest N records per tag; from and to are not accepted", "minimum": 1, "type": "integer"},
        "tag": {"description": "Exact tag filter; a missing tag simply has no matched rows", "type": "string"},
        "tag_contains": {"description": "Case-sensitive substring filter on the tag name", "type": "string"},
        "type": {"description": "Stats type to evaluate", "enum": ["client", "server", "both"], "type": "string"}
      },
      "required": ["type"],
      "type": "object"
    },
    "name": "get_health",
    "outputSchema": {
      "properties": {
        "count": {"type": "integer"},
        "counts": {
          "description": "Per-issue counts over every evaluated tag, plus healthy (zero issues) and evaluated (walks completed)",
          "properties": {
            "errors": {"type": "integer"},
            "evaluated": {"description": "Walks completed; vanished tags are excluded", "type": "integer"},
            "healthy": {"description": "Evaluated tags with no issue", "type": "integer"},
            "loss": {"type": "integer"},
            "restarts": {"type": "integer"},
            "rtt": {"type": "integer"},
            "silent": {"type": "integer"}
          },
          "required": ["silent", "loss", "errors", "rtt", "restarts", "healthy", "evaluated"],
          "type": "object"
        },
        "rows": {
          "description": "Matched tags only (at least one issue), ranked worst-first: severity desc, then loss_bp desc (absent = 0), then tag asc",
          "items": {
            "additionalProperties": true,
            "properties": {
              "issues": {
                "description": "Issue names, severity descending",
                "items": {"enum": ["silent", "loss", "errors", "rtt", "restarts"], "type": "string"},
                "type": "array"
              },
              "samples": {"type": "integer"},
              "silence_secs": {"description": "Seconds since corvantis last inserted into this tag", "type": "integer"},
              "tag": {"type": "string"},
              "type": {"type": "string"}
            },
            "type": "object"
          },
          "type": "array"
        },
        "truncated": {"description": "Present and true only when the limit dropped matched rows", "type": "boolean"}
      },
      "required": ["counts", "rows", "count"],
      "type": "object"
    }
  },
  {
    "description": "Pattern runs across the retention, worst first: each tag's ring is folded into sequence-delimited buckets of coarse totals, and a scan tests every bucket against field and a threshold — a counter match is a bucket delta of at least min_delta (default 1), a gauge match a bucket max of at least min_value (required). Consecutive matching buckets collapse into spans ranked by peak, then sum, then tag; counts carries matched, healthy, evaluated over the whole evaluated fleet. Timestamp bounds are coarse — confirm a span with get_episodes or get_correlated on the located window. An omitted limit defaults to 20.",
    "inputSchema": {
      "properties": {
        "field": {"description": "Cumulative counter (counter kind) or client RTT gauge (gauge kind) to watch; kind is inferred from field", "type": "string"},
        "from": {"description": "Inclusive lower bound, RFC 3339. Omit for no lower bound.", "type": "string"},
        "limit": {"default": 20, "minimum": 1, "type": "integer"},
        "min_delta": {"default": 1, "description": "Minimum per-bucket delta (counter kind only)", "minimum": 1, "type": "integer"},
        "min_value": {"description": "Minimum bucket max that matches (required, gauge kind only)", "minimum": 1, "type": "integer"},
        "tag": {"description": "Exact tag filter; a missing tag simply has no spans", "type": "string"},
        "tag_contains": {"description": "Case-sensitive substring filter on the tag name", "type": "string"},
        "to": {"description": "Inclusive upper bound, RFC 3339. Omit for no upper bound.", "type": "string"},
        "type": {"description": "Stats type to scan", "enum": ["client", "server", "both"], "type": "string"}
      },
      "required": ["type", "field"],
      "type": "object"
    },
    "name": "get_buckets",
    "outputSchema": {
      "properties": {
        "count": {"type": "integer"},
        "counts": {
          "description": "Counts over every evaluated tag: matched (pre-limit spans found), healthy (evaluated minus matched), evaluated (walks completed)",
          "properties": {
            "evaluated": {"description": "Walks completed; vanished tags are excluded", "type": "integer"},
            "healthy": {"type": "integer"},
            "matched": {"type": "integer"}
          },
          "required": ["matched", "healthy", "evaluated"],
          "type": "object"
        },
        "spans": {
          "description": "Pattern spans ranked peak desc, then sum desc (gauge: peak only), then tag asc",
          "items": {
            "additionalProperties": true,
            "properties": {
              "buckets": {"description": "Buckets collapsed into this span", "type": "integer"},
              "end_sequence": {"type": "integer"},
              "end_timestamp": {"description": "RFC 3339 sender timestamp bounding the span's last bucket; over-inclusive", "type": "string"},
              "field": {"type": "string"},
              "kind": {"description": "counter or gauge, inferred from field", "type": "string"},
              "peak": {"description": "Gauge spans only", "type": "integer"},
              "peak_delta": {"description": "Counter spans only", "type": "integer"},
              "start_sequence": {"type": "integer"},
              "start_timestamp": {"description": "RFC 3339 sender timestamp bounding the span's first bucket; over-inclusive", "type": "string"},
              "sum_delta": {"description": "Counter spans only", "type": "integer"},
              "tag": {"type": "string"},
              "type": {"type": "string"}
            },
            "type": "object"
          },
          "type": "array"
        },
        "truncated": {"description": "Present and true only when the limit dropped spans", "type": "boolean"}
      },
      "required": ["counts", "spans", "count"],
      "type": "object"
    }
  },
  {
    "description": "Columnar points for the named tags of one type, or every live tag matching tag_contains. Counter fields are guarded interval deltas and a restart interval is null; gauge fields are the sample value. An omitted samples defaults to 60. To follow, send each series' next back as after; an omitted limit defaults to 60. gap or reset true means drop the line and repaint. time=offset returns t0 and dt_ms instead of per-point timestamps. A busy tag is listed and the other series still return.",
    "inputSchema": {
      "properties": {
        "after": {
          "description": "Follow: per-tag exclusive cursors as TAG:RUN:SEQUENCE (send each series' next back) or legacy TAG:SEQUENCE, as a comma-separated string or an array of strings; array order is the series order; cannot be combined with tag or samples",
          "items": {"type": "string"},
          "maxItems": {{MAX_TAGS}},
          "type": ["string", "array"]
        },
        "fields": {
          "description": "Record field names to build columns for, as a comma-separated string or an array of strings",
          "items": {"type": "string"},
          "type": ["string", "array"]
        },
        "limit": {
          "default": 60,
          "description": "Maximum points per tag on a follow; cannot be combined with tag or samples",
          "maximum": {{MAX_POINTS}},
          "minimum": 1,
          "type": "integer"
        },
        "samples": {
          "default": 60,
          "description": "Newest N records per tag on a paint; the oldest is the baseline; cannot be combined with after",
          "maximum": {{MAX_POINTS}},
          "minimum": 1,
          "type": "integer"
        },
        "tag": {
          "description": "Paint: tags to fetch, as a comma-separated string or an array of strings; cannot be combined with after",
          "items": {"type": "string"},
          "maxItems": {{MAX_TAGS}},
          "type": ["string", "array"]
        },
        "tag_contains": {
          "description": "Paint by selection: every live tag containing this case-sensitive substring, sorted ascending; cannot be combined with tag or after",
          "type": "string"
        },
        "time": {
          "default": "rfc3339",
          "description": "Timestamp format: rfc3339 sends per-point timestamps; offset sends t0 plus dt_ms instead",
          "enum": ["rfc3339", "offset"],
          "type": "string"
        },
        "type": {"description": "Stats type to read", "enum": ["client", "server"], "type": "string"}
      },
      "required": ["type", "fields"],
      "type": "object"
    },
    "name": "get_series",
    "outputSchema": {
      "properties": {
        "busy": {"description": "Tags rejected as busy; the call still succeeds", "items": {"type": "string"}, "type": "array"},
        "failed": {"items": {"type": "string"}, "type": "array"},
        "fields": {"items": {"type": "string"}, "type": "array"},
        "missing": {"description": "Named tags with no actor; the call still succeeds", "items": {"type": "string"}, "type": "array"},
        "series": {
          "items": {
            "additionalProperties": true,
            "properties": {
              "cursor": {"description": "Exclusive follow cursor: the newest sequence covered; send it back as `after` to continue; prefer next", "type": "integer"},
              "dt_ms": {"description": "time=offset: per-point milliseconds from t0; dt_ms[0] is 0", "items": {"type": "integer"}, "type": "array"},
              "gap": {"description": "True when the line must be repainted: history after the cursor was evicted, or (with reset) the cursor belongs to an earlier run or is ahead of the buffer", "type": "boolean"},
              "max_sequence": {"type": "integer"},
              "min_sequence": {"type": "integer"},
              "next": {"description": "Send back as after to continue: TAG:RUN:SEQUENCE", "type": "string"},
              "reset": {"description": "True when the cursor belongs to an earlier run of this tag or is ahead of the buffer; gap is also true; drop the line and repaint", "type": "boolean"},
              "restart": {"description": "Per-point restart flag; counter cells are null where true", "items": {"type": "boolean"}, "type": "array"},
              "run": {"description": "Identifies one life of this tag; a cursor from another run resets", "pattern": "^[0-9a-f]{16}$", "type": "string"},
              "sequence": {"items": {"type": "integer"}, "type": "array"},
              "t0": {"description": "time=offset: RFC 3339 anchor of dt_ms; null when there are no points", "type": ["string", "null"]},
              "tag": {"type": "string"},
              "timestamp": {"items": {"description": "RFC 3339 sender timestamps, aligned with `sequence`; absent with time=offset", "type": "string"}, "type": "array"},
              "truncated": {"description": "True when the limit dropped points", "type": "boolean"}
            },
            "required": ["tag", "cursor", "run", "reset", "next", "min_sequence", "max_sequence", "gap", "truncated", "sequence", "restart"],
            "type": "object"
          },
          "type": "array"
        }
      },
      "required": ["fields", "series", "missing", "busy", "failed"],
      "type": "object"
    }
  },
  {
    "description": "Return the full corvantis data-semantics reference document: tag naming conventions, record field meanings, and interpretation rules.",
    "inputSchema": {"type": "object"},
    "name": "get_semantics"
  }
]}
)golden";

// The output schema of every record answer (no per-record delta).
inline constexpr std::string_view kRecordsSchemaGolden = R"golden(
{
  "properties": {
    "metadata": {
      "additionalProperties": true,
      "description": "Buffer metadata (count, capacity, sequence bounds, timestamps); present when the buffer is populated",
      "type": "object"
    },
    "records": {
      "items": {
        "additionalProperties": true,
        "properties": {
          "sequence": {"type": "integer"},
          "tag": {"type": "string"},
          "timestamp": {"description": "RFC 3339 sender timestamp", "type": "string"}
        },
        "required": ["tag", "sequence", "timestamp"],
        "type": "object"
      },
      "type": "array"
    }
  },
  "required": ["records"],
  "type": "object"
}
)golden";

// Status answer shape, which {{STATUS}} marks inside get_status and inside get_snapshot's status
// key. Keys follow byte order: metadata before status, and within each object
// additionalProperties, description, type. Unlike kRecordsSchemaGolden there is no required array,
// so neither metadata nor status is demanded. Both objects allow any extra keys, which is why the
// window-delta counters need no listing here. Adding a required array or a counter property means
// editing this text to match byte for byte.
inline constexpr std::string_view kStatusSchemaGolden = R"golden(
{
  "properties": {
    "metadata": {"additionalProperties": true, "type": "object"},
    "status": {"additionalProperties": true, "description": "Window-delta counters plus tag and type", "type": "object"}
  },
  "type": "object"
}
)golden";

// Episode object shape, used where {{EPISODE}} appears in the items of get_episodes' episodes and
// of get_correlated's reference and matches. There is no required array, so restart and final
// episodes can omit field and intervals, which the descriptions limit to counter and gauge
// episodes. additionalProperties is true, so keys not listed, such as a peak value, are accepted.
// Properties are in byte order: end_sequence before end_timestamp, then field, intervals, kind,
// start_sequence, start_timestamp, tag, type. Inserting a new property anywhere else breaks the
// comparison.
inline constexpr std::string_view kEpisodeSchemaGolden = R"golden(
{
  "additionalProperties": true,
  "properties": {
    "end_sequence": {"type": "integer"},
    "end_timestamp": {"description": "RFC 3339 sender timestamp of the last matching interval", "type": "string"},
    "field": {"description": "Watched field (counter and gauge episodes only)", "type": "string"},
    "intervals": {"description": "Matching intervals only; gap records add nothing (counter and gauge episodes only)", "type": "integer"},
    "kind": {"description": "counter, gauge, restart, or final", "type": "string"},
    "start_sequence": {"type": "integer"},
    "start_timestamp": {"description": "RFC 3339 sender timestamp of the first matching interval", "type": "string"},
    "tag": {"type": "string"},
    "type": {"type": "string"}
  },
  "type": "object"
}
)golden";

}  // namespace corvantis::testing
