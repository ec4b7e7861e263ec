// The table of the MCP server's tools, in the order tools/list gives them. Each entry is the
// tool's definition (name, description, input and output schemas) and the function that runs it.
#include "mcp/tools.hpp"

namespace corvantis::mcp {

std::span<const ToolSpec> tool_catalogue() {
    return {};
}

}  // namespace corvantis::mcp
