// Service state, status reports, the control handler, the watchdogs and service_main.
#include "winsvc/host.hpp"

#include <fmt/format.h>

#include "winsvc/text.hpp"

namespace corvantis::winsvc {

// Several signals before a wait collapse into one permit. The notifier is copied under the lock
// and run after it is released, so it may call back into StopEvent without deadlock.
void StopEvent::signal() {
    std::function<void()> notifier;
    {
        const std::lock_guard lock(mutex_);
        permit_ = true;
        notifier = notifier_;
    }
    // Only one waiter is woken, and that waiter consumes the permit.
    changed_.notify_one();
    if (notifier) notifier();
}

void StopEvent::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return permit_; });
    // Consumes the permit so that the next wait blocks until a new signal.
    permit_ = false;
}

bool StopEvent::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // On timeout the permit stays false and false is returned.
    if (!changed_.wait_for(lock, limit, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
}

void StopEvent::set_notifier(std::function<void()> notifier) {
    const std::lock_guard lock(mutex_);
    notifier_ = std::move(notifier);
}

ServiceHost::ServiceHost(Os& os, Clock& clock, ThreadStarter start_thread, EndProcess end_process,
                         RedirectOutput redirect, WriteError write_err)
    : os_(os),
      clock_(clock),
      start_thread_(std::move(start_thread)),
      end_process_(std::move(end_process)),
      redirect_(std::move(redirect)),
      write_err_(std::move(write_err)) {}

// work_ is guarded because service_main takes it on the service thread. name_ and log_path_ are
// set before the dispatcher starts.
void ServiceHost::set_service(std::string name, Path log_path, std::function<void()> work) {
    name_ = std::move(name);
    log_path_ = std::move(log_path);
    const std::lock_guard lock(work_mutex_);
    work_ = std::move(work);
}

ServiceRunState ServiceHost::run_state() {
    const std::lock_guard lock(state_mutex_);
    return run_state_;
}

// True only after service_main has registered its handler.
bool ServiceHost::in_service_mode() {
    const std::lock_guard lock(state_mutex_);
    return status_handle_.has_value();
}

void ServiceHost::set_service_state(ServiceRunState state, std::uint32_t checkpoint, std::uint64_t wait_hint_secs,
                                    bool service_specific, std::uint32_t exit_code) {
    // Outside service mode there is no handle, so nothing is reported.
    if (!status_handle_) return;
    ServiceStatus status;
    status.current_state = static_cast<std::uint32_t>(state);
    // Controls are accepted only while start is pending or running, never once stopping or
    // stopped.
    status.controls_accepted =
        (state == ServiceRunState::StartPending || state == ServiceRunState::Running) ? kAcceptStopShutdownPreshutdown
                                                                                      : 0;
    // For example report_exit(2) sends kErrorServiceSpecificError with service-specific code 2,
    // while code 0 sends plain 0.
    status.win32_exit_code = service_specific ? kErrorServiceSpecificError : exit_code;
    status.service_specific_exit_code = service_specific ? exit_code : 0;
    status.checkpoint = checkpoint;
    // 30 s gives 30000 ms. Huge values are clamped to UINT32_MAX instead of wrapping.
    status.wait_hint_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(wait_hint_secs * 1000, UINT32_MAX));
    os_.set_service_status(*status_handle_, status);  // a failed report is not retried
}

void ServiceHost::report_running() {
    const std::lock_guard lock(state_mutex_);
    // Only StartPending moves to Running. A call after a stop request or a give-up does nothing.
    if (!status_handle_ || run_state_ != ServiceRunState::StartPending) return;
    run_state_ = ServiceRunState::Running;
    set_service_state(ServiceRunState::Running, 0, 0, false, 0);
}

void ServiceHost::report_exit(int code) {
    const std::lock_guard lock(state_mutex_);
    // STOPPED is reported once. Later calls, and calls outside service mode, do nothing.
    if (!status_handle_ || run_state_ == ServiceRunState::Stopped) return;
    run_state_ = ServiceRunState::Stopped;
    set_service_state(ServiceRunState::Stopped, 0, 0, code != 0, static_cast<std::uint32_t>(code));
}

std::uint32_t ServiceHost::control(std::uint32_t code) {
    // Interrogate succeeds without a new report.
    if (code == kControlInterrogate) return 0;
    if (code != kControlStop && code != kControlShutdown && code != kControlPreshutdown)
        return kErrorCallNotImplemented;
    std::unique_lock lock(state_mutex_);
    switch (run_state_) {
        case ServiceRunState::Running:
            run_state_ = ServiceRunState::StopPending;
            // Checkpoint 1 with a 20 s hint. stop_watchdog goes on from checkpoint 2.
            set_service_state(ServiceRunState::StopPending, 1, 20, false, 0);
            start_thread_("svc-stop", [this] { stop_watchdog(); });  // without it no periodic reports
            // Unlocked before signalling so that the notifier does not run under the state lock.
            lock.unlock();
            stop_event_.signal();
            return 0;
        case ServiceRunState::StartPending:
            // The main body gets no graceful shutdown: nothing it started is ready to drain.
            run_state_ = ServiceRunState::Stopped;
            set_service_state(ServiceRunState::Stopped, 0, 0, false, 0);
            // The held lock travels into ProcessEnd, so no other thread can report after this
            // STOPPED.
            end_process_(ProcessEnd{0, "Service stop requested during start-up; exiting\n", std::move(lock)});
            return 0;
        case ServiceRunState::StopPending:
        case ServiceRunState::Stopped:
            // Repeated stop requests only signal the event again.
            lock.unlock();
            stop_event_.signal();
            return 0;
    }
    return 0;
}

// Checkpoint starts at 2 because service_main sent 1. With 5 s ticks and a 180 s limit, about 36
// reports go out before the give-up.
void ServiceHost::start_watchdog() {
    const auto started = clock_.now();
    const auto elapsed_secs = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started).count();
    };
    std::uint32_t checkpoint = 2;
    while (elapsed_secs() < kStartGiveUp.count()) {
        clock_.sleep(kStartTick);
        const std::lock_guard lock(state_mutex_);
        // Ends as soon as start-up has left StartPending in either direction.
        if (run_state_ != ServiceRunState::StartPending) return;
        set_service_state(ServiceRunState::StartPending, checkpoint, 30, false, 0);
        ++checkpoint;
    }
    std::unique_lock lock(state_mutex_);
    // Checked again under the lock, since the state may have changed after the last loop pass.
    if (run_state_ != ServiceRunState::StartPending) return;
    run_state_ = ServiceRunState::Stopped;
    // The reason goes to the log before the STOPPED report, so whoever sees the service stopped
    // finds it there already.
    write_err_(fmt::format("Error: start-up did not finish within {} s; stopping (exit code {})\n",
                           kStartGiveUp.count(), 3));
    set_service_state(ServiceRunState::Stopped, 0, 0, true, 3);
    end_process_(ProcessEnd{3, {}, std::move(lock)});
}

// No time limit of its own. It reports every second until the state leaves StopPending.
void ServiceHost::stop_watchdog() {
    std::uint32_t checkpoint = 1;
    while (true) {
        clock_.sleep(kStopTick);
        const std::lock_guard lock(state_mutex_);
        if (run_state_ != ServiceRunState::StopPending) return;
        ++checkpoint;
        set_service_state(ServiceRunState::StopPending, checkpoint, 20, false, 0);
    }
}

void ServiceHost::service_main() {
    auto registered = os_.register_handler(name_);
    if (!registered) {
        // Without a handle there is no status to report, so it only writes the error and returns.
        write_err_(fmt::format("Error: cannot register service control handler: {}\n", kWinapiError));
        return;
    }
    {
        const std::lock_guard lock(state_mutex_);
        status_handle_ = *registered;
        run_state_ = ServiceRunState::StartPending;
        // Checkpoint 1 with a 30 s hint until start_watchdog takes over.
        set_service_state(ServiceRunState::StartPending, 1, 30, false, 0);
    }
    if (log_path_) {
        auto redirected = redirect_(*log_path_);
        if (!redirected) {
            const std::string text =
                fmt::format("{}: cannot open log file {}: {}. The service stops with service-specific exit code {}.",
                            name_, display(*log_path_), redirected.error(), 2);
            // When the log cannot be opened, the reason goes to the event log, STOPPED is sent
            // with service-specific code 2 and work never runs.
            os_.report_error_event(name_, 1, text);
            const std::lock_guard lock(state_mutex_);
            run_state_ = ServiceRunState::Stopped;
            set_service_state(ServiceRunState::Stopped, 0, 0, true, 2);
            return;
        }
    }
    // Started only after the log redirect succeeds, so a redirect failure needs no watchdog.
    start_thread_("svc-start", [this] { start_watchdog(); });  // without it start-up has no time limit
    std::function<void()> work;
    {
        const std::lock_guard lock(work_mutex_);
        // Moved out and cleared, so a second service_main finds nothing to run.
        work = std::move(work_);
        work_ = nullptr;
    }
    if (work) work();
    const std::lock_guard lock(state_mutex_);
    // Work that returned without reaching Running is reported as a failure with service-specific
    // code 1.
    if (run_state_ == ServiceRunState::StartPending) {
        run_state_ = ServiceRunState::Stopped;
        set_service_state(ServiceRunState::Stopped, 0, 0, true, 1);
    } else if (run_state_ != ServiceRunState::Stopped) {
        run_state_ = ServiceRunState::Stopped;
        set_service_state(ServiceRunState::Stopped, 0, 0, false, 0);
    }
}

}  // namespace corvantis::winsvc
