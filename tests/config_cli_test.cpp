// Command-line parsing: argument vectors to Args, help and version, and usage errors (exit code 2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cli.hpp"

namespace corvantis::config {
namespace {

// Inserts a program name as the first word, because parse_command_line takes the whole argument
// vector and the tests list only the options.
std::variant<Args, CliExit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "corvantis");
    return parse_command_line(words);
}

// If parsing ends in an exit, this records a non-fatal failure and returns default Args. The
// caller's remaining checks still run, against defaults.
Args parse_ok(std::vector<std::string> words) {
    auto outcome = parse(words);
    if (auto* exit = std::get_if<CliExit>(&outcome)) {
        ADD_FAILURE() << "unexpected exit " << exit->code << ": " << exit->err;
        return {};
    }
    return std::get<Args>(outcome);
}

TEST(ConfigCli, NoArgumentsGivesDefaults) {
    const Args args = parse_ok({});
    EXPECT_FALSE(args.config);
    EXPECT_EQ(args.log_format, LogFormat::Pretty);
    EXPECT_FALSE(args.license);
    EXPECT_FALSE(args.tls_info);
    EXPECT_FALSE(args.service);
    EXPECT_FALSE(args.install_service);
    EXPECT_FALSE(args.uninstall_service);
    EXPECT_FALSE(args.log_file);
}

// Every spelling of --config yields a present value. A bare --config with nothing after it gives
// the empty string rather than a usage error.
TEST(ConfigCli, ConfigValueForms) {
    struct Case {
        std::vector<std::string> words;
        std::string config;
    };
    const Case cases[] = {
        {{"--config"}, ""},
        {{"--config="}, ""},
        {{"--config", ""}, ""},
        {{"--config", "/etc/c.json"}, "/etc/c.json"},
        {{"--config=/etc/c.json"}, "/etc/c.json"},
        {{"--config", " spaced path "}, " spaced path "},
    };
    for (const Case& c : cases) {
        const Args args = parse_ok(c.words);
        // The word count is streamed only to tell the failing row apart.
        ASSERT_TRUE(args.config) << c.words.size();
        EXPECT_EQ(*args.config, c.config);
    }
}

// A following word that starts with "--" is read as the next option, not as the value. So --config
// keeps the empty value and --log-format still takes json.
TEST(ConfigCli, OptionAfterConfigIsNotItsValue) {
    const Args args = parse_ok({"--config", "--log-format", "json"});
    ASSERT_TRUE(args.config);
    EXPECT_EQ(*args.config, "");
    EXPECT_EQ(args.log_format, LogFormat::Json);
}

TEST(ConfigCli, EveryOptionIsRead) {
    const Args args = parse_ok(
        {"--log-format=json", "--license", "--tls-info", "--service", "svc", "--log-file", "/tmp/x.log"});
    EXPECT_EQ(args.log_format, LogFormat::Json);
    EXPECT_TRUE(args.license);
    EXPECT_TRUE(args.tls_info);
    EXPECT_EQ(args.service, "svc");
    EXPECT_EQ(args.log_file, std::filesystem::path("/tmp/x.log"));
    EXPECT_EQ(parse_ok({"--install-service", "corvantis"}).install_service, "corvantis");
    EXPECT_EQ(parse_ok({"--uninstall-service=x"}).uninstall_service, "x");
}

// native() compares the raw bytes. Invalid UTF-8 must pass through unchanged here, while the
// usage-error table shows --config, --service and --install-service refusing such bytes.
TEST(ConfigCli, LogFileAcceptsNonUtf8Path) {
    const Args args = parse_ok({"--log-file", "/tmp/\xff\xfe.log"});
    EXPECT_EQ(args.log_file->native(), "/tmp/\xff\xfe.log");
}

// Each row must exit with code 2, nothing on stdout, and stderr carrying the usage line and a
// pointer to --help. The rows cover bad or missing values, repeats, clashing service options,
// unknown words and flags given a value.
TEST(ConfigCli, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--log-format", "JSON"},
        {"--log-format", "Pretty"},
        {"--log-format"},
        {"--log-format="},
        {"--service="},
        {"--service"},
        {"--install-service", "a", "--uninstall-service", "b"},
        {"--install-service", "a", "--service", "b"},
        {"--uninstall-service", "a", "--service", "b"},
        {"--license", "--license"},
        {"--tls-info", "--tls-info"},
        {"--config", "a", "--config", "b"},
        {"--log-format", "json", "--log-format", "json"},
        {"--bogus"},
        {"-x"},
        {"word"},
        {"--config", "a", "extra"},
        {"--config", "/tmp/\xff.json"},
        {"--service", "\xc3\x28"},
        {"--install-service", "\xed\xa0\x80"},
        // Flags take no value, in any spelling.
        {"--tls-info=off"},
        {"--license=no"},
        {"--license=true"},
        {"--license="},
        {"--version=1"},
        {"--help=1"},
        {"-V=1"},
        {"-V1"},
        {"-h=x"},
        {"-hVx"},
        {"--config", "c.json", "--tls-info=false"},
    };
    for (const auto& words : cases) {
        auto outcome = parse(words);
        // words.front() labels the failing row; every vector in the table is non-empty.
        ASSERT_TRUE(std::holds_alternative<CliExit>(outcome)) << words.front();
        const CliExit& exit = std::get<CliExit>(outcome);
        EXPECT_EQ(exit.code, 2) << words.front();
        EXPECT_TRUE(exit.out.empty());
        EXPECT_NE(exit.err.find("Usage: corvantis"), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find("--help"), std::string::npos) << exit.err;
    }
}

// rfind with start position 0 only matches at the beginning, so this checks that the message
// starts with the quoted text.
TEST(ConfigCli, FlagValueErrorNamesTheFlag) {
    const CliExit exit = std::get<CliExit>(parse({"--tls-info=off"}));
    EXPECT_EQ(exit.err.rfind("error: unexpected value 'off' for '--tls-info' found", 0), 0u) << exit.err;
    // A value that merely looks like a flag with a value belongs to its option.
    EXPECT_EQ(parse_ok({"--log-file", "--license=x.log"}).log_file, "--license=x.log");
    EXPECT_EQ(parse_ok({"--service", "-V1"}).service, "-V1");
}

TEST(ConfigCli, LogFormatErrorListsValues) {
    const CliExit exit = std::get<CliExit>(parse({"--log-format", "xml"}));
    EXPECT_NE(exit.err.find("pretty"), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("json"), std::string::npos) << exit.err;
}

// Both spellings exit 0 with one newline-terminated line on stdout.
TEST(ConfigCli, VersionLine) {
    for (const char* flag : {"-V", "--version"}) {
        const CliExit exit = std::get<CliExit>(parse({flag}));
        EXPECT_EQ(exit.code, 0);
        EXPECT_EQ(exit.out, "corvantis 1.12.6-bcd8897\n");
    }
}

// Both help forms exit 0 and mention every option name and placeholder listed below. Only --help
// carries the longer description of the json format, which is why the two texts differ.
TEST(ConfigCli, ShortAndLongHelpDiffer) {
    const CliExit short_help = std::get<CliExit>(parse({"-h"}));
    const CliExit long_help = std::get<CliExit>(parse({"--help"}));
    EXPECT_EQ(short_help.code, 0);
    EXPECT_EQ(long_help.code, 0);
    EXPECT_NE(short_help.out, long_help.out);
    for (const std::string& text : {short_help.out, long_help.out}) {
        for (const char* expected :
             {"Corvantis statistics collector", "--config", "CONFIG", "--log-format", "LOG_FORMAT", "pretty",
              "json", "--license", "--tls-info", "--service", "NAME", "--install-service",
              "--uninstall-service", "--log-file", "PATH", "Print license information and exit"}) {
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
        }
    }
    EXPECT_NE(long_help.out.find("Structured JSON log output for log aggregation systems"),
              std::string::npos);
    EXPECT_EQ(short_help.out.find("Structured JSON log output for log aggregation systems"),
              std::string::npos);
}

}  // namespace
}  // namespace corvantis::config
