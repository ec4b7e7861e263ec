// The state that every HTTP route and the MCP server share: the two dispatchers' request senders,
// the series admission gate and the few configuration numbers the query layer needs at request
// time. Built once at start-up, then shared by reference count and never changed; dropping the
// last reference closes both dispatchers' request channels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/semaphore.hpp"
#include "storage/tasks/dispatcher.hpp"

namespace corvantis::service {

// Admission of series calls: one permit per call in progress, taken without waiting.
struct SeriesGate {
    SeriesGate(std::uint64_t series_max_calls, std::uint64_t series_max_cells,
               std::uint64_t mcp_series_max_cells)
        : permits(std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(series_max_calls))),
          max_cells(series_max_cells),
          mcp_max_cells(mcp_series_max_cells) {}

    std::shared_ptr<runtime::Semaphore> permits;
    std::uint64_t max_cells = 0;      // endpoints.series_max_cells
    std::uint64_t mcp_max_cells = 0;  // mcp.series_max_cells; the MCP side applies the smaller
};

struct AppState {
    storage::DispatcherHandle<models::ClientStats> client_dispatcher;
    storage::DispatcherHandle<models::ServerStats> server_dispatcher;
    SeriesGate series_gate;
    std::uint64_t retry_after_secs = 5;       // backpressure.retry_after_secs
    std::uint64_t max_query_limit = 1000000;  // endpoints.max_query_limit
    std::uint64_t series_max_points = 360;    // endpoints.series_max_points
    std::uint64_t series_max_tags = 4096;     // endpoints.series_max_tags
    std::uint64_t series_inflight = 8;        // endpoints.series_inflight
    bool dump = true;                         // endpoints.dump
    std::optional<std::string> mcp_secret;    // auth.mcp_secret
};

using SharedAppState = std::shared_ptr<const AppState>;

}  // namespace corvantis::service
