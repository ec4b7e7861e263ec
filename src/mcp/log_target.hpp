// The log target of every MCP server message.
#pragma once

#include <string_view>

namespace corvantis::mcp {

inline constexpr std::string_view kTarget = "corvantis::mcp_server";

}  // namespace corvantis::mcp
