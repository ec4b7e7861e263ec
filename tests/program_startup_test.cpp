// Black-box tests of the built program: print-and-exit options, usage and configuration errors,
// and a normal start that logs and stops cleanly on SIGINT or SIGTERM.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/config.hpp"
#include "config/template.hpp"
#include "program_process.hpp"
#include "tls/server_tls.hpp"

namespace corvantis {
namespace {

using testing::ProgramRun;
using testing::run_program;

// A final line without a trailing newline is still kept, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ProgramStartup : public ::testing::Test {
  protected:
    // Each test gets its own directory named after the test and the process id, so repeated or
    // parallel runs do not share files. Leftovers from an earlier run are removed first.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("corvantis-prog-") + info->name() + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns the path for --config. The name parameter lets one test keep several configurations
    // side by side.
    std::string write_config(const std::string& content, const std::string& name = "config.json") {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path) << content;
        return path.string();
    }
    // ProgramData points at the test directory, so default TLS paths fall under it as
    // tesmerwand/corvantis-tls. CORVANTIS_LOG sets the info level, and NO_COLOR keeps escape codes
    // out of the output.
    ProgramRun with_env(std::vector<std::string> args) {
        ProgramRun run;
        run.args = std::move(args);
        run.env = {{"ProgramData", dir_.string()}, {"CORVANTIS_LOG", "info"}, {"NO_COLOR", "1"}};
        return run;
    }
    std::filesystem::path dir_;
};

// The version line joins the version and the short commit id. Help goes to standard output with
// exit 0 and nothing on standard error.
TEST_F(ProgramStartup, VersionAndHelp) {
    auto version = run_program(with_env({"--version"}));
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "corvantis 1.12.6-bcd8897\n");
    EXPECT_EQ(version.err, "");
    auto help = run_program(with_env({"--help"}));
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Corvantis statistics collector"), std::string::npos);
    EXPECT_NE(help.out.find("Structured JSON log output for log aggregation systems"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

// Three usages are refused: an unaccepted --log-format value (lowercase "json" is accepted
// elsewhere), two service actions at once, and a stray positional word. Each exits 2 with usage on
// standard error and nothing on standard output.
TEST_F(ProgramStartup, UsageErrorsExitTwoBeforeAnything) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--log-format", "JSON"}, {"--install-service", "a", "--uninstall-service", "b"}, {"stray"}}) {
        auto result = run_program(with_env(args));
        EXPECT_EQ(result.exit_code, 2) << args.front();
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Usage: corvantis"), std::string::npos);
        EXPECT_NE(result.err.find("--help"), std::string::npos);
    }
}

TEST_F(ProgramStartup, ConfigWithoutValuePrintsTemplate) {
    // --config followed by another option takes no value. The output is exactly the template,
    // built with the default series in-flight count, so --tls-info is not acted on.
    auto result = run_program(with_env({"--config", "--tls-info"}));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, config::config_template(config::default_series_inflight()) + "\n");
    // --license wins over a bare --config: its text names the version and carries no "network" key
    // from the template.
    auto license = run_program(with_env({"--license", "--config"}));
    EXPECT_EQ(license.exit_code, 0);
    EXPECT_NE(license.out.find("corvantis 1.12.6"), std::string::npos);
    EXPECT_EQ(license.out.find("\"network\""), std::string::npos);
}

TEST_F(ProgramStartup, BadConfigurationIsOneLineAndExitOne) {
    // 70000 is past the u16 maximum of 65535, so parsing itself fails, and the error carries the
    // file path and the position.
    const std::string path = write_config("{\"network\": {\"port\": 70000}}");
    auto result = run_program(with_env({"--config", path}));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Configuration error: failed to parse config '" + path +
                              "': invalid value: integer `70000`, expected u16 at line 1 column 26\n");
    // This configuration parses but fails validation, which reports the dotted key path without
    // the file name.
    auto invalid = run_program(with_env({"--config", write_config(R"({"storage":{"client":{"count":0}}})")}));
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.err, "Configuration error: storage.client.count must be greater than 0\n");
}

// Nonexistent certificate and key paths make TLS setup fail before serving. Only the certificate
// error is printed, with the system's message.
TEST_F(ProgramStartup, TlsSetUpFailureIsOneLineAndExitOne) {
    const std::string path =
        write_config(R"({"network":{"tls":{"cert":"/nonexistent/c.pem","key":"/nonexistent/k.pem"}}})");
    auto result = run_program(with_env({"--config", path}));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "TLS error: cannot open certificate '/nonexistent/c.pem': No such file or directory\n");
}

TEST_F(ProgramStartup, TemplateThatCannotBeWrittenIsAFailure) {
    // Goes through the shell so that standard output can be /dev/full, where every write fails.
    // The program must notice this and exit 1 rather than report success.
    const std::string command = std::string(CORVANTIS_BINARY) + " --config > /dev/full 2> /dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(ProgramStartup, TlsInfoWithoutCertificate) {
    // With no --config, the certificate path is derived from ProgramData, here the test directory.
    auto result = run_program(with_env({"--tls-info"}));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "no certificate yet at " +
                              (dir_ / "tesmerwand" / "corvantis-tls" / "cert.pem").string() + "\n");
    // Only loading runs on this road: an address that validation would refuse does not matter.
    const std::string path = write_config(R"({"tls_dir":")" + (dir_ / "t").string() +
                                          R"(","network":{"listen_address":"nowhere"}})");
    auto with_config = run_program(with_env({"--tls-info", "--config", path}));
    EXPECT_EQ(with_config.exit_code, 0);
    EXPECT_EQ(with_config.out, "no certificate yet at " + (dir_ / "t" / "cert.pem").string() + "\n");
    // An empty ProgramData counts as unset: the default directory, never one relative to the
    // working directory.
    ProgramRun empty = with_env({"--tls-info"});
    // The first environment entry is ProgramData, as with_env sets it.
    empty.env.front().second = "";
    const auto from_default = run_program(empty);
    EXPECT_NE(from_default.out.find(" /var/lib/tesmerwand/corvantis-tls/cert.pem"), std::string::npos)
        << from_default.out << from_default.err;
}

// Without the service host's stand-in configured there is no service control manager to reach.
TEST_F(ProgramStartup, ServiceOptionsFailWithoutAServiceControlManager) {
    // Outside a Service Control Manager, --service exits 1 with a hint that names the given
    // service, here svc.
    auto service = run_program(with_env({"--service", "svc"}));
    EXPECT_EQ(service.exit_code, 1);
    EXPECT_EQ(service.err,
              "Error: --service only works when started by the Windows Service Control Manager (use "
              "--install-service, then `sc.exe start svc`): IO error in winapi call\n");
    auto uninstall = run_program(with_env({"--uninstall-service", "corvantis"}));
    EXPECT_EQ(uninstall.exit_code, 1);
    EXPECT_EQ(uninstall.err,
              "Error: cannot open the Service Control Manager (run as Administrator): IO error in winapi "
              "call: This "
              "function is not supported on this system. (os error 120)\n");
}

TEST_F(ProgramStartup, StartsLogsJsonAndStopsOnSigint) {
    const std::string path =
        write_config("{\"network\":{\"port\":0}}");
    ProgramRun run = with_env({"--config", path, "--log-format", "json"});
    // Matching the quoted message ties the wait to the JSON record's message field rather than to
    // any other mention of the phrase.
    run.stop_after = "\"corvantis starting\"";
    auto result = run_program(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 4u) << result.out;
    EXPECT_NE(lines[0].find("--license"), std::string::npos);
    EXPECT_NE(
        lines[1].find(R"("fields":{"message":"corvantis starting","version":"1.12.6","git_sha":"bcd8897"})"),
        std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find(R"("level":"INFO")"), std::string::npos);
    EXPECT_NE(lines[1].find(R"("target":"corvantis")"), std::string::npos);
    EXPECT_EQ(lines[1].front(), '{');
    EXPECT_NE(result.out.find("Received shutdown signal, shutting down gracefully..."), std::string::npos);
    EXPECT_NE(lines.back().find("Shutdown complete"), std::string::npos);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST_F(ProgramStartup, DefaultsStopOnSigtermAndWarnAboutTemplateSecrets) {
    // Starts from the full template, built here with 4, and only swaps the default port 3000 for
    // 0. Each of the template's placeholder secrets must then draw its own warning.
    std::string text = config::config_template(4);
    const std::string default_port = "\"port\": 3000";
    text.replace(text.find(default_port), default_port.size(), "\"port\": 0");
    const std::string path = write_config(text);
    ProgramRun run = with_env({"--config", path});
    run.stop_after = "mcp_secret";
    // SIGTERM must end the run as cleanly as SIGINT does, with exit 0 and the shutdown line.
    run.stop_signal = SIGTERM;
    auto result = run_program(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    for (const char* key : {"ostravane_secret", "vornask_secret", "mcp_secret"}) {
        EXPECT_NE(result.out.find(std::string("Auth secret '") + key +
                                  "' is set to the config template default — change it before deploying"),
                  std::string::npos)
            << result.out;
    }
    EXPECT_EQ(result.out.find("Basic auth on"), std::string::npos);
    EXPECT_NE(result.out.find("Shutdown complete"), std::string::npos);
}

TEST_F(ProgramStartup, SelfSignedCertificateIsGeneratedThenReused) {
    // Uses self-signed TLS on all addresses, with two allow entries and a reader secret. The run
    // waits until the HTTP allow list reports both entries.
    const std::string path =
        write_config(R"({"network":{"tls":"self-signed","listen_address":"0.0.0.0","port":0,
        "allow":["10.0.0.0/8","192.0.2.1"]},"auth":{"vornask_secret":"r"}})");
    ProgramRun run = with_env({"--config", path});
    run.stop_after = "allow list listener=http entries=2";
    auto first = run_program(run);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    const std::string cert = (dir_ / "tesmerwand" / "corvantis-tls" / "cert.pem").string();
    EXPECT_NE(first.out.find("tls self-signed listener=http cert=" + cert + " sha256="), std::string::npos)
        << first.out;
    // The first start creates the pair. Because the listener is encrypted, no warning about
    // unencrypted basic auth appears.
    EXPECT_NE(first.out.find("generated=true"), std::string::npos);
    EXPECT_EQ(first.out.find("Basic auth on http is unencrypted"), std::string::npos);
    // The same configuration again must reuse the pair on disk, so it logs generated=false.
    auto second = run_program(run);
    EXPECT_NE(second.out.find("generated=false"), std::string::npos) << second.out;

    // --tls-info without a configuration finds the same default certificate and prints its
    // fingerprint.
    auto info = run_program(with_env({"--tls-info"}));
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_NE(info.out.find("tls self-signed cert=" + cert + " sha256="), std::string::npos) << info.out;
}

// Whether the private key in `key` and the certificate in `cert` hold the same public key.
bool same_public_key(const std::filesystem::path& key, const std::filesystem::path& cert) {
    // Reads each PEM file whole. A missing file reads as empty and then fails to parse, so the
    // result is false.
    const auto read_pem = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string key_pem = read_pem(key);
    const std::string cert_pem = read_pem(cert);
    BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    EVP_PKEY* private_key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    X509* certificate = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    // Either parse failing gives false, and EVP_PKEY_eq returns 1 only when the keys match.
    // X509_get0_pubkey borrows the key, so only the certificate itself is freed.
    const bool same = private_key != nullptr && certificate != nullptr &&
                      EVP_PKEY_eq(X509_get0_pubkey(certificate), private_key) == 1;
    // OpenSSL's free functions accept null, so this cleanup holds whether or not parsing
    // succeeded.
    X509_free(certificate);
    EVP_PKEY_free(private_key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    return same;
}

// The fingerprint follows " sha256=", which is eight characters, and is taken as the 64 hex digits
// of a SHA-256 digest. No match gives an empty string.
std::string logged_fingerprint(const std::string& out) {
    const std::size_t at = out.find(" sha256=");
    return at == std::string::npos ? std::string() : out.substr(at + 8, 64);
}

// Several first starts at the same moment on one empty TLS directory, round after round: the
// starts that serve all serve one key and certificate, the others stop at key.pem, and the
// directory is left holding a matching pair that a later start serves.
TEST_F(ProgramStartup, SimultaneousFirstStartsPublishOneMatchingPair) {
    constexpr int kRounds = 6;
    constexpr int kStarts = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A fresh TLS directory per round, so each round begins empty.
        const std::filesystem::path tls_dir = dir_ / ("tls-" + std::to_string(round));
        std::vector<ProgramRun> runs;
        // The loop runs kStarts + 1 times: six configurations start together, and the seventh is
        // kept back as the later start.
        for (int start = 0; start <= kStarts; ++start) {
            const std::string path =
                write_config(R"({"tls_dir":")" + tls_dir.string() +
                                 R"(","network":{"tls":"self-signed","listen_address":"127.0.0.1","port":0}})",
                             "config-" + std::to_string(start) + ".json");
            runs.push_back(with_env({"--config", path}));
            // Each run is stopped once it reports starting the server, which comes after TLS
            // setup.
            runs.back().stop_after = "Starting server on";
        }
        const ProgramRun later = runs.back();
        runs.pop_back();
        std::vector<std::string> served;
        // All six start at once. Each either served or exited 1 at creating key.pem; no other
        // outcome passes.
        for (const auto& result : testing::run_programs(runs)) {
            if (result.exit_code == 0) {
                served.push_back(logged_fingerprint(result.out));
            } else {
                EXPECT_EQ(result.exit_code, 1);
                EXPECT_TRUE(result.err.starts_with("TLS error: cannot create key.pem: ")) << result.err;
            }
        }
        EXPECT_FALSE(served.empty());
        // The files left behind must pair up and be the only two entries, so no temporary or
        // partial file survives.
        EXPECT_TRUE(same_public_key(tls_dir / "key.pem", tls_dir / "cert.pem"));
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(tls_dir))
            files.push_back(entry.path().filename());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"cert.pem", "key.pem"}));

        // The later start must reuse the pair, serve the certificate on disk, and match every
        // fingerprint the simultaneous starts logged.
        const auto again = run_program(later);
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_NE(again.out.find("generated=false"), std::string::npos) << again.out;
        const std::string fingerprint = logged_fingerprint(again.out);
        EXPECT_EQ(fingerprint, tls::certificate_file_fingerprint(tls_dir / "cert.pem").value_or(""));
        for (const std::string& earlier : served) EXPECT_EQ(earlier, fingerprint);
    }
}

TEST_F(ProgramStartup, LogFileReceivesTheLogWithoutColour) {
    // The logs directory does not exist yet, so the program has to create it before opening the
    // file.
    const std::filesystem::path log = dir_ / "logs" / "run.log";
    const std::string path = write_config("{\"network\":{\"port\":0}}");
    ProgramRun run = with_env({"--config", path, "--log-file", log.string()});
    // Adds a second NO_COLOR entry with an empty value; the file must still carry no escape codes.
    run.env.emplace_back("NO_COLOR", "");
    run.stop_after = "corvantis starting";
    run.watch_file = log.string();
    auto result = run_program(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // With a log file given, nothing goes to standard output; watched_text reads the file's
    // contents instead.
    EXPECT_EQ(result.out, "");
    const std::string text = testing::watched_text(run, result);
    EXPECT_NE(text.find("Shutdown complete"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// `corvantis ... | head -n 1`: the reader is gone before start-up finishes; the lines written to it
// are dropped and the server serves on, then shuts down in order.
TEST_F(ProgramStartup, ServesOnAfterTheStandardOutputReaderIsGone) {
    ProgramRun run = with_env({"--config", write_config("{\"network\":{\"port\":0}}")});
    // Standard output's reader is gone before start-up ends, so writes there fail. The program
    // must keep serving and then stop with exit 0 and no error text.
    run.stdout_reader_gone = true;
    run.stop_when_serving = true;
    auto result = run_program(run);
    EXPECT_EQ(result.exit_code, 0) << "the program did not serve and end normally";
    EXPECT_EQ(result.err, "");
}

// A log directory that cannot be created (a plain file on its path) and a log file that cannot be
// opened are both told with the system's code.
TEST_F(ProgramStartup, LogFileThatCannotBeOpenedEndsTheRun) {
    // The plain file blocks creating plain/logs, giving ENOTDIR (20). taken.log is a directory, so
    // opening it as a file gives EISDIR (21).
    std::ofstream(dir_ / "plain") << "x";
    std::filesystem::create_directories(dir_ / "taken.log");
    const struct {
        std::filesystem::path log;
        std::string error;
    } cases[] = {
        {dir_ / "plain" / "logs" / "run.log", "Not a directory (os error 20)"},
        {dir_ / "taken.log", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        // No --config is given here. The log file failure alone must end the run with exit 1
        // before anything reaches standard output.
        auto result = run_program(with_env({"--log-file", c.log.string()}));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: cannot open log file " + c.log.string() + ": " + c.error + "\n");
    }
}

}  // namespace
}  // namespace corvantis
