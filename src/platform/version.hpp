// The program's version text, as printed by --version and the start-up banner.
#pragma once

#include <string_view>

namespace corvantis {

std::string_view version_text() noexcept;

}  // namespace corvantis
