// Text at the edges of the service host: operating-system strings shown as UTF-8 with replacement
// characters, and the frames of operating-system errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "winsvc/os.hpp"

namespace corvantis::winsvc {

// UTF-8 text of UTF-16 units, unpaired surrogates replaced by U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// An operating-system string or path as text, with replacement characters where it is not Unicode.
std::string display(const OsString& text);
std::string display(const Path& path);
// UTF-8 text as an operating-system string.
OsString to_os(std::string_view utf8);

// "{message} (os error {code})".
std::string os_error_text(Os& os, OsError error);
// The text of a failed service-control call: "IO error in winapi call: {os error text}".
std::string service_error_text(Os& os, OsError error);
inline constexpr std::string_view kWinapiError = "IO error in winapi call";

// "exit code: {}" in decimal, or in lowercase hexadecimal with 0x when the high bit is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace corvantis::winsvc
