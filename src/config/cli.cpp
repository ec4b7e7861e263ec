// Command-line parsing on CLI11, with the program's own exit codes and error layout:
// usage errors are one message, the usage line and a pointer to --help, exit code 2.
#include "config/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

#include "platform/exit.hpp"
#include "platform/std_output.hpp"
#include "platform/version.hpp"
#include "text/utf8.hpp"

namespace corvantis::config {

namespace {

constexpr const char* kUsageLine = "Usage: corvantis [OPTIONS]";

// Targets that CLI11 writes the parsed values into, which collect_args turns into Args. config is
// a vector so that --config given without a value can be told apart from one given with a value.
// log_format starts as "pretty", so an absent option reads as the default.
struct RawOptions {
    std::vector<std::string> config;
    std::string log_format = "pretty";
    bool license = false;
    bool tls_info = false;
    std::string service;
    std::string install_service;
    std::string uninstall_service;
    std::string log_file;
};

// Holds the parser and its raw targets. Each option pointer is null until define_options sets it.
// Later, count() on it tells whether the option appeared at all, because the raw strings cannot
// tell an empty value from an absent one.
struct Cli {
    CLI::App app{"Corvantis statistics collector", "corvantis"};
    RawOptions raw;
    CLI::Option* config = nullptr;
    CLI::Option* log_format = nullptr;
    CLI::Option* license = nullptr;
    CLI::Option* tls_info = nullptr;
    CLI::Option* service = nullptr;
    CLI::Option* install_service = nullptr;
    CLI::Option* uninstall_service = nullptr;
    CLI::Option* log_file = nullptr;
};

void define_options(Cli& cli) {
    CLI::App& app = cli.app;
    // -h gives the short help and --help the full help. CLI11 raises different exceptions for
    // them, which parse_command_line maps to help() and long_help().
    app.set_help_flag("-h", "Print help (see more with '--help')");
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", std::string("corvantis ") + std::string(version_text()),
                         "Print version");
    // expected(0, 1) lets --config stand alone. Then raw.config stays empty and collect_args
    // yields a present but empty config.
    cli.config = app.add_option("--config", cli.raw.config,
                                "Path to JSON config file (no arg = print template and exit)")
                     ->expected(0, 1)
                     ->type_name("[CONFIG]");
    // IsMember refuses any other word during the parse, so collect_args only ever sees "pretty" or
    // "json".
    cli.log_format = app.add_option("--log-format", cli.raw.log_format,
                                    "Log output format: \"pretty\" (human-readable) or \"json\" (structured)")
                         ->type_name("LOG_FORMAT")
                         ->check(CLI::IsMember({"pretty", "json"}))
                         ->default_str("pretty");
    cli.license = app.add_flag("--license", cli.raw.license, "Print license information and exit");
    cli.tls_info = app.add_flag("--tls-info", cli.raw.tls_info,
                                "Print the self-signed certificate path and fingerprint and exit (v1.12.0)");
    cli.service = app.add_option("--service", cli.raw.service,
                                 "Run as the Windows service NAME (set by --install-service)")
                      ->type_name("NAME");
    cli.install_service =
        app.add_option("--install-service", cli.raw.install_service,
                       "Install a Windows service NAME that runs with the other arguments given")
            ->type_name("NAME");
    cli.uninstall_service = app.add_option("--uninstall-service", cli.raw.uninstall_service,
                                           "Stop and remove the Windows service NAME")
                                ->type_name("NAME");
    cli.log_file = app.add_option("--log-file", cli.raw.log_file,
                                  "Append logs to this file, rotated at 10 MiB, 5 kept (Windows; service "
                                  "default: %ProgramData%\\tesmerwand\\logs\\<NAME>.log)")
                       ->type_name("PATH");
    // Installing cannot be combined with running as a service or with uninstalling, and
    // uninstalling cannot be combined with running. CLI11 reports such a pair as a parse error,
    // which becomes a usage error.
    cli.install_service->excludes(cli.service)->excludes(cli.uninstall_service);
    cli.uninstall_service->excludes(cli.service);
}

std::string long_help(const CLI::App& app) {
    // AppFormatMode::All is the full help printed for --help; the values of --log-format are
    // appended after it.
    std::string text = app.help("", CLI::AppFormatMode::All);
    text +=
        "\nValues of --log-format:\n"
        "  pretty  Human-readable log output (default)\n"
        "  json    Structured JSON log output for log aggregation systems\n";
    return text;
}

// Nothing goes to standard output. Standard error gets "error: <message>", a blank line,
// kUsageLine, a blank line and the pointer to --help, with exit code 2.
CliExit usage_error(const std::string& message) {
    return CliExit{2, "",
                   "error: " + message + "\n\n" + kUsageLine + "\n\nFor more information, try '--help'.\n"};
}

// Checks CLI11 leaves to us: repeated options, empty required values and non-UTF-8 text.
std::optional<std::string> check_given_options(const Cli& cli) {
    // Each option may appear at most once; the first repeated one in this order is reported.
    const CLI::Option* options[] = {cli.config,  cli.log_format,      cli.license,           cli.tls_info,
                                    cli.service, cli.install_service, cli.uninstall_service, cli.log_file};
    for (const CLI::Option* option : options) {
        if (option->count() > 1)
            return "the argument '" + option->get_name() + "' cannot be used multiple times";
    }
    // Only options that always take a value are checked for emptiness, so "--service=" fails here.
    // --config is left out because it may come without a value, and the flags take none.
    const CLI::Option* valued[] = {cli.log_format, cli.service, cli.install_service, cli.uninstall_service,
                                   cli.log_file};
    for (const CLI::Option* option : valued) {
        if (option->count() == 0) continue;
        const auto& results = option->results();
        if (results.empty() || results.front().empty())
            return "a value is required for '" + option->get_name() + " <" + option->get_type_name() +
                   ">' but none was supplied";
    }
    // The service names must be valid UTF-8. --log-file is not checked, since its value becomes a
    // path that need not be valid UTF-8.
    const std::pair<const CLI::Option*, const std::string*> texts[] = {
        {cli.service, &cli.raw.service},
        {cli.install_service, &cli.raw.install_service},
        {cli.uninstall_service, &cli.raw.uninstall_service},
    };
    for (const auto& [option, value] : texts) {
        if (option->count() > 0 && !text::is_valid(*value))
            return "invalid UTF-8 was detected in the value of '" + option->get_name() + "'";
    }
    // --config is checked only when it came with a value; the bare form leaves the vector empty.
    if (cli.config->count() > 0 && !cli.raw.config.empty() && !text::is_valid(cli.raw.config.front()))
        return "invalid UTF-8 was detected in the value of '--config'";
    return std::nullopt;
}

// Flags take no value, but CLI11 would read "--license=no" as a flag turned off and "-V1" as -V
// with a value. Any value attached to a flag is refused before CLI11 sees the words, so that
// "--help=x" is a usage error rather than help.
std::optional<std::string> find_flag_value(std::span<const std::string> words) {
    constexpr std::string_view kLongFlags[] = {"--license", "--tls-info", "--help", "--version"};
    constexpr std::string_view kShortFlags = "hV";
    // The next word is the value of these, whatever it looks like.
    constexpr std::string_view kValued[] = {"--log-format", "--service", "--install-service",
                                            "--uninstall-service", "--log-file"};
    const auto unexpected = [](std::string_view value, std::string_view flag) {
        return fmt::format("unexpected value '{}' for '{}' found; no more were expected", value, flag);
    };
    // Index 0 is the program name. After "--" every word is positional and is left to CLI11.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "--") break;
        if (word.starts_with("--")) {
            const std::size_t equals = word.find('=');
            if (equals == std::string_view::npos) {
                // The word after a valued option is its value and is skipped, so "--service
                // --help=x" names a service rather than failing here. --config is not listed
                // because its value is optional, so the word after it is still examined.
                if (std::find(std::begin(kValued), std::end(kValued), word) != std::end(kValued)) ++i;
                continue;
            }
            const std::string_view name = word.substr(0, equals);
            // Only the four flags are refused this way. For example, "--license=no" reports the
            // value 'no' for '--license', while "--log-format=json" passes on.
            if (std::find(std::begin(kLongFlags), std::end(kLongFlags), name) != std::end(kLongFlags))
                return unexpected(word.substr(equals + 1), name);
        } else if (word.size() > 2 && word[0] == '-' && kShortFlags.find(word[1]) != std::string_view::npos) {
            // Short flags may be grouped ("-hV"); anything else after one is a value.
            for (std::size_t k = 2; k < word.size(); ++k) {
                // A flag letter after a flag letter forms a group and the loop goes on; the first
                // other character starts the value. For "-V1", k is 2, the value is "1" and the
                // flag reported is "-V".
                if (kShortFlags.find(word[k]) != std::string_view::npos) continue;
                std::string_view value = word.substr(k);
                // For "-h=x" the '=' is dropped, so the reported value is "x".
                if (value.starts_with('=')) value.remove_prefix(1);
                return unexpected(value, fmt::format("-{}", word[k - 1]));
            }
        }
    }
    return std::nullopt;
}

Args collect_args(const Cli& cli) {
    Args args;
    // config is present only when --config was given, and is empty when it came without a value.
    if (cli.config->count() > 0)
        args.config = cli.raw.config.empty() ? std::string() : cli.raw.config.front();
    // IsMember has already limited the word to the two choices, so anything but "json" means
    // Pretty.
    args.log_format = cli.raw.log_format == "json" ? LogFormat::Json : LogFormat::Pretty;
    args.license = cli.raw.license;
    args.tls_info = cli.raw.tls_info;
    // The optional names are set only when their option appeared, which keeps an absent option
    // distinct from an empty raw string.
    if (cli.service->count() > 0) args.service = cli.raw.service;
    if (cli.install_service->count() > 0) args.install_service = cli.raw.install_service;
    if (cli.uninstall_service->count() > 0) args.uninstall_service = cli.raw.uninstall_service;
    if (cli.log_file->count() > 0) args.log_file = std::filesystem::path(cli.raw.log_file);
    return args;
}

}  // namespace

std::variant<Args, CliExit> parse_command_line(std::span<const std::string> argv) {
    Cli cli;
    define_options(cli);
    // CLI11 takes C strings; these point into argv's strings, which stay alive for the whole
    // parse.
    std::vector<const char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& arg : argv) pointers.push_back(arg.c_str());
    // An empty vector still gets a program name, because CLI11 skips the first pointer as one.
    if (pointers.empty()) pointers.push_back("corvantis");
    // Runs on the raw words before CLI11, so a value attached to a flag is refused even where
    // CLI11 would have printed help or version.
    if (auto problem = find_flag_value(argv)) return usage_error(*problem);
    // Non-UTF-8 text is refused only after parsing; CLI11 sees plain bytes.
    try {
        cli.app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::CallForHelp&) {
        return CliExit{0, cli.app.help(), ""};
    } catch (const CLI::CallForAllHelp&) {
        return CliExit{0, long_help(cli.app), ""};
    } catch (const CLI::CallForVersion&) {
        return CliExit{0, "corvantis " + std::string(version_text()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }
    // Runs after the parse because counts and results exist only then; the first problem found is
    // the one reported.
    if (auto problem = check_given_options(cli)) return usage_error(*problem);
    return collect_args(cli);
}

Args parse_args(int argc, char** argv) {
    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    auto outcome = parse_command_line(words);
    // A successful parse returns the Args. Otherwise both texts are written, standard output
    // first, and the process exits with the code.
    if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
    const CliExit& exit = std::get<CliExit>(outcome);
    platform::write_stdout(exit.out);
    platform::write_stderr(exit.err);
    platform::exit_process(exit.code);
}

}  // namespace corvantis::config
