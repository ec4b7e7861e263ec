// The bounded wait for the MCP server task during shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "runtime/task.hpp"

namespace corvantis::app {

inline constexpr std::chrono::milliseconds kMcpDrainDeadline{5000};

// Gives the MCP task until `deadline` to end and logs how it ended: "MCP server stopped" (after
// "MCP server task failed" at ERROR when it failed), or "MCP server aborted" when the deadline
// passed first and it was told to stop (it is not waited for then). Nothing without a task.
boost::asio::awaitable<void> drain_mcp_task(std::optional<runtime::JoinHandle<void>> task,
                                            std::chrono::milliseconds deadline);

}  // namespace corvantis::app
