// The program's name and version text, as printed by --version and the start-up banner.
#pragma once

#include <string_view>

namespace corvantis {

// Also the default name of the Windows service and the name in the default TLS directory.
inline constexpr std::string_view kProductName = "corvantis";

std::string_view version_text() noexcept;

}  // namespace corvantis
