// The one way the process ends once worker threads may be running.
#pragma once

namespace corvantis::platform {

// Flushes standard output and standard error and ends the process with `code` through _exit,
// so that no static destructor races a worker thread that is still running.
[[noreturn]] void exit_process(int code) noexcept;

}  // namespace corvantis::platform
