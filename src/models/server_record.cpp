// The server record type: its instantiation of the generic record code and its gauge lookup.
#include "models/record_impl.hpp"

namespace corvantis::models {

CORVANTIS_MODELS_INSTANTIATE_RECORD(ServerStats)

// Server records have no gauges; a gauge name is answered from the plain JSON form, whose
// non-negative integer members are the unsigned fields and a timestamp at or after the epoch.
// Looking the field up directly gives the same answer without building the form.
std::optional<std::uint64_t> gauge_value(const ServerStats& data, std::string_view name) noexcept {
    using Traits = RecordTraits<ServerStats>;
    const std::size_t i = detail::field_index<ServerStats>(name);
    if (i == Traits::field_count) return std::nullopt;
    switch (Traits::field_kinds[i]) {
        case FieldKind::Event:
            return std::nullopt;
        case FieldKind::Timestamp:
            if (data.timestamp < 0) return std::nullopt;
            return static_cast<std::uint64_t>(data.timestamp);
        default:
            return Traits::get(data, i);
    }
}

}  // namespace corvantis::models
