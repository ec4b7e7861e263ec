// The service side of a service run: the run state and its reports to the service control manager,
// the control handler, the start-up and stop watchdogs, the stop event the main body waits on, the
// report made on every exit with a code, and service_main, which runs the ordinary main body on the
// service thread. Outside service mode every report does nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "winsvc/os.hpp"

namespace corvantis::winsvc {

enum class ServiceRunState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 0x0F;
inline constexpr std::uint32_t kAcceptStopShutdownPreshutdown = 0x105;

// A notification with at most one stored permit: a signal that nobody waits for yet completes the
// next wait at once.
class StopEvent {
  public:
    void signal();
    void wait();
    bool wait_for(std::chrono::milliseconds limit);
    // Called on every signal, after the permit is stored (the main body's shutdown hears it there).
    void set_notifier(std::function<void()> notifier);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool permit_ = false;
    std::function<void()> notifier_;
};

// The end of the process on a give-up path: the line for standard error (empty when the path wrote
// its line before its report) and the exit code, with the state lock still held so that no report
// can follow.
struct ProcessEnd {
    int code = 0;
    std::string err;
    std::unique_lock<std::mutex> held;
};

// Starts a named thread; false when it cannot be started.
using ThreadStarter = std::function<bool(const char* name, std::function<void()> body)>;
using EndProcess = std::function<void(ProcessEnd)>;
using RedirectOutput = std::function<std::expected<void, std::string>(const Path& log_path)>;
using WriteError = std::function<void(const std::string& text)>;

class ServiceHost {
  public:
    ServiceHost(Os& os, Clock& clock, ThreadStarter start_thread, EndProcess end_process, RedirectOutput redirect,
                WriteError write_err);

    // What run_as_service stores before the dispatcher starts.
    void set_service(std::string name, Path log_path, std::function<void()> work);

    ServiceRunState run_state();
    bool in_service_mode();
    StopEvent& stop_event() { return stop_event_; }

    // The main body's two meeting points: once the HTTP listener is bound, and on every exit with
    // a code (the caller then ends the process).
    void report_running();
    void report_exit(int code);

    // The control handler: NO_ERROR or ERROR_CALL_NOT_IMPLEMENTED.
    std::uint32_t control(std::uint32_t code);
    void start_watchdog();
    void stop_watchdog();
    void service_main();

  private:
    // Sends one report; the caller holds the state lock.
    void set_service_state(ServiceRunState state, std::uint32_t checkpoint, std::uint64_t wait_hint_secs,
                           bool service_specific, std::uint32_t exit_code);

    Os& os_;
    Clock& clock_;
    ThreadStarter start_thread_;
    EndProcess end_process_;
    RedirectOutput redirect_;
    WriteError write_err_;

    std::string name_;
    std::optional<Path> log_path_;
    std::mutex work_mutex_;
    std::function<void()> work_;

    std::mutex state_mutex_;
    std::optional<StatusHandle> status_handle_;
    ServiceRunState run_state_ = ServiceRunState::Stopped;
    StopEvent stop_event_;
};

inline constexpr std::chrono::seconds kStartGiveUp{180};
inline constexpr std::chrono::seconds kStartTick{5};
inline constexpr std::chrono::seconds kStopTick{1};

}  // namespace corvantis::winsvc
