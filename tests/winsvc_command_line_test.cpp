// The pure parts of the service host: path components, quoting and splitting of command lines,
// the service arguments and the log directory read back from a service's command line.
#include <gtest/gtest.h>

#include <ostream>

#include "winsvc/command_line.hpp"
#include "winsvc/paths.hpp"
#include "winsvc/text.hpp"
#include "winsvc_test_support.hpp"

namespace corvantis::winsvc {

// Failures show a component's text.
void PrintTo(const PathComponent& component, std::ostream* out) {
    *out << '"' << component.text << '"';
}

namespace {

using testing::StandinMachine;

TEST(ServicePaths, ComponentsIgnoreCaseSeparatorsAndTheExtendedPrefix) {
    const Components expected = {"c:", "programdata", "x"};
    for (const char* text : {"C:\\ProgramData\\x", "c:/programdata/x", "\\\\?\\C:\\PROGRAMDATA\\x\\", "C:\\\\ProgramData//x"})
        EXPECT_EQ(path_components(Path(text)), expected) << text;
    // Letters outside ASCII are lower-cased as well, so Ä becomes ä and Ω becomes ω.
    EXPECT_EQ(path_components(Path("C:\\ÄÖ\\Ωmega")), (Components{"c:", "äö", "ωmega"}));
    // lies_inside is strict and refuses a path compared with itself, while lies_under below
    // accepts that same equal pair.
    EXPECT_TRUE(lies_inside({"c:", "pd", "x"}, {"c:", "pd"}));
    EXPECT_FALSE(lies_inside({"c:", "pd"}, {"c:", "pd"}));
    EXPECT_TRUE(lies_under({"c:", "pd"}, {"c:", "pd"}));
}

// Components compare as Windows compares names: both sides upper-cased one code unit at a time.
TEST(ServicePaths, ComponentsIgnoreCaseAsWindowsDoes) {
    // same says whether a and b must compare equal.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The true rows are single code points that have a simple upper-case partner; the false rows
    // cover different letters, a sign with no case of its own, an accent, a character outside the
    // basic plane, and a longer name that merely starts with the other.
    const Case cases[] = {
        {"\u0178", "\u00FF", true},           // Y and y with diaeresis
        {"\uFF30", "\uFF50", true},           // fullwidth P and p
        {"\u0386", "\u03AC", true},           // Greek alpha with tonos
        {"\u0531", "\u0561", true},           // Armenian ayb
        {"Logs\u0178", "lOGS\u00FF", true},   // within longer names
        {"\u0178", "\u0179", false},          // Y with diaeresis is not Z with acute
        {"\u212A", "k", false},               // the Kelvin sign has no case of its own
        {"a", "\u00E0", false},               // an accent is no case
        {"\U00010400", "\U00010428", false},  // a surrogate pair keeps its case
        {"logs", "logs\u00FF", false},
    };
    for (const Case& c : cases) {
        // Each pair is checked through component equality and again through
        // same_name_ignoring_case with the arguments in the other order, so both routes and both
        // orders have to agree.
        EXPECT_EQ(path_components(Path(c.a)) == path_components(Path(c.b)), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(same_name_ignoring_case(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(ServicePaths, ExtendedPrefixIsStrippedExceptForUnc) {
    EXPECT_EQ(strip_extended_path_prefix(Path("\\\\?\\C:\\ProgramData")), Path("C:\\ProgramData"));
    EXPECT_EQ(strip_extended_path_prefix(Path("\\\\?\\UNC\\server\\share")), Path("\\\\?\\UNC\\server\\share"));
    EXPECT_EQ(strip_extended_path_prefix(Path("/srv/x")), Path("/srv/x"));
}

// The chain lists each directory from just below ProgramData down to the target, outermost first;
// ProgramData itself is never part of it, so asking for ProgramData gives an empty chain.
TEST(ServicePaths, ChainStopsBelowProgramDataAndDefaultsFollowTheEnvironment) {
    StandinMachine machine;
    const Path pd = machine.program_data;
    EXPECT_EQ(directory_chain(machine.os, pd / "a" / "b" / "c"),
              (std::vector<Path>{pd / "a", pd / "a" / "b", pd / "a" / "b" / "c"}));
    EXPECT_TRUE(directory_chain(machine.os, pd).empty());
    EXPECT_EQ(default_log_path(machine.os, "probe1"), pd / "tesmerwand" / "logs" / "probe1.log");
    // is_default_log_dir accepts a different case and a trailing separator on the default
    // directory.
    EXPECT_TRUE(is_default_log_dir(machine.os, Path(pd.string() + "/TESMERWAND/logs/")));
    // With ProgramData set to the empty string and then removed altogether, default_log_dir gives
    // the same fixed fallback directory both times.
    testing::ScopedEnv unset("ProgramData", "");
    EXPECT_EQ(default_log_dir(machine.os), Path("/var/lib/tesmerwand/logs"));  // empty counts as unset
    ::unsetenv("ProgramData");
    EXPECT_EQ(default_log_dir(machine.os), Path("/var/lib/tesmerwand/logs"));
}

// Each argument must quote to the expected text, and the whole list, joined behind a program path
// that contains a space, must split back into exactly that path followed by the original
// arguments.
TEST(ServiceCommandLine, QuotingRoundTripsThroughTheSplitter) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"with space", "\"with space\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"dir with space\\", "\"dir with space\\\\\""},
        {"C:\\Program Files\\x\\\\", "\"C:\\Program Files\\x\\\\\\\\\""},
        {"back\\slash", "back\\slash"},
        {"a\\\"b", "\"a\\\\\\\"b\""},
    };
    std::vector<OsString> args;
    for (const Case& c : cases) {
        EXPECT_EQ(quote_command_argument(c.arg), c.quoted) << c.arg;
        args.push_back(c.arg);
    }
    // The first element of the split is the program path, so there must be one element more than
    // there are arguments.
    const std::vector<std::string> split = split_command_line(build_command_line("C:\\Program Files\\c.exe", args));
    ASSERT_EQ(split.size(), args.size() + 1);
    EXPECT_EQ(split[0], "C:\\Program Files\\c.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(split[i + 1], args[i]);
}

TEST(ServiceCommandLine, SplitterFollowsTheWindowsRules) {
    // An empty line still yields one empty program name, and a quoted program name ends at its
    // closing quote even with no space after it, so x becomes the first argument.
    EXPECT_EQ(split_command_line(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_command_line("\"C:\\a b\\p.exe\"x y"), (std::vector<std::string>{"C:\\a b\\p.exe", "x", "y"}));
    // A bare "" is an empty argument, "a""b" becomes a"b, three backslashes before a quote become
    // one backslash and a literal quote, and a backslash not followed by a quote, as in c\d, stays
    // as it is.
    EXPECT_EQ(split_command_line("p \"\" \"a\"\"b\" a\\\\\\\"b c\\d"),
              (std::vector<std::string>{"p", "", "a\"b", "a\\\"b", "c\\d"}));
}

// Both spellings of the install option are dropped together with the value of the spaced one;
// --log-file=value becomes two arguments; relative paths are made absolute against the current
// directory and logs/../logs collapses to logs; --service with the name is added at the end.
TEST(ServiceCommandLine, ServiceArgumentsDropTheInstallOptionAndMakePathsAbsolute) {
    StandinMachine machine;
    const Path cwd = std::filesystem::current_path();
    auto built = build_service_arguments(machine.os,
                                         {"--config", "cfg/c.json", "--install-service", "probe1",
                                          "--log-file=logs/../logs/p.log", "--install-service=x", "--log-format", "json"},
                                         "probe1");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->args, (std::vector<OsString>{"--config", (cwd / "cfg/c.json").string(), "--log-file",
                                                  (cwd / "logs/p.log").string(), "--log-format", "json", "--service",
                                                  "probe1"}));
    EXPECT_EQ(built->log_path, cwd / "logs/p.log");
    // --config without a value prints the template: nothing to make absolute.
    auto bare = build_service_arguments(machine.os, {"--config", "--log-format", "json"}, "s");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->args, (std::vector<OsString>{"--config", "--log-format", "json", "--service", "s"}));
    EXPECT_FALSE(bare->log_path.has_value());

    // A trailing --log-file with no value and an empty --log-file= are both refused, each with its
    // own message.
    EXPECT_EQ(build_service_arguments(machine.os, {"--log-file"}, "s").error(), "--log-file needs a path");
    EXPECT_EQ(build_service_arguments(machine.os, {"--log-file="}, "s").error(),
              "cannot resolve --log-file : cannot make an empty path absolute");
}

// The directory comes from the last --log-file on the line, in either spelling and quoted or not;
// a relative path, a missing value or no --log-file at all falls back to the default log
// directory.
TEST(ServiceCommandLine, LogDirectoryFromAServiceCommandLine) {
    StandinMachine machine;
    const Path fallback = default_log_dir(machine.os);
    const std::pair<std::string, Path> cases[] = {
        {"\"/opt/my app/c\" --log-file /d/logs/svc.log --service s", "/d/logs"},
        {"/opt/c --log-file=/d/logs/svc.log", "/d/logs"},
        {"/opt/c --log-file=/a/x.log --log-file \"/b c/y.log\"", "/b c"},
        {"/opt/c --log-file svc.log", fallback},
        {"/opt/c --log-file", fallback},
        {"/opt/c --service s", fallback},
    };
    for (const auto& [line, dir] : cases) EXPECT_EQ(log_dir_from_command_line(machine.os, line), dir) << line;
}

TEST(ServiceText, ExitStatusAndRepairedText) {
    EXPECT_EQ(exit_status_text(5), "exit code: 5");
    // The small code 5 prints in decimal, while 0xC0000005 prints as lower-case hex.
    EXPECT_EQ(exit_status_text(0xC0000005U), "exit code: 0xc0000005");
    // An invalid byte and a lone surrogate are each replaced by U+FFFD, whose UTF-8 form is the
    // three bytes EF BF BD.
    EXPECT_EQ(display(OsString("a\xff" "b")), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf16_to_utf8(u"x\xD800y"), "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace corvantis::winsvc
