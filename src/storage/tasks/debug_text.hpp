// One-line diagnostic texts of the storage messages, for log fields and for the query layer's
// "unexpected reply" events. A variant without payload prints its name, one with a payload
// "Name(payload)", named fields "Name { a: 1, b: \"x\" }", lists "[...]", optional values "None" or
// "Some(v)"; records print as their own diagnostic text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/optional_text.hpp"
#include "storage/tasks/messages.hpp"

namespace corvantis::storage {

// Optional values print as the records' own diagnostic texts do.
using models::debug_text;

std::string debug_text(Direction direction);
std::string debug_text(MetricKind kind);
std::string debug_text(const EpisodeSpec& walk);
std::string debug_text(const SeriesMode& walk);
std::string debug_text(const Episode& episode);
std::string debug_text(const BucketSpan& span);
std::string debug_text(const EvictionRecord& entry);
template <StatsRecord T>
std::string debug_text(const StorageResponse<T>& response);

extern template std::string debug_text<models::ClientStats>(const StorageResponse<models::ClientStats>&);
extern template std::string debug_text<models::ServerStats>(const StorageResponse<models::ServerStats>&);

}  // namespace corvantis::storage
