// Command-line quoting and splitting by the rules of the Windows C runtime.
#include "winsvc/command_line.hpp"

#include <fmt/format.h>

#include "winsvc/paths.hpp"
#include "winsvc/text.hpp"

namespace corvantis::winsvc {

namespace {

using Char = OsString::value_type;

// An empty argument needs quotes because an unquoted empty word disappears when the line is split
// again. Any of these whitespace or quote characters would otherwise end the word or change it.
bool needs_quotes(const OsString& arg) {
    if (arg.empty()) return true;
    for (const Char c : arg) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"') return true;
    }
    return false;
}

// The absolute form of a path value of `option`.
std::expected<Path, std::string> absolute_path(Os& os, std::string_view option, const OsString& value) {
    // The option name goes into every message so that the user sees which flag carried the bad
    // value.
    if (value.empty())
        return std::unexpected(
            fmt::format("cannot resolve {} {}: cannot make an empty path absolute", option, display(value)));
    if (value.starts_with(to_os("\\\\?\\"))) return Path(value);
    // Any other value, relative or not, is resolved by the OS. A failure reports the option, the
    // value and the OS error text.
    auto full = os.full_path_name(Path(value));
    if (!full)
        return std::unexpected(
            fmt::format("cannot resolve {} {}: {}", option, display(value), os_error_text(os, full.error())));
    return *full;
}

// A --config value, when the argument at `i` carries one: the service starts in the system folder,
// where a relative path would name another file. An empty value (print the template) and a next
// argument that is an option are left alone.
std::optional<OsString> config_value(const std::vector<OsString>& args, std::size_t& i) {
    // Text form of the argument, used only to match the option spellings. The value itself is
    // taken from the OsString so that it is not converted.
    const std::string text = display(args[i]);
    if (text.starts_with("--config=")) {
        // find locates the first '=', which belongs to the option. For example "--config=C:\a=b"
        // yields "C:\a=b".
        OsString value = args[i].substr(args[i].find(Char('=')) + 1);
        // "--config=" with nothing after it returns nullopt, so the caller copies the argument
        // unchanged.
        if (value.empty()) return std::nullopt;
        return value;
    }
    // A bare "--config" as the last argument is also left to be copied as it stands.
    if (text != "--config" || i + 1 >= args.size()) return std::nullopt;
    const OsString& next = args[i + 1];
    // An empty next argument, or one starting with '-', is not taken as the value.
    if (next.empty() || next.front() == Char('-')) return std::nullopt;
    // Advances the caller's index so that its loop does not copy the value a second time.
    ++i;
    return next;
}

}  // namespace

// Backslashes are only counted until the next other character shows whether they precede a quote.
// For example, `a b\` becomes `"a b\\"`, and `say "hi"` becomes `"say \"hi\""`.
OsString quote_command_argument(const OsString& arg) {
    if (!needs_quotes(arg)) return arg;
    OsString out;
    out += Char('"');
    std::size_t backslashes = 0;
    for (const Char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Before a quote, a run of n backslashes becomes 2n+1: each one doubled, plus one to
            // escape the quote. So `\"` becomes `\\\"`.
            out.append(2 * backslashes + 1, Char('\\'));
        } else {
            // Backslashes not followed by a quote stay literal and need no doubling.
            out.append(backslashes, Char('\\'));
        }
        backslashes = 0;
        out += c;
    }
    // The trailing run is doubled so that its last backslash does not escape the closing quote.
    out.append(2 * backslashes, Char('\\'));
    out += Char('"');
    return out;
}

// The program path goes through the same quoting as the arguments, and the pieces are joined by
// single spaces.
OsString build_command_line(const OsString& program, const std::vector<OsString>& args) {
    OsString line = quote_command_argument(program);
    for (const OsString& arg : args) {
        line += Char(' ');
        line += quote_command_argument(arg);
    }
    return line;
}

// Backslash and quote rules apply to the arguments only. The program word is read without escapes.
std::vector<std::string> split_command_line(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    std::string program;
    if (!text.empty() && text[0] == '"') {
        // A quoted program path ends at the next quote, with no backslash processing. An
        // unterminated quote takes the rest of the text.
        const std::size_t close = text.find('"', 1);
        // For example `"C:\p q\x.exe" --a` gives `C:\p q\x.exe`, and i then points at the space.
        program = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        i = close == std::string::npos ? text.size() : close + 1;
    } else {
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') program += text[i++];
    }
    // The program entry is always pushed, even when empty, so index 0 is always the program.
    out.push_back(std::move(program));
    while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < text.size()) {
            const char c = text[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            // A run of n backslashes followed by a quote gives n/2 backslashes. If n is odd, the
            // last one escapes the quote, so `\\\"` gives `\"`.
            if (c == '\\') {
                std::size_t n = 0;
                while (i < text.size() && text[i] == '\\') {
                    ++n;
                    ++i;
                }
                // With an even count the quote is not consumed; the next pass toggles quoting with
                // it.
                if (i < text.size() && text[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, a doubled quote yields one literal quote and quoting stays on.
                if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                // Any other quote only toggles quoting and adds nothing. So `""` gives an empty
                // argument, which is the form quote_command_argument writes for an empty string.
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::expected<ServiceArguments, std::string> build_service_arguments(Os& os, const std::vector<OsString>& args,
                                                                     const std::string& name) {
    ServiceArguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string text = display(args[i]);
        // The bare option drops itself and the following NAME. The "=" form drops only itself.
        if (text == "--install-service") {
            ++i;  // its NAME goes too
            continue;
        }
        if (text.starts_with("--install-service=")) continue;
        // A --config value is always written back as two words, option then absolute path, even
        // when given in the "=" form.
        if (auto config = config_value(args, i)) {
            auto absolute = absolute_path(os, "--config", *config);
            if (!absolute) return std::unexpected(absolute.error());
            out.args.push_back(to_os("--config"));
            out.args.push_back(absolute->native());
            continue;
        }
        std::optional<OsString> value;
        if (text == "--log-file") {
            // Unlike --config, a bare --log-file at the end is an error, not an argument copied
            // through.
            if (i + 1 >= args.size()) return std::unexpected(std::string("--log-file needs a path"));
            value = args[++i];
        } else if (text.starts_with("--log-file=")) {
            // An empty "--log-file=" value reaches absolute_path, which rejects it.
            value = args[i].substr(args[i].find(Char('=')) + 1);
        }
        if (!value) {
            // Every other argument is copied unchanged.
            out.args.push_back(args[i]);
            continue;
        }
        auto absolute = absolute_path(os, "--log-file", *value);
        if (!absolute) return std::unexpected(absolute.error());
        out.args.push_back(to_os("--log-file"));
        out.args.push_back(absolute->native());
        // Overwritten on each --log-file, so the last one decides the log path.
        out.log_path = *absolute;
    }
    // Appended after all copied arguments, so these are the last two words.
    out.args.push_back(to_os("--service"));
    out.args.push_back(to_os(name));
    return out;
}

Path log_dir_from_command_line(Os& os, const std::string& command_line) {
    const std::vector<std::string> words = split_command_line(command_line);
    std::optional<std::string> value;
    // Starts at 1 to skip the program word.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--log-file") {
            if (i + 1 < words.size()) {
                value = words[++i];
            } else {
                // A trailing bare --log-file clears any earlier value, so the default directory is
                // used.
                value.reset();
            }
        } else if (words[i].starts_with("--log-file=")) {
            // 11 is the length of "--log-file=".
            value = words[i].substr(11);
        }
    }
    if (value) {
        auto parent = parent_dir(Path(to_os(*value)));
        // A bare file name has an empty parent, so the default directory is used.
        if (parent && !parent->empty()) return *parent;
    }
    return default_log_dir(os);
}

}  // namespace corvantis::winsvc
