// The single-tag reads that select records by key rather than by position at an end of the ring:
// records around a sequence number, records of a time window, the ring's counter totals, a
// snapshot of both kinds, and the records at which a counter grew by at least a threshold.
//
// Each follows the operation frame of operations.hpp: arguments are checked first in a fixed
// order (the first refusal is the outcome and nothing is sent), then one storage request per
// exchange goes through send_request, and each reply logs exactly one debug event under
// "corvantis::service". The HTTP API and the MCP server call the same functions. Every function
// is a coroutine with owned arguments; `spans` is the caller's span stack and may be null.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/log.hpp"
#include "service/app_state.hpp"
#include "service/arguments.hpp"
#include "service/contracts.hpp"
#include "service/outcomes.hpp"

namespace corvantis::service {

// Up to `limit` records (default 1) from the anchor `seq` (clamped into the ring) towards
// `direction` (default forward), ascending. Checks: seq, limit, direction (also where the front
// ends have read them already), then type. A limit of 1 whose sequence is not in the ring, and an
// empty ring, give SequenceNotFound with the ring's metadata.
boost::asio::awaitable<Outcome<QueryResult>> get_sequence(SharedAppState state, SequenceArguments args,
                                                          logging::SpanStack spans = {});

// The records whose sender timestamp lies in [from, to] (an absent bound is open), optionally of one
// event kind, at most `limit` from the end `direction` names, ascending; optionally projected.
// Checks: from, to, their order, limit, direction, event, type, fields. A live ring without a match
// gives NoMatches.
boost::asio::awaitable<Outcome<QueryResult>> get_range(SharedAppState state, RangeArguments args,
                                                       logging::SpanStack spans = {});

// The ring's running counter totals and metadata. Checks: type.
boost::asio::awaitable<Outcome<StatusResult>> get_status(SharedAppState state, std::string tag,
                                                         std::string type, logging::SpanStack spans = {});

// The status answer and the newest `limit` records (default 1) in one result, both already
// formatted; `fields` projects the records only. Checks: type, limit, fields. Both reads are always
// made, status first; a busy read wins over a failed one, and the status read's busy over
// everything.
boost::asio::awaitable<Outcome<SnapshotResult>> get_snapshot(SharedAppState state, SnapshotArguments args,
                                                             logging::SpanStack spans = {});

// The records whose delta of one counter over their sequence predecessor is at least `min_delta`
// (restart intervals never match), inside an optional time window, at most `limit` from the end
// `direction` names, ascending, each with its "delta". Checks: type, field, from, to, their order,
// min_delta, limit, direction, fields ("delta" allowed).
boost::asio::awaitable<Outcome<ChangesResult>> get_changes(SharedAppState state, ChangesArguments args,
                                                           logging::SpanStack spans = {});

}  // namespace corvantis::service
