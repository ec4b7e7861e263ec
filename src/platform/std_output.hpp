// Unbuffered writes to the process's current standard output and standard error: the descriptor or
// handle is looked up at every write, so a redirection to a log file (and each rotation) reaches
// every writer. Log events and plain lines alike go through here; nothing writes to the C
// runtime's stdout and stderr streams, which a Windows service process never has attached.
#pragma once

#include <string_view>

namespace corvantis::platform {

// True when all of `text` was written; most callers have nowhere left to report a failure.
bool write_stdout(std::string_view text) noexcept;
bool write_stderr(std::string_view text) noexcept;

// A write to a standard output whose reader has gone (a closed pipe) fails and is dropped instead
// of ending the process with SIGPIPE. Called first thing in main; nothing on Windows, which has no
// such signal.
void ignore_broken_pipe() noexcept;

}  // namespace corvantis::platform
