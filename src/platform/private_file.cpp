// Private file creation: O_EXCL and O_NOFOLLOW with mode 0600, so the running account alone can
// use the file and an attacker-placed link or file makes creation fail instead of being followed.
#ifndef _WIN32
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvantis::platform {

namespace {

std::unexpected<PrivateFileError> creation_failed(int error) {
    return std::unexpected(
        PrivateFileError{PrivateFileError::Kind::Create, std::system_category().message(error)});
}

}  // namespace

std::expected<int, PrivateFileError> create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return creation_failed(errno);
    // The umask can only remove bits; make the mode exact regardless of it.
    if (::fchmod(fd, 0600) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return creation_failed(error);
    }
    return fd;
}

}  // namespace corvantis::platform

#endif
