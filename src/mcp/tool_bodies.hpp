// The bodies of the seventeen tools. Each reads its arguments with the readers of tool_arguments.hpp,
// calls the query operation that the HTTP route of the same question calls, and answers with the
// builders of tools.hpp: the formatted result, or a tool error (never a JSON-RPC error).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/tools.hpp"

namespace corvantis::mcp {

using ToolAnswer = boost::asio::awaitable<JsonRpcResponse>;

ToolAnswer tool_collect(ToolCall call);
ToolAnswer tool_list_tags(ToolCall call);
ToolAnswer tool_get_latest(ToolCall call);
ToolAnswer tool_get_oldest(ToolCall call);
ToolAnswer tool_dump_tag(ToolCall call);
ToolAnswer tool_get_sequence(ToolCall call);
ToolAnswer tool_get_range(ToolCall call);
ToolAnswer tool_get_changes(ToolCall call);
ToolAnswer tool_get_status(ToolCall call);
ToolAnswer tool_get_snapshot(ToolCall call);
ToolAnswer tool_get_overview(ToolCall call);
ToolAnswer tool_get_health(ToolCall call);
ToolAnswer tool_get_buckets(ToolCall call);
ToolAnswer tool_get_episodes(ToolCall call);
ToolAnswer tool_get_correlated(ToolCall call);
ToolAnswer tool_get_series(ToolCall call);
ToolAnswer tool_get_semantics(ToolCall call);

// The get_semantics answer: the semantics document as its one text item, no structuredContent.
JsonRpcResponse get_semantics_result(std::optional<boost::json::value> id);

}  // namespace corvantis::mcp
