// The service state: status reports and controls, the start-up and stop watchdogs, the stop event,
// the exit report and service_main with its event-log fallback, over the stand-in and a fake clock.
#include <gtest/gtest.h>

#include "winsvc/host.hpp"
#include "winsvc_test_support.hpp"

namespace corvantis::winsvc {
namespace {

using testing::FakeClock;
using testing::StandinMachine;

// The state values the tests expect in the current_state field of each report.
constexpr std::uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;

// Builds an expected report; the first field is always 0x10 here, so every report these tests
// accept carries that value.
ServiceStatus status(std::uint32_t state, std::uint32_t controls, std::uint32_t win32, std::uint32_t specific,
                     std::uint32_t checkpoint, std::uint32_t hint_ms) {
    return ServiceStatus{0x10, state, controls, win32, specific, checkpoint, hint_ms};
}

// A host whose threads are recorded (and run on demand) and whose process end is recorded.
struct ServiceHostTest : ::testing::Test {
    StandinMachine machine;
    FakeClock clock;
    // Each thread the host asks for is recorded by name and left unrun, so a test decides whether
    // and when its body runs; the launcher always returns true.
    std::vector<std::pair<std::string, std::function<void()>>> threads;
    // Every process end is recorded with its code and text, and the test goes on running instead
    // of the process stopping.
    std::vector<std::pair<int, std::string>> ends;
    std::vector<std::string> errors;
    // Every line for standard error, however it was written, with the number of reports before it.
    std::vector<std::pair<std::string, std::size_t>> lines;
    std::optional<std::string> redirect_error;
    std::vector<Path> redirected;
    ServiceHost host{machine.os,
                     clock,
                     [this](const char* name, std::function<void()> body) {
                         threads.emplace_back(name, std::move(body));
                         return true;
                     },
                     [this](ProcessEnd end) {
                         // A process end carrying text also counts as a line for standard error,
                         // stamped with the number of reports made so far.
                         if (!end.err.empty()) lines.emplace_back(end.err, reports().size());
                         ends.emplace_back(end.code, end.err);
                     },
                     [this](const Path& path) -> std::expected<void, std::string> {
                         redirected.push_back(path);
                         if (redirect_error) return std::unexpected(*redirect_error);
                         return {};
                     },
                     [this](const std::string& text) {
                         errors.push_back(text);
                         lines.emplace_back(text, reports().size());
                     }};

    std::vector<ServiceStatus> reports() { return machine.os.reported_statuses(); }
    // service_main up to the main body, which `work` plays.
    void run_service(std::function<void()> work) {
        // set_service has to come first; service_main then registers, reports and runs work as the
        // main body.
        host.set_service("probe1", machine.log_dir() / "probe1.log", std::move(work));
        host.service_main();
    }
};

TEST_F(ServiceHostTest, OutsideServiceModeNothingIsReported) {
    // Neither call reports anything, because set_service and service_main were never run.
    host.report_running();
    host.report_exit(1);
    EXPECT_EQ(host.run_state(), ServiceRunState::Stopped);
    EXPECT_FALSE(host.in_service_mode());
    EXPECT_TRUE(reports().empty());
}

TEST_F(ServiceHostTest, NormalRunReportsStartRunningStopAndStopped) {
    run_service([&] {
        EXPECT_EQ(threads.at(0).first, "svc-start");
        host.report_running();
        // A second report_running while already running adds no report.
        host.report_running();  // reported once
        EXPECT_EQ(host.control(kControlInterrogate), 0U);
        // Pause and any other unhandled code such as 0x80 are refused with
        // kErrorCallNotImplemented, while interrogate and stop return 0.
        EXPECT_EQ(host.control(2), kErrorCallNotImplemented);  // pause
        EXPECT_EQ(host.control(0x80), kErrorCallNotImplemented);
        EXPECT_EQ(host.control(kControlStop), 0U);
        // Stop signals the stop event, so a wait of zero length already succeeds.
        EXPECT_TRUE(host.stop_event().wait_for(std::chrono::milliseconds(0)));
        EXPECT_EQ(host.control(kControlShutdown), 0U);  // while stopping: no report, no second watchdog
        // Only the start watchdog and one stop watchdog have been requested, in that order.
        EXPECT_EQ(threads.size(), 2U);
        EXPECT_EQ(threads[1].first, "svc-stop");
        // The fake clock runs the exit report once three seconds have passed, so the stop watchdog
        // reports three times before it sees the state has changed.
        clock.at(std::chrono::seconds(3), [&] { host.report_exit(0); });
        threads[1].second();  // ticks until the state is left
    });
    EXPECT_EQ(redirected, std::vector<Path>{machine.log_dir() / "probe1.log"});
    // Checkpoints count up from 1 within each pending phase and are 0 in the settled states; the
    // wait hint is 30000 ms while starting and 20000 ms while stopping, and the controls value
    // 0x105 appears only while starting and running.
    EXPECT_EQ(reports(), (std::vector<ServiceStatus>{
                             status(kStartPending, 0x105, 0, 0, 1, 30000),
                             status(kRunning, 0x105, 0, 0, 0, 0),
                             status(kStopPending, 0, 0, 0, 1, 20000),
                             status(kStopPending, 0, 0, 0, 2, 20000),
                             status(kStopPending, 0, 0, 0, 3, 20000),
                             status(kStopped, 0, 0, 0, 0, 0),
                         }));
    // A normal stop comes back through service_main, not through the process-end callback.
    EXPECT_TRUE(ends.empty());
}

TEST_F(ServiceHostTest, MainBodyEndingIsReportedByWhereItGot) {
    run_service([] {});  // returned while still starting
    // A body that returns before reporting running gives STOPPED with 1066 and service-specific
    // code 1.
    EXPECT_EQ(reports().back(), status(kStopped, 0, 1066, 1, 0, 0));

    StandinMachine other;
    // This host's thread launcher refuses every thread, so no watchdog runs; the body still runs
    // and reports.
    ServiceHost second(other.os, clock, [](const char*, std::function<void()>) { return false; },
                       [](ProcessEnd) {}, [](const Path&) -> std::expected<void, std::string> { return {}; },
                       [](const std::string&) {});
    second.set_service("s", other.log_dir() / "s.log", [&] {
        second.report_running();
        second.report_exit(7);  // a start-up error after running: service-specific 7
        second.report_exit(1);  // already stopped: nothing more
    });
    second.service_main();
    EXPECT_EQ(other.os.reported_statuses().back(), status(kStopped, 0, 1066, 7, 0, 0));
    // Three reports are made: start pending, running, and stopped with code 7; the later
    // report_exit adds nothing.
    EXPECT_EQ(other.os.reported_statuses().size(), 3U);
}

TEST_F(ServiceHostTest, StopDuringStartUpEndsTheProcessAtOnce) {
    run_service([&] {
        // Preshutdown while still starting ends the process at once with code 0 and a message,
        // instead of signalling the stop event.
        EXPECT_EQ(host.control(kControlPreshutdown), 0U);
        ASSERT_EQ(ends.size(), 1U);
        EXPECT_EQ(ends[0], (std::pair<int, std::string>{0, "Service stop requested during start-up; exiting\n"}));
        EXPECT_FALSE(host.stop_event().wait_for(std::chrono::milliseconds(0)));
    });
    EXPECT_EQ(reports().back(), status(kStopped, 0, 0, 0, 0, 0));
    // Only start pending and a STOPPED with no error codes are reported.
    EXPECT_EQ(reports().size(), 2U);
}

TEST_F(ServiceHostTest, StartWatchdogReportsEveryFiveSecondsAndGivesUpAfter180) {
    // The start watchdog body runs inline inside the main body and, on the fake clock, reports
    // every five seconds until 180 s have passed: 36 reports.
    run_service([&] { threads.at(0).second(); });
    const auto all = reports();
    ASSERT_EQ(all.size(), 1U + 36U + 1U);
    // The watchdog reports keep the 30000 ms hint and carry checkpoints 2 to 37, following
    // checkpoint 1 from the first report.
    for (std::uint32_t i = 1; i <= 36; ++i) EXPECT_EQ(all[i], status(kStartPending, 0x105, 0, 0, i + 1, 30000));
    // Giving up reports STOPPED with service-specific code 3 and ends the process with exit code
    // 3.
    EXPECT_EQ(all.back(), status(kStopped, 0, 1066, 3, 0, 0));
    EXPECT_EQ(clock.slept(), std::chrono::seconds(180));
    // The line is in the log before STOPPED is reported, then the process ends.
    const std::pair<std::string, std::size_t> line{
        "Error: start-up did not finish within 180 s; stopping (exit code 3)\n", 1U + 36U};
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::size_t>>{line}));
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].first, 3);
}

TEST_F(ServiceHostTest, StartWatchdogEndsQuietlyOnceRunning) {
    run_service([&] {
        // Reporting running at 12 s comes after the watchdog reports at 5 s and 10 s, which carry
        // checkpoints 2 and 3; the watchdog then returns without another report or a process end.
        clock.at(std::chrono::seconds(12), [&] { host.report_running(); });
        threads.at(0).second();
        host.report_exit(0);
    });
    const auto all = reports();
    EXPECT_EQ(all[1].checkpoint, 2U);
    EXPECT_EQ(all[2].checkpoint, 3U);
    EXPECT_EQ(all[3].current_state, kRunning);
    // Five reports in all: start pending, the two watchdog reports, running, and stopped from
    // report_exit(0).
    EXPECT_EQ(all.size(), 5U);
    EXPECT_TRUE(ends.empty());
}

TEST_F(ServiceHostTest, LogFileThatCannotBeOpenedGoesToTheEventLog) {
    redirect_error = "Access is denied. (os error 5)";
    bool ran = false;
    run_service([&] { ran = true; });
    // A failed redirect stops everything before the main body and before any thread is started.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(threads.empty());
    // This failure goes only to the event log, never to the error callback.
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(reports(), (std::vector<ServiceStatus>{status(kStartPending, 0x105, 0, 0, 1, 30000),
                                                     status(kStopped, 0, 1066, 2, 0, 0)}));
    const auto events = machine.model().events;
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].source, "probe1");
    // A single event with id 1 is written under the service name, with the redirect error and the
    // exit code 2 in its text.
    EXPECT_EQ(events[0].event_id, 1U);
    EXPECT_EQ(events[0].text, "probe1: cannot open log file " + (machine.log_dir() / "probe1.log").string() +
                                  ": Access is denied. (os error 5). The service stops with service-specific exit code 2.");
}

TEST_F(ServiceHostTest, EventSourceThatCannotRegisterWritesNothing) {
    redirect_error = "x";
    // When the event source cannot be registered, no event is written, and the STOPPED report is
    // the same as with a working event log.
    machine.fail("RegisterEventSourceW", 5);
    run_service([] {});
    EXPECT_TRUE(machine.model().events.empty());
    EXPECT_EQ(reports().back(), status(kStopped, 0, 1066, 2, 0, 0));
}

TEST_F(ServiceHostTest, HandlerThatCannotRegisterReportsNothing) {
    // Without a control handler the host can report no status, so it writes only an error line and
    // never runs the body.
    machine.fail("RegisterServiceCtrlHandlerExW", 5);
    bool ran = false;
    run_service([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(errors, std::vector<std::string>{"Error: cannot register service control handler: IO error in winapi call\n"});
}

TEST(StopEvent, KeepsOnePermitForALaterWait) {
    StopEvent event;
    int notified = 0;
    event.set_notifier([&] { ++notified; });
    // Two signals before any wait leave a single permit: the first zero-length wait takes it, the
    // second finds none, and the notifier still runs once per signal.
    event.signal();
    event.signal();
    EXPECT_TRUE(event.wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(event.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(notified, 2);
    // A signal from another thread releases a blocking wait.
    std::thread waker([&] { event.signal(); });
    event.wait();
    waker.join();
}

}  // namespace
}  // namespace corvantis::winsvc
