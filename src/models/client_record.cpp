// The client record type: its instantiation of the generic record code and its gauge lookup.
#include "models/record_impl.hpp"

namespace corvantis::models {

CORVANTIS_MODELS_INSTANTIATE_RECORD(ClientStats)

std::optional<std::uint64_t> gauge_value(const ClientStats& data, std::string_view name) noexcept {
    using Traits = RecordTraits<ClientStats>;
    const auto i = detail::find_name(Traits::gauge_names, name);
    if (!i) return std::nullopt;
    return data.*Traits::gauges[*i];
}

}  // namespace corvantis::models
