// Whole writes to descriptors 1 and 2. On Windows these are the C runtime's descriptors, which the
// log-file redirection moves together with the standard handles; the runtime's own lock makes a
// write and a concurrent switch of the file safe.
#include "platform/std_output.hpp"

#include <csignal>

#include "platform/files.hpp"

namespace corvantis::platform {

bool write_stdout(std::string_view text) noexcept {
    return write_all(1, text);
}

bool write_stderr(std::string_view text) noexcept {
    return write_all(2, text);
}

void ignore_broken_pipe() noexcept {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace corvantis::platform
