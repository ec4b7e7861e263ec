// The one way the process ends once worker threads may be running.
#pragma once

namespace corvantis::platform {

// Flushes standard output and standard error and ends the process with `code` through _exit,
// so that no static destructor races a worker thread that is still running. Under the service
// control manager the exit hook first reports the stopped state.
[[noreturn]] void exit_process(int code) noexcept;

// Runs before every exit_process (set once, by the service host in service mode).
using ExitHook = void (*)(int code) noexcept;
void set_exit_hook(ExitHook hook) noexcept;

// Ends the process without the hook: for paths that have made their final report themselves.
[[noreturn]] void exit_immediately(int code) noexcept;

}  // namespace corvantis::platform
