// Unbuffered writes to the process's current standard output and standard error: the descriptor or
// handle is looked up at every write, so a redirection to a log file (and each rotation) reaches
// every writer.
#pragma once

#include <string_view>

namespace corvantis::platform {

void write_stdout(std::string_view text) noexcept;
void write_stderr(std::string_view text) noexcept;

}  // namespace corvantis::platform
