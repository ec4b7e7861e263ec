// Listening TCP sockets opened with the system's own calls, so that the error of every step is the
// system's, before they are handed to the asynchronous runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

namespace corvantis::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // a SOCKET
#else
using NativeSocket = int;
#endif

// A non-blocking socket listening on the socket address `address` (`length` bytes, IPv4 or IPv6)
// with `backlog`, never inherited by child processes; an IPv6 socket is IPv6-only. On failure the
// socket is closed again and the error of the failing step is returned.
std::expected<NativeSocket, std::error_code> open_listening_socket(const void* address, std::size_t length,
                                                                   int backlog);

void close_socket(NativeSocket socket) noexcept;

}  // namespace corvantis::platform
