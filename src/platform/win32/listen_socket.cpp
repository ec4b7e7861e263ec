// Windows back end of the listening sockets: an overlapped socket (the runtime drives it through
// an I/O completion port) made non-blocking. No address-reuse option is set: on Windows
// SO_REUSEADDR would let another program bind the same port and take over its connections.
#ifdef _WIN32
#include "platform/listen_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace corvantis::platform {

namespace {

std::error_code last_error() {
    return {WSAGetLastError(), std::system_category()};
}

// Winsock needs its start-up call before any socket call; the runtime makes it too, and the calls
// are counted, so one more here is harmless.
bool start_winsock() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace

std::expected<NativeSocket, std::error_code> open_listening_socket(const void* address, std::size_t length,
                                                                   int backlog) {
    if (!start_winsock()) return std::unexpected(last_error());
    const auto* socket_address = static_cast<const sockaddr*>(address);
    const bool v6 = socket_address->sa_family == AF_INET6;
    const SOCKET socket = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return std::unexpected(last_error());
    std::error_code ec;
    if (v6) {
        const DWORD only = 1;
        if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                         sizeof only) != 0)
            ec = last_error();
    }
    u_long non_blocking = 1;
    if (!ec && ::ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) != 0) ec = last_error();
    if (!ec && ::bind(socket, socket_address, static_cast<int>(length)) != 0) ec = last_error();
    if (!ec && ::listen(socket, backlog) != 0) ec = last_error();
    if (ec) {
        ::closesocket(socket);
        return std::unexpected(ec);
    }
    return static_cast<NativeSocket>(socket);
}

void close_socket(NativeSocket socket) noexcept {
    ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace corvantis::platform

#endif
