// What the Windows file back ends share: turning an open file handle into a C runtime descriptor.
#pragma once
#ifdef _WIN32

#include <expected>
#include <string>

namespace corvantis::platform::win32 {

// A C runtime descriptor (binary mode, `flags` added) that owns `handle`; the error of the open that
// produced the handle when it is INVALID_HANDLE_VALUE (read from GetLastError, so call it at once).
std::expected<int, std::string> adopt_handle(void* handle, int flags);

}  // namespace corvantis::platform::win32

#endif
