// Process exit: the service hook, flush the C streams, then end the process at once.
#include "platform/exit.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace corvantis::platform {

namespace {
std::atomic<ExitHook> g_exit_hook{nullptr};
}

void set_exit_hook(ExitHook hook) noexcept {
    g_exit_hook.store(hook);
}

void exit_process(int code) noexcept {
    if (const ExitHook hook = g_exit_hook.load()) hook(code);
    exit_immediately(code);
}

void exit_immediately(int code) noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    // _exit goes through ExitProcess, which first ends the other threads and then runs the
    // libraries' detach handlers while the ended threads may still hold their locks; Wine can then
    // stall past its grace period and kill the process, losing the exit code. TerminateProcess
    // ends every thread together with the given code and runs nothing after.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
    _exit(code);
}

}  // namespace corvantis::platform
