// Text at the edge of the Windows calls: UTF-8 to and from the system's UTF-16, and the system's
// message for an error code. Windows only.
#pragma once
#ifdef _WIN32

#include <filesystem>
#include <string>
#include <string_view>

namespace corvantis::platform::win32 {

// UTF-16 form of UTF-8 text; invalid sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);
// UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

// "{system message} (os error {code})" for a GetLastError or WSAGetLastError code.
std::string error_text(unsigned long code);
// error_text of GetLastError().
std::string last_error_text();

}  // namespace corvantis::platform::win32

#endif
