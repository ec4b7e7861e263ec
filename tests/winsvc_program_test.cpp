// The real program through the stand-in and its SCM harness: install, run as a service (start,
// stop, status reports), the log file in the default directory, and removal, every line exact.
#include <gtest/gtest.h>

#include <fstream>

#include "program_process.hpp"
#include "winsvc/standin/harness.hpp"
#include "winsvc_test_support.hpp"

namespace corvantis::winsvc {
namespace {

using testing::ProgramRun;
using testing::StandinMachine;

struct ServiceProgramTest : ::testing::Test {
    StandinMachine machine{true};
    testing::ScopedEnv standin_env{standin::kStandinDirVariable, machine.store_dir.string()};
    std::filesystem::path config = machine.scratch.path() / "collector.json";
    void SetUp() override {
        std::filesystem::create_symlink(CORVANTIS_ICACLS_DOUBLE, machine.windows / "System32" / "icacls.exe");
        std::ofstream(config) << "{\"network\": {\"port\": 0}}";
    }
    testing::ProgramResult run(std::vector<std::string> args) {
        ProgramRun run;
        run.args = std::move(args);
        return testing::run_program(run);
    }
    std::string read_log(const std::string& name) {
        std::ifstream in(machine.log_dir() / (name + ".log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ServiceProgramTest, InstallRunStopAndUninstall) {
    const auto installed = run({"--install-service", "probe1", "--config", config.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(installed.err, "");
    EXPECT_EQ(installed.out, "Installed service 'probe1' (account NT SERVICE\\probe1, automatic start; not started).\n"
                             "Log file: " + (machine.log_dir() / "probe1.log").string() + "\n"
                             "Grant the account read access to its config file, then: Start-Service probe1\n");

    standin::ScmHarness scm(machine.store_dir);
    ASSERT_TRUE(scm.start("probe1").has_value());
    ASSERT_TRUE(scm.wait_for_state("probe1", 4, std::chrono::seconds(20))) << scm.output("probe1");
    EXPECT_EQ(scm.dispatched_name("probe1"), "probe1");
    const std::string started = read_log("probe1");
    EXPECT_NE(started.find("Starting server on 127.0.0.1:"), std::string::npos) << started;
    EXPECT_NE(testing::logged_port(started, "Starting server on "), 0) << started;
    EXPECT_EQ(scm.control("probe1", 4), 0U);     // interrogate
    EXPECT_EQ(scm.control("probe1", 2), 120U);   // pause is not implemented
    EXPECT_EQ(scm.control("probe1", 1), 0U);
    EXPECT_EQ(scm.wait_for_exit("probe1", std::chrono::seconds(20)), 0);
    const auto reports = scm.reports("probe1");
    ASSERT_GE(reports.size(), 4U);
    EXPECT_EQ(reports.front(), (ServiceStatus{0x10, 2, 0x105, 0, 0, 1, 30000}));
    EXPECT_EQ(reports[1], (ServiceStatus{0x10, 4, 0x105, 0, 0, 0, 0}));
    EXPECT_EQ(reports[2], (ServiceStatus{0x10, 3, 0, 0, 0, 1, 20000}));
    EXPECT_EQ(reports.back(), (ServiceStatus{0x10, 1, 0, 0, 0, 0, 0}));
    const std::string log = read_log("probe1");
    EXPECT_NE(log.find("Shutdown complete"), std::string::npos) << log;
    EXPECT_EQ(log.find("\x1b["), std::string::npos);  // no colour codes in the file

    // Removal of a running service stops it through the service control manager first.
    ASSERT_TRUE(scm.start("probe1").has_value());
    ASSERT_TRUE(scm.wait_for_state("probe1", 4, std::chrono::seconds(20)));
    const auto removed = run({"--uninstall-service", "probe1"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed service 'probe1' and its access to " + machine.log_dir().string() +
                               ". Log files are kept. TLS files are kept.\n");
    EXPECT_EQ(scm.wait_for_exit("probe1", std::chrono::seconds(5)), 0);
    EXPECT_TRUE(machine.model().services.empty());
    EXPECT_TRUE(std::filesystem::exists(machine.log_dir() / "probe1.log"));
}

TEST_F(ServiceProgramTest, FailuresOfTheServiceProcess) {
    // Started from a console, --service has no service control manager to talk to.
    const auto console = run({"--service", "probe1"});
    EXPECT_EQ(console.exit_code, 1);
    EXPECT_EQ(console.err,
              "Error: --service only works when started by the Windows Service Control Manager (use --install-service, "
              "then `sc.exe start probe1`): IO error in winapi call\n");

    // A configuration error after start-up began: STOPPED with service-specific code 1, exit code 1.
    ASSERT_EQ(run({"--install-service", "bad", "--config", (machine.scratch.path() / "missing.json").string()}).exit_code, 0);
    standin::ScmHarness scm(machine.store_dir);
    ASSERT_TRUE(scm.start("bad").has_value());
    EXPECT_EQ(scm.wait_for_exit("bad", std::chrono::seconds(20)), 1);
    EXPECT_EQ(scm.reports("bad").back(), (ServiceStatus{0x10, 1, 0, 1066, 1, 0, 0}));
    EXPECT_NE(read_log("bad").find("Configuration error"), std::string::npos);

    // A log directory that cannot be created: one event with the system's code, STOPPED with
    // service-specific code 2, and a normal end of the process.
    std::ofstream(machine.scratch.path() / "plain") << "x";
    const std::filesystem::path blocked = machine.scratch.path() / "plain" / "logs" / "lost.log";
    machine.os.store().with([&](standin::Model& m) {
        m.services["lost"].name = "lost";
        m.services["lost"].binary_path =
            std::string(CORVANTIS_BINARY) + " --service lost --log-file " + blocked.string();
    });
    ASSERT_TRUE(scm.start("lost").has_value());
    EXPECT_EQ(scm.wait_for_exit("lost", std::chrono::seconds(20)), 0);
    EXPECT_EQ(scm.reports("lost").back(), (ServiceStatus{0x10, 1, 0, 1066, 2, 0, 0}));
    const auto events = machine.model().events;
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].text, "lost: cannot open log file " + blocked.string() +
                                  ": Not a directory (os error 20). The service stops with "
                                  "service-specific exit code 2.");
}

}  // namespace
}  // namespace corvantis::winsvc
