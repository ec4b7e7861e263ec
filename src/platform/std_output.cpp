// Whole writes to descriptors 1 and 2. On Windows these are the C runtime's descriptors, which the
// log-file redirection moves together with the standard handles; the runtime's own lock makes a
// write and a concurrent switch of the file safe.
#include "platform/std_output.hpp"

#include "platform/files.hpp"

namespace corvantis::platform {

void write_stdout(std::string_view text) noexcept {
    (void)write_all(1, text);  // nowhere left to report a failure
}

void write_stderr(std::string_view text) noexcept {
    (void)write_all(2, text);
}

}  // namespace corvantis::platform
