// The data-semantics document. It is a constant of the program: nothing in it depends on the
// configuration or on live data, so every front end hands out the same bytes. Each statement about a
// query describes what that query does; change the text together with the behaviour it describes.
#include "service/semantics.hpp"

namespace corvantis::service {
namespace {

// Markdown, UTF-8, LF line endings and a final LF. Beyond ASCII it uses only the em dash, the
// comparison signs, the minus sign and the multiplication sign.
constexpr std::string_view kDocument = R"doc(# Corvantis Data Semantics

Corvantis stores statistics produced by `ostravane` processes: each sender posts one record per reporting interval over HTTP, and the collector keeps the newest records of every tag in memory, in per-tag ring buffers (nothing is written to disk). There are two record types, selected with the `type` argument: "client" (an `ostravane` client probing the path to a server) and "server" (an `ostravane` server). This reference — also served by GET "/api/v1/semantics" and the MCP tool `get_semantics` — says how tags are named, what the fields mean and what each query computes.

## Tag naming conventions

- A tag names one sender: 1 to 64 bytes of ASCII letters, digits, "-" and "_".
- Server tags have the form `SITE_HOST`: the site identifier, an underscore, and the host that runs the `ostravane` server. Example: `KRV2_OSTMARK`.
- Client tags have the form `LOCAL-REMOTE`: the `ostravane` client, a hyphen, and the `ostravane` server that it probes. Where an end is one of the servers, either server identifier (its site or its host) may be used, so `HALDEN-OSTMARK` (two host names) and `BRE1-KRV2` (two site identifiers) are both client tags.
- The live set of tags is whatever `list_tags` (HTTP GET "/api/v1/tags") returns; this document names no deployment.

## Record fields

- Every record carries `tag`, `event` ("stats" for a periodic report, "final" for the sender's last report before it stops), `sequence` (a per-tag counter assigned on ingest, ascending within the buffer window; it starts again at 0 when a tag's ring is created anew after an eviction), `timestamp` (RFC 3339, the sender's clock, written with nine fractional digits and "Z") and `uptime_ms` (sender process uptime in milliseconds).
- Server records, cumulative counters since the `ostravane` server process started: `packets_sent`, `packets_received`, `send_error`, `recv_error`, `decode_error`, `invalid_key`.
- Client records, cumulative counters since the `ostravane` client process started: `sent`, `received`, `lost`, `duplicated`, `reordered`, `too_high`, `too_low`, `icmp_host_unreachable`, `icmp_network_unreachable`, `icmp_port_unreachable`, `send_error`, `recv_error`.
- Client records, gauges (current values of the reporting interval, not cumulative): `rtt_min_ns`, `rtt_avg_ns`, `rtt_max_ns` (round-trip times in nanoseconds; the percentiles follow below). Server records have no gauges.
- Counters, gauges and `uptime_ms` are unsigned 64-bit integers.
- Single-tag reads (`get_latest`, `get_oldest`, `get_sequence`, `get_range`, `dump_tag`) answer `records` ascending by `sequence` and a `metadata` block: the ring's `capacity`, `min_sequence`, `max_sequence`, `oldest_timestamp`, `newest_timestamp`, and `count`, the number of records the read took from the ring: the records in this answer, except that a dump cut by `limit` keeps the count of the whole ring (`limit` shortens the list, not the count). A tag without a buffer answers `{"records": []}`: not an error.

## Interpretation rules

Four rules for reading every number:

1. Counters are cumulative since the sender process started (see `uptime_ms`): the activity over an interval is the newer value minus the older one, and records are never summed, since adding cumulative values inflates totals many times over.
2. A counter or `uptime_ms` that decreases between consecutive records means the sender restarted and its counters reset to zero. The collector detects a restart by `uptime_ms` alone: an interval whose new `uptime_ms` is ≤ the old one is a restart interval and adds no delta; a counter that fell while `uptime_ms` rose adds 0.
3. `sequence`, `timestamp` and `uptime_ms` together describe the lifetime of one sender process run: `sequence` is assigned per tag by the collector and keeps rising across sender restarts, `timestamp` is the sender's own clock, and `uptime_ms` resets on sender restart.
4. **`get_status` returns window deltas, not lifetime totals.** Each status counter is the sum of the per-interval deltas over the ring-buffer window, restart intervals skipped; the window may hold several sender process runs, and one run may be longer than the window. Never compare a status value with the cumulative counter of one record. Example: a status answer shows `lost` 37 while the newest record of the same tag carries `lost` 18306; the sender has run for weeks and nearly all of that loss happened before the oldest record still buffered.

## Example records (illustrative)

The keys are grouped here for reading; the collector's answers list them in ascending byte order. Server tag `KRV2_OSTMARK`:

```json
{
  "tag": "KRV2_OSTMARK",
  "event": "stats",
  "sequence": 48211,
  "timestamp": "2025-03-14T09:26:53.589793238Z",
  "uptime_ms": 1209600500,
  "packets_sent": 96405118,
  "packets_received": 96411873,
  "send_error": 0,
  "recv_error": 3,
  "decode_error": 12,
  "invalid_key": 41
}
```

Client tag `HALDEN-OSTMARK`:

```json
{
  "tag": "HALDEN-OSTMARK",
  "event": "stats",
  "sequence": 102377,
  "timestamp": "2025-03-14T09:26:54.014159265Z",
  "uptime_ms": 2419200250,
  "sent": 24192003,
  "received": 24173640,
  "lost": 18306,
  "duplicated": 14,
  "reordered": 221,
  "too_high": 0,
  "too_low": 2,
  "rtt_min_ns": 11873000,
  "rtt_avg_ns": 12954000,
  "rtt_max_ns": 31420000,
  "icmp_host_unreachable": 0,
  "icmp_network_unreachable": 0,
  "icmp_port_unreachable": 57,
  "send_error": 0,
  "recv_error": 0
}
```

## Client RTT percentile gauges (v1.2.0)

- The complete client gauge list: `rtt_min_ns`, `rtt_avg_ns`, `rtt_max_ns`, `rtt_p50_ns`, `rtt_p90_ns`, `rtt_p95_ns`, `rtt_p99_ns`.
- The four percentile keys are sent by `ostravane` 2.15.0 and later; older senders omit them and the collector stores 0, so every client record carries all seven gauges.
- They are histogram estimates (error bounded by one bucket): never summed or averaged. On "stats" records they cover the same per-interval window as the min/avg/max triple; on "final" records they cover the sender's whole lifetime. 0 means no data (an empty interval, or an older sender).
- A client record from a newer sender, tag `BRE1-KRV2`:

```json
{
  "tag": "BRE1-KRV2",
  "event": "stats",
  "sequence": 7710,
  "timestamp": "2025-03-14T09:27:01.161803398Z",
  "uptime_ms": 86401000,
  "sent": 864010,
  "received": 863992,
  "lost": 18,
  "duplicated": 0,
  "reordered": 3,
  "too_high": 0,
  "too_low": 0,
  "rtt_min_ns": 4210000,
  "rtt_avg_ns": 4875000,
  "rtt_max_ns": 9930000,
  "rtt_p50_ns": 4790000,
  "rtt_p90_ns": 5320000,
  "rtt_p95_ns": 5710000,
  "rtt_p99_ns": 7480000,
  "icmp_host_unreachable": 0,
  "icmp_network_unreachable": 0,
  "icmp_port_unreachable": 0,
  "send_error": 0,
  "recv_error": 0
}
```

## Time-aware queries

- `get_range` (HTTP GET "/api/v1/range"): `from` and `to` are inclusive RFC 3339 bounds compared with each record's sender `timestamp`, and either may be omitted (that side stays open). `direction` picks the end from which `limit` (default 1) fills: "forward" (the default) = oldest matches first, "backward" = newest first. Results are always ascending by `sequence`. An optional `event` filter ("stats" or "final") restricts matches by event kind, and `fields` cuts each record down to the named keys plus `tag`, `sequence` and `timestamp`.
- Sender clocks are not monotonic (time corrections, reboots), so the matches of a window need not be contiguous in the ring. With the block index on (the default), time queries skip whole ring blocks whose timestamp bounds cannot meet the window and test every record of a kept block, so results equal a full scan.
- An empty result with a metadata block means that the tag exists and the window matched nothing; metadata blocks carry `oldest_timestamp` and `newest_timestamp` (and `min_sequence`, `max_sequence`) for choosing bounds next time.

## Change detection

- `get_changes` (HTTP GET "/api/v1/changes") finds records where a cumulative counter (`field`) jumped; each match is the record plus a "delta" field: this record's value − its sequence predecessor's. It answers "when did packet loss start?" without dumping buffers.
- A match's interval is the record and its `sequence - 1` predecessor; the oldest buffered record has no predecessor in the ring and never matches.
- Intervals where `uptime_ms` did not strictly increase (a restart) are skipped; a restart is not itself a match, however far the counters moved.
- Subtraction saturates: a counter that went down gives delta 0, never negative.
- `min_delta` (default 1) is the threshold (delta ≥ `min_delta` matches). The optional RFC 3339 window (`from`/`to`, inclusive) filters matched records only; a match's predecessor may lie outside it. `limit`, `direction` and `fields` work as in `get_range`; `fields` always keeps `delta`.
- Only the cumulative counters are queryable: client `sent`, `received`, `lost`, `reordered`, `duplicated`, `too_low`, `too_high`, `send_error`, `recv_error`, `icmp_port_unreachable`, `icmp_host_unreachable`, `icmp_network_unreachable`; server `packets_received`, `packets_sent`, `invalid_key`, `decode_error`, `recv_error`, `send_error`. The RTT fields, min/avg/max and the four percentiles, are gauges and are rejected.

## Overview

- `get_overview` (HTTP GET "/api/v1/overview") returns one row per live tag of `type` "client", "server" or "both" (narrowed by an exact `tag` or a `tag_contains` substring) over a short window: the newest `samples` records (default 60) or an inclusive sender-time window (`from`/`to`); `samples` cannot be combined with `from` or `to`.
- A row carries `tag`, `type`, `silence_secs`, `samples`, `intervals`, `restarts`, the sender timestamp extremes `earliest_timestamp` and `latest_timestamp`, and `counters`: guarded interval deltas folded over the window, by the rules of `get_status` applied to the selection instead of the whole ring. With `samples` the oldest selected record is only the baseline (n records, at most n − 1 intervals).
- Client rows with at least one sample also carry the RTT gauges of the newest sample (`rtt_p50_ns`, `rtt_p99_ns`, `rtt_max_ns`) and `rtt_p99_max_ns`, the peak of `rtt_p99_ns` over the window; 0 on an RTT key means no data. Server rows have no RTT keys.
- `silence_secs` is the time since the collector last inserted into the tag, by the collector's clock, not sender time.
- A live tag whose window matched nothing still gets a row with `samples` 0; a tag that does not exist has no row. Rows are ordered by `type`, then `tag`; `count` is the number of rows.
- Idle eviction drops a tag's ring; the last 64 evictions per type are listed in `evicted`, each with `tag`, `type`, `last_timestamp` (the newest record's sender time, omitted when the evicted buffer was empty) and `silence_secs` at eviction. A tag evicted and inserted again is live in `rows` and may also appear under `evicted` for its previous life.

## Episodes

- `get_episodes` (HTTP GET "/api/v1/episodes") collapses runs of bad samples into episodes, over the same window as `get_overview` (default `samples=60`, or an inclusive `from`/`to`), for `type` "client", "server" or "both".
- `kind=counter` watches a cumulative counter: an interval matches when its delta is at least `min_delta` (default 1). `kind=gauge` watches a client RTT gauge: a record matches when its value is at least `min_value` (required). Without `kind`, a gauge name in `field` means a gauge walk and any other field a counter walk.
- Matches separated by at most `gap` clean misses (default 0) form one episode; a restart closes the run and is never itself a counter or gauge episode.
- Counter episodes carry `intervals` (matching records only), `sum_delta` and `peak_delta`; gauge episodes carry `intervals` and `peak` (the maximum; a gauge is never summed). Both carry their `start_`/`end_` sequences and timestamps.
- `kind=session` takes no `field`, `min_delta`, `min_value` or `gap` and returns session boundaries: one `restart` episode per restart interval (`previous_uptime_ms`, `uptime_ms`, `event`) and one `final` episode per "final" record whose uptime increased; a final record that is also a restart is one `restart` episode carrying `event` "final".
- `get_changes` stays the per-sample query (one match per record with its `delta`) and skips restarts too.
- Without `tag` every matching tag is walked (`tag_contains` narrows them). `direction=backward` (the default) keeps the newest `limit` episodes (default 20), `direction=forward` the oldest; within one tag, sequence order defines newest; across tags episodes are ranked by `end_timestamp`, then tag, then `end_sequence` (sender clocks can step).
- The response is always ascending; `count` is the number returned after the limit; `truncated: true` is present only when the limit dropped episodes.
- Every episode of the selection is computed before the limit applies: a `from`/`to` window over a full ring can give one episode per record, the cost of a full `get_range` scan per tag.

## Correlation

- `get_correlated` (HTTP GET "/api/v1/correlated") answers which other tags show the same symptom at the same time as a reference tag (`tag`, required; `type` "client" or "server"). The episodes walk (counter or gauge, inferred from `field`) runs on the reference tag and on every other live tag of that type (narrowed by `tag_contains`); only candidate episodes that overlap a reference episode in sender time within `skew_secs` count. The answer holds the reference episodes, the matched tags ranked by overlap (`matches`, at most `limit`, default 20), and `checked`, the number of candidate walks completed, as the denominator.
- A candidate matches when it comes within `skew_secs` of a reference episode, but `overlap_ms` is the raw sender-time intersection, so `overlap_ms: 0` is a real match. `skew_secs` defaults to 2, maximum 3600.
- Two modes (v1.9.0): with neither `from` nor `to`, samples mode: the newest `samples` records (default 60) per tag, and `reference.samples` echoes the request; with either bound, window mode: the reference walk covers `[from, to]`, each candidate walk covers the window widened by `skew_secs` at each present bound (saturating; an absent bound stays absent), and `reference.samples` is omitted.
- A window covering the whole ring costs a full scan per tag.
- A reference tag with no actor or no episodes gives the empty shape: empty `reference.episodes`, empty `matches`, `checked: 0` (and `reference.samples` 0 in samples mode). Busy is all-or-nothing: any busy tag fails the whole call with no partial body.
- Reference-seeded thresholds (v1.9.1): `min_value=auto` (gauge) and `min_delta=auto` (counter) derive one threshold T from the reference window. The seed is the window's peak (the gauge maximum, or the largest episode `peak_delta` probed at `min_delta=1`); T is half of it with the fraction dropped, at least 1 for counters. T serves the reference and the candidate walks; the answer carries `threshold_used` inside `reference` only when "auto" was used; the factor one half is fixed; "auto" on the parameter that does not apply is ignored like that parameter; a reference without episodes under "auto" gives the same empty shape.
- The collector returns tag names only; the naming forms of the tag naming section are how a client infers a shared resource; the collector parses no topology.

## Health

- `get_health` (HTTP GET "/api/v1/health") is fleet triage: it folds the newest `samples` records (default 60) of every live tag of `type` "client", "server" or "both" into overview rows and derives issues: `silent` (no insert for roughly five times the tag's mean sender interval), `loss` (positive `lost` delta; client rows only), `errors` (any error-family counter delta positive: `send_error`, `recv_error`, the ICMP counters, `decode_error`, `invalid_key`), `rtt` (the window's p99 maximum at least `rtt_warn_ns`; client rows only) and `restarts` (at least one restart interval). The severity order is fixed: silent, loss, errors, rtt, restarts.
- The answer carries per-issue `counts` over the whole evaluated fleet (with `evaluated` and `healthy`) and, in `rows`, only the tags with at least one issue, worst first: severity descending, then `loss_bp` descending (absent counts as 0), then tag ascending. `limit` (default 20) cuts the rows, and `truncated: true` is present only when it dropped some.
- `loss_bp` is loss in basis points, lost delta × 10,000 / sent delta, truncated, omitted when sent is 0, and may exceed 10,000. `expected_interval_ms` is the mean sender interval over the window, omitted with fewer than two samples or a span that is not positive.
- The factor 5 of the silence rule is fixed; rows carry `silence_secs` and `expected_interval_ms` so a caller can apply its own factor. `rtt_warn_ns` is the caller's threshold (without it no row has the `rtt` issue); the collector invents no gauge baseline.
- Live tags only (evicted tags are in `get_overview`); samples only: `from` and `to` are rejected with "health does not accept from or to"; busy is all-or-nothing; the read is not a fleet snapshot (an insert can land between two tags).
- `get_health` finds the worst tag, `get_correlated` finds who shares its fate.

## Buckets

- `get_buckets` (HTTP GET "/api/v1/buckets") finds pattern runs over the whole retention without reading every record: each ring is folded into buckets, coarse totals over fixed runs of `bucket_records` records (default 1024, 0 disables the index): guarded counter deltas, gauge maxima, sample counts and sender-timestamp bounds.
- A counter match is a bucket whose delta is at least `min_delta` (default 1); a gauge match a bucket whose maximum is at least `min_value` (required); a gauge name in `field` makes the call a gauge search. An optional `from`/`to` keeps the buckets whose timestamp bounds meet the window. Consecutive matching buckets form one span with `tag`, `type`, `kind`, `field`, inclusive `start_sequence`/`end_sequence` and `start_timestamp`/`end_timestamp`, `buckets`, and `sum_delta`/`peak_delta` (counter) or `peak` (gauge).
- Spans are ranked by `peak_delta` or `peak` descending, then `sum_delta` descending (gauges: peak only), then tag ascending; `counts` holds `matched` (tags with at least one span, before the limit), `healthy` and `evaluated` over the evaluated fleet; `count` is the number returned after `limit` (default 20); `truncated: true` only when spans were dropped.
- The timestamp bounds cover whole buckets and can read wider than the run; the oldest bucket can be partly evicted, and its totals are then recomputed from the surviving records at read time, so a span never claims traffic whose records are gone. Not a snapshot; live tags only; busy is all-or-nothing.
- Cost: at most ceil(`buffer_length` / `bucket_records`) + 1 bucket steps per tag and no record reads except the recompute of a partly evicted oldest bucket. `get_buckets` locates, `get_episodes` refines, `get_correlated` confirms.

## Series

- `get_series` (HTTP GET or POST "/api/v1/series") returns columnar points for named tags of one type (`tag`), or for every live tag matching `tag_contains` (sorted ascending): one entry per tag with `sequence`, `timestamp`, `restart` and one aligned column per requested field (`fields` names counters and client gauges only).
- A point is an interval (a record and its predecessor): `samples` (default 60) counts records and the oldest is the baseline, never a point (`samples=60` gives at most 59 points). A counter cell is the interval's guarded delta; a gauge cell is the newer record's value.
- Following: each tag's `next` is sent back as `after` (`TAG:RUN:SEQUENCE`); `after` is exclusive, and `limit` (default 60) caps the points per tag, with `truncated: true` when it stopped early. `run` identifies one life of a tag. `gap: true` means the tail was repainted: the cursor is older than the oldest buffered record, or, with `reset: true`, it belongs to an earlier run or lies ahead of the buffer (drop the line and repaint). Legacy `TAG:SEQUENCE` cursors are accepted but cannot detect a restart inside the new buffer.
- `time=offset` returns `t0` and `dt_ms` instead of per-point timestamps.
- A busy tag does not fail the call: it is listed under `busy` and the other series still return; tags that do not exist are listed under `missing`, and tags whose walk failed under `failed`; the call fails only when no tag gave an entry and one failed.
- 0 on a gauge is no data; a counter `null` is a restart interval.
- There is no time-window mode: `from` and `to` are rejected. Each call is bounded before it runs: tags × points × (fields + 1) cells at most `endpoints.series_max_cells`; on MCP each call is bounded by the smaller of `endpoints.series_max_cells` and `mcp.series_max_cells`, so the advice is samples of at most 60 and few fields.

## Result format

- The sixteen data tools return each successful result twice, as text content (the compact JSON) and as `structuredContent`. `get_semantics` returns this document as text only and advertises no `outputSchema`. Every other tool advertises an `outputSchema` describing the `structuredContent` shape, and every such schema's root is an object schema (`"type": "object"`).
- A refused tool call has `isError` true and the text "Error: " with the reason; over HTTP the same refusals answer 400, 503 or 500 with `{"error": message}`. Optional keys are left out rather than written as null; in results null appears only as a series `t0` without points and as a counter cell at a restart.
)doc";

}  // namespace

// Returns a view of a constexpr string with static storage, so the view stays valid for the whole
// program and every caller sees the same bytes. Nothing is allocated or copied, which is why the
// function can be noexcept.
std::string_view semantics_document() noexcept { return kDocument; }

}  // namespace corvantis::service
