// The process-wide service host and the thin wrappers that print a core's lines and end the process.
#include "winsvc/service.hpp"

#include <fmt/format.h>

#include <csignal>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "platform/exit.hpp"
#include "platform/log_file.hpp"
#include "platform/std_output.hpp"
#include "platform/system_info.hpp"
#include "winsvc/host.hpp"
#include "winsvc/install.hpp"
#include "winsvc/text.hpp"
#include "winsvc/uninstall.hpp"

namespace corvantis::winsvc {

namespace {

[[noreturn]] void finish(const CommandOutcome& outcome) {
    platform::write_stdout(outcome.out);
    platform::write_stderr(outcome.err);
    platform::exit_immediately(outcome.code);
}

bool start_named_thread(const char* name, std::function<void()> body) {
    try {
        std::thread thread([name, body = std::move(body)] {
#ifdef _WIN32
            (void)name;
#else
            pthread_setname_np(pthread_self(), name);
#endif
            body();
        });
        thread.detach();  // watchdogs run until their state is left or the process ends
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// A give-up path: its line, then the end of the process with the state lock still held.
void end_holding_lock(ProcessEnd end) {
    platform::write_stderr(end.err);
    platform::exit_immediately(end.code);
}

std::expected<void, std::string> redirect(const Path& log_path) {
    return platform::redirect_output_to_log_file(log_path);
}

void write_error(const std::string& text) {
    platform::write_stderr(text);
}

ServiceHost& process_host() {
    // Never destroyed: the watchdogs and the control handler may use it until _exit.
    static ServiceHost* host =
        new ServiceHost(process_os(), real_clock(), start_named_thread, end_holding_lock, redirect, write_error);
    return *host;
}

void report_exit(int code) noexcept {
    process_host().report_exit(code);
}

}  // namespace

void install_service(const std::string& name, const InstallOptions& options) {
    finish(install_service_core(process_os(), name, options));
}

void uninstall_service(const std::string& name) {
    finish(uninstall_service_core(process_os(), real_clock(), name));
}

void run_as_service(const std::string& name, const std::filesystem::path& log_path, std::function<void()> work) {
    platform::set_environment("NO_COLOR", "1");
    ServiceHost& host = process_host();
    host.set_service(name, log_path, std::move(work));
    // The main body's shutdown task listens for the service stop request as SIGTERM.
    host.stop_event().set_notifier([] { std::raise(SIGTERM); });
    platform::set_exit_hook(report_exit);
    auto dispatched = process_os().start_dispatcher(
        name, [&host] { host.service_main(); }, [&host](std::uint32_t code) { return host.control(code); });
    if (dispatched) return;
    platform::write_stderr(fmt::format(
        "Error: --service only works when started by the Windows Service Control Manager (use --install-service, then "
        "`sc.exe start {}`): {}\n",
        name, kWinapiError));
    platform::exit_immediately(1);
}

void report_running() {
    process_host().report_running();
}

}  // namespace corvantis::winsvc
