// POSIX back end of the listening sockets. SO_REUSEADDR lets a restarted server bind while
// connections of the previous one linger in TIME_WAIT; it never lets two listeners share a port.
#ifndef _WIN32
#include "platform/listen_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvantis::platform {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::error_code set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return last_error();
    return {};
}

}  // namespace

std::expected<NativeSocket, std::error_code> open_listening_socket(const void* address, std::size_t length,
                                                                   int backlog) {
    const auto* socket_address = static_cast<const sockaddr*>(address);
    const bool v6 = socket_address->sa_family == AF_INET6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code ec;
    if (v6) ec = set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (!ec) ec = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (!ec && ::bind(fd, socket_address, static_cast<socklen_t>(length)) != 0) ec = last_error();
    if (!ec && ::listen(fd, backlog) != 0) ec = last_error();
    if (ec) {
        ::close(fd);
        return std::unexpected(ec);
    }
    return fd;
}

void close_socket(NativeSocket socket) noexcept {
    ::close(socket);
}

}  // namespace corvantis::platform

#endif
