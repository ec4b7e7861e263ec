// The configuration file: read, completed with the defaults and validated (listen addresses, TLS
// settings, allow lists). A text the typed reader accepts is JSON the plain reader accepts too; a
// validated listen address prints as text that parses back to itself.
#include <string>

#include "config/config.hpp"
#include "config/listener.hpp"
#include "config/validated.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"

namespace config = corvantis::config;

namespace {

void check_address_round_trip(const config::SocketAddress& address, std::string_view text) {
    const auto again = config::parse_socket_address(address.to_string());
    CORVANTIS_FUZZ_CHECK(again && *again == address, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvantis::fuzz::as_text(data, size);
    auto read = config::read_config(text);
    if (!read) return 0;
    CORVANTIS_FUZZ_CHECK(corvantis::json::read_value(text).has_value(), text);

    auto validated = config::validate_config(config::with_defaults(std::move(*read)));
    if (!validated) return 0;
    check_address_round_trip(validated->listen_addr, text);
    if (validated->mcp_addr) check_address_round_trip(*validated->mcp_addr, text);
    (void)config::unencrypted_auth_warnings(*validated);
    return 0;
}
