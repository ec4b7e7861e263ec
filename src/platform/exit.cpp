// Process exit: the service hook, flush the C streams, then _exit.
#include "platform/exit.hpp"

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
    _exit(code);
}

}  // namespace corvantis::platform
