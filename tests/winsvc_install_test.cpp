// Installation, its rollback under injected faults, the directory rules and removal, over the
// in-memory stand-in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "winsvc/install.hpp"
#include "winsvc/paths.hpp"
#include "winsvc/standin/model.hpp"
#include "winsvc/uninstall.hpp"
#include "winsvc_test_support.hpp"

namespace corvantis::winsvc {
namespace {

using standin::AceRecord;
using testing::FakeClock;
using testing::StandinMachine;

// The account a service named probe1 runs as.
const std::string kService = "NT SERVICE\\probe1";

struct InstallTest : ::testing::Test {
    StandinMachine machine;
    CommandOutcome install(const std::string& name, std::vector<OsString> args = {}) {
        // The install option and the name come first, followed by the extra arguments.
        std::vector<OsString> all = {"--install-service", name};
        all.insert(all.end(), args.begin(), args.end());
        machine.os.set_process(machine.executable, all);
        return install_service_core(machine.os, name, make_install_options(name));
    }
    std::string service_sid(const std::string& name) {
        // The lookup is dereferenced directly, so the account must already exist, as it does once
        // an install has succeeded.
        return *standin::account_to_sid(machine.model(), "NT SERVICE\\" + name);
    }
    standin::SecurityRecord security(const Path& dir) { return standin::security_of(machine.model(), dir); }
    // Formats an OS error the way the messages under test do: the message text followed by the
    // code in parentheses.
    std::string error_text(std::uint32_t code) { return fmt::format("{} (os error {})", standin::error_message(code), code); }
};

TEST_F(InstallTest, InstallsWithEverySettingAndTheLogDirectoryLockedDown) {
    const CommandOutcome outcome = install("probe1", {"--log-format", "json"});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const Path log_dir = machine.log_dir();
    // A name other than the default gives this output with no TLS line; the service is installed
    // but not started.
    EXPECT_EQ(outcome.out, "Installed service 'probe1' (account NT SERVICE\\probe1, automatic start; not started).\n"
                           "Log file: " + (log_dir / "probe1.log").string() + "\n"
                           "Grant the account read access to its config file, then: Start-Service probe1\n");
    const auto model = machine.model();
    const standin::ServiceRecord& svc = model.services.at("probe1");
    // The stored command line is the executable followed by the arguments build_service_arguments
    // produced: the install option and name are gone and --service probe1 is added at the end.
    EXPECT_EQ(svc.binary_path, machine.executable.string() + " --log-format json --service probe1");
    EXPECT_EQ(svc.account, kService);
    EXPECT_EQ(svc.dependencies, "Tcpip");
    // start_type 2 goes with the automatic start the output announces.
    EXPECT_EQ(svc.start_type, 2U);
    EXPECT_EQ(svc.service_type, 0x10U);
    // The keys are the ChangeServiceConfig2W levels named in the rollback cases below: 1
    // description, 2 recovery actions, 4 recovery on non-crash failures, 5 service SID type and 7
    // preshutdown timeout of 30000 ms; level 3 is absent.
    EXPECT_EQ(svc.config2, (std::map<std::string, std::string>{{"1", "Corvantis telemetry collector (Tesmerwand)"},
                                                               {"2", "86400 1:5000 1:10000 1:60000"},
                                                               {"4", "1"}, {"5", "1"}, {"7", "30000"}}));
    EXPECT_EQ(model.registry.at("SYSTEM\\CurrentControlSet\\Services\\probe1\\Parameters\tLogDir"), log_dir.string());
    // Both created folders were hardened; the log folder then got the account's modify grant.
    const auto hardened = std::vector<AceRecord>{{0, 3, 0x1F01FF, standin::kSystemSid},
                                                 {0, 3, 0x1F01FF, standin::kAdministratorsSid}};
    EXPECT_EQ(security(log_dir.parent_path()).aces, hardened);
    EXPECT_TRUE(security(log_dir.parent_path()).is_protected);
    auto with_grant = hardened;
    // Only the log folder gets the extra grant for the service SID; its parent keeps just the two
    // hardened entries.
    with_grant.push_back({0, 3, 0x1301BF, service_sid("probe1")});
    EXPECT_EQ(security(log_dir).aces, with_grant);
    EXPECT_FALSE(std::filesystem::exists(machine.tls_dir("probe1")));
    // Nothing asked for delayed start.
    for (const std::string& call : model.calls) EXPECT_FALSE(call.starts_with("ChangeServiceConfig2W/3")) << call;
}

// The default service name also gets a TLS directory, whose four entries are the two hardened
// ones, a Users entry and the service's grant.
TEST_F(InstallTest, DefaultNamePreparesTheTlsDirectory) {
    const CommandOutcome outcome = install("corvantis");
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    const Path tls = machine.tls_dir("corvantis");
    EXPECT_NE(outcome.out.find("TLS directory: " + tls.string() +
                               " (the service creates cert.pem and key.pem there on its first start).\n"),
              std::string::npos);
    const auto aces = security(tls).aces;
    ASSERT_EQ(aces.size(), 4U);
    EXPECT_EQ(aces[2], (AceRecord{0, 3, 0x1200A9, standin::kUsersSid}));
    EXPECT_EQ(aces[3], (AceRecord{0, 3, 0x1301BF, service_sid("corvantis")}));
    // The output for the same name spelled with a capital letter has no TLS line.
    EXPECT_EQ(install("Corvantis").out.find("TLS directory"), std::string::npos);
}

// A key.pem owned by an ordinary account is refused: the install exits with 1, removes the service
// it created and puts the TLS directory permissions back as they were.
TEST_F(InstallTest, PlantedTlsKeyIsRefused) {
    const Path tls = machine.tls_dir("corvantis");
    std::filesystem::create_directories(tls);
    { std::ofstream(tls / "key.pem") << "planted"; }
    machine.os.store().with([&](standin::Model& m) {
        m.accounts.push_back({"S-1-5-21-1-2-3-1002", "STANDIN\\mallory", {"Users"}});
        m.security[standin::security_key(tls / "key.pem")] = {"S-1-5-21-1-2-3-1002", false, true, {}};
    });
    const auto before = security(tls);
    const CommandOutcome outcome = install("corvantis");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "Error: " + (tls / "key.pem").string() +
                               " is owned by an account that is not SYSTEM, Administrators or NT SERVICE\\corvantis, "
                               "so that account could have planted the key the service serves. Delete it and run "
                               "--install-service again; the service was removed again; the permissions of " +
                               tls.string() + " were restored\n");
    // The whole security record is compared, so owner, protection and entries all have to match
    // the state before the install.
    EXPECT_EQ(security(tls), before);
    EXPECT_TRUE(machine.model().services.empty());
}

// Each configuration step failing in turn: the service goes again, and exactly what was changed is undone.
TEST_F(InstallTest, EveryFailedStepRollsBack) {
    // Error 5 wrapped as the winapi error text the configuration steps report.
    const std::string denied = "IO error in winapi call: " + error_text(5);
    struct Case {
        std::string call;
        std::uint32_t nth;
        std::string message;
    };
    // Each configuration step and the registry write has its own message; the two icacls cases
    // make the call fail with a different third argument to fail and are checked only for the
    // common ending.
    const Case cases[] = {
        {"ChangeServiceConfig2W/1", 0, "cannot set the description: " + denied},
        {"ChangeServiceConfig2W/5", 0, "cannot set the service SID type: " + denied},
        {"ChangeServiceConfig2W/2", 0, "cannot set the recovery actions: " + denied},
        {"ChangeServiceConfig2W/4", 0, "cannot enable recovery on non-crash failures: " + denied},
        {"ChangeServiceConfig2W/7", 0, "cannot set the preshutdown timeout: " + denied},
        {"RegSetKeyValueW", 0, "cannot record the log directory in the registry: " + error_text(5)},
        {"icacls /grant", 1, ""},
        {"icacls /grant", 3, ""},
    };
    for (const Case& c : cases) {
        StandinMachine fresh;
        // A fresh machine for each case keeps an earlier case's service, folders and faults from
        // leaking into the next.
        fresh.fail(c.call, 5, c.nth);
        std::vector<OsString> args = {"--install-service", "corvantis"};
        fresh.os.set_process(fresh.executable, args);
        const CommandOutcome outcome = install_service_core(fresh.os, "corvantis", make_install_options("corvantis"));
        EXPECT_EQ(outcome.code, 1) << c.call;
        EXPECT_EQ(outcome.out, "");
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.err, "Error: " + c.message + "; the service was removed again\n");
        }
        EXPECT_TRUE(outcome.err.ends_with("; the service was removed again\n")) << outcome.err;
        const auto model = fresh.model();
        EXPECT_TRUE(model.services.empty()) << c.call;
        // Every case leaves neither the log directory nor the TLS directory behind.
        EXPECT_FALSE(std::filesystem::exists(fresh.log_dir())) << c.call;  // created, so removed again
        EXPECT_FALSE(std::filesystem::exists(fresh.tls_dir("corvantis"))) << c.call;
        // Parent folders created along with the log directory stay.
        EXPECT_EQ(std::filesystem::exists(fresh.log_dir().parent_path()), !c.call.starts_with("Change")) << c.call;
    }
}

// With the default log directory already there, a failed preshutdown step leaves its permissions
// exactly as before.
TEST_F(InstallTest, RollbackRestoresAnExistingDefaultDirectoryAndReportsItsOwnFailures) {
    std::filesystem::create_directories(machine.log_dir());
    const auto before = security(machine.log_dir());
    machine.fail("ChangeServiceConfig2W/7", 5, 0);
    EXPECT_EQ(install("x").code, 1);  // fails before the directory is touched
    EXPECT_EQ(security(machine.log_dir()), before);

    StandinMachine m2;
    std::filesystem::create_directories(m2.log_dir());
    const auto before2 = standin::security_of(m2.model(), m2.log_dir());
    // Here the grant fails and the removal of the service fails too, so the message must report
    // the icacls exit code, the failed removal and the restored permissions, in that order.
    m2.fail("icacls /grant", 5, 0);
    m2.fail("DeleteService", 5, 0);
    m2.os.set_process(m2.executable, {"--install-service", "probe1"});
    const CommandOutcome outcome = install_service_core(m2.os, "probe1", make_install_options("probe1"));
    EXPECT_NE(outcome.err.find("(icacls exit code: 5): "), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("; removing the service also failed: IO error in winapi call: " + error_text(5) +
                                      "; the permissions of " + m2.log_dir().string() + " were restored\n"))
        << outcome.err;
    EXPECT_EQ(standin::security_of(m2.model(), m2.log_dir()), before2);
    // A directory that existed before the install is kept, not removed, on rollback.
    EXPECT_TRUE(std::filesystem::exists(m2.log_dir()));
}

// Each bad log path is refused before the Service Control Manager is opened: one with no directory
// part, ProgramData itself, an existing directory other than the default, and a path through a
// symbolic link.
TEST_F(InstallTest, ChecksBeforeTheServiceControlManagerChangeNothing) {
    const Path pd = machine.program_data;
    std::filesystem::create_directories(pd / "custom");
    // The link under ProgramData points at the scratch directory, so a grant through it would land
    // outside ProgramData.
    std::filesystem::create_symlink(machine.scratch.path(), pd / "linked");
    const std::pair<std::vector<OsString>, std::string> cases[] = {
        {{"--log-file", "/"}, "--log-file has no directory"},
        {{"--log-file", (pd / "p.log").string()},
         "log directory " + pd.string() + " is not inside " + pd.string() +
             "; the service account gets modify access to it, so it must be a directory under " + pd.string() +
             " (default " + machine.log_dir().string() + ") that does not contain the executable"},
        {{"--log-file", (pd / "custom" / "p.log").string()},
         "log directory " + (pd / "custom").string() + " already exists; the service account gets modify access to "
         "its log directory, so a directory other than the default " + machine.log_dir().string() +
             " must be a new one that the install creates"},
        {{"--log-file", (pd / "linked" / "new" / "p.log").string()},
         (pd / "linked").string() + " is a junction or symbolic link; the service account would get modify access to "
         "its target. Remove the link and run --install-service again"},
    };
    for (const auto& [args, message] : cases) {
        const CommandOutcome outcome = install("probe1", args);
        EXPECT_EQ(outcome.err, "Error: " + message + "\n");
        EXPECT_EQ(outcome.code, 1);
    }
    // The executable inside the log directory.
    machine.os.set_process(machine.log_dir() / "bin" / "c", {"--install-service", "p"});
    EXPECT_NE(install_service_core(machine.os, "p", make_install_options("p")).err.find("contains the executable"),
              std::string::npos);
    // None of the refused installs reached OpenSCManagerW.
    for (const std::string& call : machine.model().calls) EXPECT_FALSE(call.starts_with("OpenSCManagerW")) << call;

    machine.os.set_process(machine.executable, {"--install-service", "p"});
    // When the Service Control Manager itself cannot be opened, the message advises running as
    // Administrator.
    machine.fail("OpenSCManagerW", 5);
    EXPECT_EQ(install_service_core(machine.os, "p", make_install_options("p")).err,
              "Error: cannot open the Service Control Manager (run as Administrator): IO error in winapi call: " +
                  error_text(5) + "\n");
}

TEST_F(InstallTest, ExistingServiceNameChangesNothing) {
    ASSERT_EQ(install("probe1").code, 0);
    const auto before = machine.model();
    const CommandOutcome again = install("probe1");
    // A second install with the same name fails when the service is created, with error 1073, and
    // leaves the first service's command line as it was.
    EXPECT_EQ(again.err, "Error: cannot create service 'probe1': IO error in winapi call: " + error_text(1073) + "\n");
    EXPECT_EQ(machine.model().services.at("probe1").binary_path, before.services.at("probe1").binary_path);
}

TEST_F(InstallTest, OwnerRuleRefusesAnOrdinaryUsersDirectory) {
    const Path dir = machine.program_data / "tesmerwand";
    std::filesystem::create_directories(dir);
    machine.os.store().with([&](standin::Model& m) {
        // The second account is also in a group spelled ADMINISTRATORS in upper case; once it owns
        // the directory, the same install succeeds.
        m.accounts.push_back({"S-1-5-21-9-9-9-1003", "STANDIN\\user", {"Users"}});
        m.accounts.push_back({"S-1-5-21-9-9-9-1004", "STANDIN\\admin2", {"Users", "ADMINISTRATORS"}});
        m.security[standin::security_key(dir)] = {"S-1-5-21-9-9-9-1003", false, true, {}};
    });
    EXPECT_EQ(install("probe1").err,
              "Error: log directory " + dir.string() + " is owned by an account that is not an administrator or SYSTEM, "
              "so that account would keep control of the logs. Delete the directory (and its parent, if you did not "
              "create that either) and run --install-service again\n");
    machine.os.store().with([&](standin::Model& m) { m.security[standin::security_key(dir)].owner = "S-1-5-21-9-9-9-1004"; });
    EXPECT_EQ(install("probe1").code, 0);
}

// Hardening leaves full control for SYSTEM and Administrators, drops the Users entry and the entry
// with flags 0x13, and keeps the explicit S-1-5-80 entry, rewritten with flags 3 and 0x1301BF.
TEST_F(InstallTest, HardeningKeepsOnlyExplicitServiceGrants) {
    const Path dir = machine.program_data / "d";
    std::filesystem::create_directories(dir);
    const std::string svc = "S-1-5-80-1-2-3-4-5";
    const std::string inherited_svc = "S-1-5-80-9-9-9-9-9";
    machine.os.store().with([&](standin::Model& m) {
        m.security[standin::security_key(dir)] = {
            standin::kAdministratorsSid, false, true,
            {{0, 3, 0x1200A9, standin::kUsersSid}, {0, 0x13, 0x1F01FF, inherited_svc}, {0, 0, 0x1200A9, svc}}};
    });
    // The snapshot is taken before hardening so restore can bring the directory back to it.
    auto saved = save_dir_acl(machine.os, dir);
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(harden_dir_acl(machine.os, dir).has_value());
    EXPECT_EQ(security(dir).aces, (std::vector<AceRecord>{{0, 3, 0x1F01FF, standin::kSystemSid},
                                                          {0, 3, 0x1F01FF, standin::kAdministratorsSid},
                                                          {0, 3, 0x1301BF, svc}}));
    EXPECT_TRUE(security(dir).is_protected);
    ASSERT_TRUE(restore_dir_acl(machine.os, *saved).has_value());
    // Restore brings back the three original entries and the unprotected state.
    EXPECT_EQ(security(dir).aces.size(), 3U);
    EXPECT_FALSE(security(dir).is_protected);
    // With SetNamedSecurityInfoW failing, restore and harden each report an error that names the
    // directory.
    machine.fail("SetNamedSecurityInfoW", 5);
    EXPECT_EQ(restore_dir_acl(machine.os, *saved).error(),
              "cannot restore the permissions of " + dir.string() + " (write): " + error_text(5));
    EXPECT_EQ(harden_dir_acl(machine.os, dir).error(), "cannot set permissions on " + dir.string() + ": " + error_text(5));
}

struct UninstallTest : InstallTest {
    // The fake clock lets the stop waits be measured without real sleeping.
    FakeClock clock;
    CommandOutcome uninstall(const std::string& name) { return uninstall_service_core(machine.os, clock, name); }
    void set_state(const std::string& name, std::uint32_t state) {
        machine.os.store().with([&](standin::Model& m) { m.services.at(name).state = state; });
    }
};

// A stopped service is removed without any ControlService call and without sleeping, every
// S-1-5-80 entry leaves the log directory, and both the log and TLS directories are named in the
// output.
TEST_F(UninstallTest, RemovesAStoppedServiceAndItsGrants) {
    ASSERT_EQ(install("corvantis").code, 0);
    const CommandOutcome outcome = uninstall("corvantis");
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Removed service 'corvantis' and its access to " + machine.log_dir().string() +
                               " and its access to " + machine.tls_dir("corvantis").string() +
                               ". Log files are kept. TLS files are kept.\n");
    EXPECT_TRUE(machine.model().services.empty());
    for (const auto& ace : security(machine.log_dir()).aces) EXPECT_FALSE(ace.sid.starts_with("S-1-5-80-"));
    for (const std::string& call : machine.model().calls) EXPECT_FALSE(call.starts_with("ControlService")) << call;
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(0));
}

TEST_F(UninstallTest, StopWaitsUpToThirtySeconds) {
    ASSERT_EQ(install("probe1").code, 0);
    set_state("probe1", 4);
    machine.os.set_stop_delay(&clock, std::chrono::seconds(31));
    const CommandOutcome late = uninstall("probe1");
    EXPECT_EQ(late.err, "Error: service 'probe1' did not stop within 30 s; not removed\n");
    EXPECT_EQ(late.code, 1);
    EXPECT_EQ(clock.slept(), std::chrono::seconds(30));
    EXPECT_TRUE(machine.model().services.contains("probe1"));

    set_state("probe1", 4);
    // A 2 s delay is within the limit, and the clock goes from 30 s to 32 s.
    machine.os.set_stop_delay(&clock, std::chrono::seconds(2));
    const CommandOutcome in_time = uninstall("probe1");
    EXPECT_EQ(in_time.code, 0) << in_time.err;
    EXPECT_EQ(clock.slept(), std::chrono::seconds(32));
}

TEST_F(UninstallTest, FailedGrantRemovalGivesTheAdvice) {
    ASSERT_EQ(install("corvantis").code, 0);
    // When removing the grant fails, the service stays installed so its account still resolves,
    // and the message quotes the icacls output and the command to run by hand.
    machine.fail("icacls /remove", 5);
    const CommandOutcome outcome = uninstall("corvantis");
    const std::string dir = machine.log_dir().string();
    EXPECT_EQ(outcome.err,
              "Error: cannot remove NT SERVICE\\corvantis from " + dir + ": icacls exit code: 5: " + dir + ": " +
                  standin::error_message(5) +
                  "\nSuccessfully processed 0 files; Failed processing 1 files\n\nService 'corvantis' is stopped and "
                  "was NOT removed, so the account still resolves. Fix the cause and run --uninstall-service corvantis "
                  "again, or remove the grant with: icacls \"" + dir + "\" /remove \"NT SERVICE\\corvantis\" and then "
                  "run --uninstall-service corvantis again.\n");
    EXPECT_TRUE(machine.model().services.contains("corvantis"));
}

TEST_F(UninstallTest, LogDirectoryComesFromTheCommandLineWithoutTheRegistryValue) {
    const Path custom = machine.program_data / "svc-logs";
    ASSERT_EQ(install("probe1", {"--log-file", (custom / "p.log").string()}).code, 0);
    // With the registry value cleared, the custom log directory is found from --log-file on the
    // service's command line.
    machine.os.store().with([](standin::Model& m) { m.registry.clear(); });
    const CommandOutcome outcome = uninstall("probe1");
    EXPECT_EQ(outcome.out, "Removed service 'probe1' and its access to " + custom.string() +
                               ". Log files are kept. TLS files are kept.\n");
}

TEST_F(UninstallTest, ErrorsBeforeAnyChange) {
    // An unknown service is refused with error 1060, a refused stop with 1061, and a failing
    // status query with 5.
    EXPECT_EQ(uninstall("nothere").err,
              "Error: cannot open service 'nothere': IO error in winapi call: " + error_text(1060) + "\n");
    ASSERT_EQ(install("probe1").code, 0);
    set_state("probe1", 4);
    machine.fail("ControlService", 1061);
    EXPECT_EQ(uninstall("probe1").err,
              "Error: cannot stop service 'probe1': IO error in winapi call: " + error_text(1061) + "\n");
    machine.fail("QueryServiceStatusEx", 5);
    EXPECT_EQ(uninstall("probe1").err,
              "Error: cannot query service 'probe1': IO error in winapi call: " + error_text(5) + "\n");
}

TEST_F(UninstallTest, NoDirectoriesMeansAPlainSuccessLine) {
    ASSERT_EQ(install("probe1").code, 0);
    // With the log directory gone and no TLS directory for this name, the success line names no
    // directory.
    std::filesystem::remove_all(machine.log_dir());
    EXPECT_EQ(uninstall("probe1").out, "Removed service 'probe1'. Log files are kept. TLS files are kept.\n");
}

}  // namespace
}  // namespace corvantis::winsvc
