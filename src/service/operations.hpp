// The query operations of the main road: tag listing, the latest, oldest and dump reads, and
// collect. Each checks its arguments first (the first refusal is the outcome), sends one storage
// request through send_request to the dispatcher of the record type, logs one debug event for the
// reply and returns a plain outcome. The HTTP API and the MCP server call the same operations.
//
// Every operation is a coroutine with owned arguments. `spans` is the caller's span stack (the
// request's), into which the operation's events go; it may be null.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/log.hpp"
#include "service/app_state.hpp"
#include "service/contracts.hpp"
#include "service/outcomes.hpp"

namespace corvantis::service {

// The live tags of one dispatcher, as it lists them.
boost::asio::awaitable<TagsResult> list_tags(storage::DispatcherHandle<models::ClientStats> dispatcher,
                                             logging::SpanStack spans = {});
boost::asio::awaitable<TagsResult> list_tags(storage::DispatcherHandle<models::ServerStats> dispatcher,
                                             logging::SpanStack spans = {});
// "client" or "server", exactly; anything else (also "both") is an argument error.
boost::asio::awaitable<Outcome<TagsResult>> list_tags_for_type(SharedAppState state, std::string type,
                                                               logging::SpanStack spans = {});
// The client listing, then the server listing whatever the first gave, joined.
boost::asio::awaitable<BothTagsResult> list_both_tags(SharedAppState state, logging::SpanStack spans = {});

// The newest / oldest `limit` records of one tag (default 1). Checks: limit (also where the front
// ends have read it already), then type.
boost::asio::awaitable<Outcome<QueryResult>> get_latest(SharedAppState state, TagLimitArguments args,
                                                        logging::SpanStack spans = {});
boost::asio::awaitable<Outcome<QueryResult>> get_oldest(SharedAppState state, TagLimitArguments args,
                                                        logging::SpanStack spans = {});
// Every record of one tag, or its oldest `limit` when one is given. The cut is made on the typed
// records, before any JSON exists; `count` and the metadata still describe the whole reply. Checks:
// a given limit, then type.
boost::asio::awaitable<Outcome<QueryResult>> dump_tag(SharedAppState state, TagLimitArguments args,
                                                      logging::SpanStack spans = {});

// Parses one collect body and stores its record.
boost::asio::awaitable<Outcome<CollectResult>> collect(SharedAppState state, std::string body,
                                                       logging::SpanStack spans = {});

}  // namespace corvantis::service
