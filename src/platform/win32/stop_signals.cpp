// Windows back end of the stop requests: Ctrl+C through the console control handler, and the
// service stop, which the service host delivers by raising SIGTERM in the process (the C runtime
// calls the handler on the raising thread). Both handlers only hand the request to the waiting
// task through a one-shot channel; the first request wins and later ones change nothing. The
// handlers stay installed until the process ends, so a second Ctrl+C during the drain is ignored
// instead of ending the process at once.
#ifdef _WIN32
#include "platform/stop_signals.hpp"

#include <windows.h>

#include <csignal>
#include <mutex>
#include <optional>

#include "platform/win32/win_text.hpp"
#include "runtime/oneshot.hpp"

namespace corvantis::platform {

namespace {

std::mutex g_mutex;
// The sender of the StopSignals that currently waits; empty once a request was handed over.
std::optional<runtime::OneshotSender<StopKind>> g_sender;

void deliver(StopKind kind) noexcept {
    const std::lock_guard lock(g_mutex);
    if (!g_sender) return;
    auto sender = std::move(*g_sender);
    g_sender.reset();
    try {
        sender.send(kind);
    } catch (...) {  // the channel's lock cannot fail in practice; nothing to report from here
    }
}

BOOL WINAPI on_console_control(DWORD type) {
    if (type != CTRL_C_EVENT) return FALSE;  // other events keep the system's default
    deliver(StopKind::CtrlC);
    return TRUE;
}

void on_terminate(int) {
    std::signal(SIGTERM, on_terminate);  // the C runtime resets the handler before each call
    deliver(StopKind::ServiceStop);
}

}  // namespace

struct StopSignals::Impl {
    std::optional<runtime::OneshotReceiver<StopKind>> receiver;
    std::string ctrl_c_error;
};

StopSignals::StopSignals(const boost::asio::any_io_executor&) : impl_(std::make_unique<Impl>()) {
    auto [sender, receiver] = runtime::make_oneshot<StopKind>();
    impl_->receiver.emplace(std::move(receiver));
    {
        const std::lock_guard lock(g_mutex);
        g_sender.emplace(std::move(sender));
    }
    static const std::string console_error =
        SetConsoleCtrlHandler(on_console_control, TRUE) ? std::string() : win32::last_error_text();
    impl_->ctrl_c_error = console_error;
    std::signal(SIGTERM, on_terminate);
}

StopSignals::~StopSignals() {
    const std::lock_guard lock(g_mutex);
    g_sender.reset();
}

const std::string& StopSignals::ctrl_c_error() const noexcept {
    return impl_->ctrl_c_error;
}

boost::asio::awaitable<StopKind> StopSignals::wait() {
    // Closed only when the sender went without a request, which the destructor alone does.
    const std::optional<StopKind> kind = co_await impl_->receiver->receive();
    co_return kind.value_or(StopKind::ServiceStop);
}

}  // namespace corvantis::platform

#endif
