// The version text every part of the program reports.
#include "platform/version.hpp"

namespace corvantis {

std::string_view version_text() noexcept { return CORVANTIS_VERSION_TEXT; }

}  // namespace corvantis
