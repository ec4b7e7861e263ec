// Path components and the directory chain.
#include "winsvc/paths.hpp"

#include <fmt/format.h>

#include "winsvc/text.hpp"

namespace corvantis::winsvc {

namespace {

#ifdef _WIN32
// Used when the ProgramData variable is unset or empty.
const Path kProgramDataFallback = L"C:\\ProgramData";
#else
// On Linux the directory that Windows calls ProgramData defaults to /var/lib.
const Path kProgramDataFallback = "/var/lib";
#endif

}  // namespace

Components path_components(const Path& path) {
    std::string text = display(path);
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    Components out;
    std::string part;
    for (const char c : text) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) out.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) out.push_back(std::move(part));
    return out;
}

// The inner list must be strictly longer, so a directory does not lie inside itself. With outer
// {C:, ProgramData}, {C:, ProgramData, x} is inside but {C:, ProgramData} is not.
bool lies_inside(const Components& inner, const Components& outer) {
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Components compare ignoring case, so {c:, programdata, logs} lies under {C:, ProgramData}, and
// so does {C:, ProgramData} itself.
bool lies_under(const Components& inner, const Components& outer) {
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// An empty variable counts as unset: it would otherwise make a path relative to the working
// directory.
Path program_data_dir(Os& os) {
    if (auto value = os.env("ProgramData"); value && !value->empty()) return Path(to_os(*value));
    return kProgramDataFallback;
}

Path windows_dir(Os& os) {
    if (auto value = os.env("SystemRoot"); value && !value->empty()) return Path(to_os(*value));
    return Path(to_os("C:\\Windows"));
}

// Resolving follows a ProgramData that is itself a link, so comparisons with resolved paths
// elsewhere share the same prefix.
Components program_data_components(Os& os) {
    const Path dir = program_data_dir(os);
    if (auto resolved = resolve(os, dir)) return path_components(*resolved);
    return path_components(dir);
}

Path default_log_dir(Os& os) {
    return program_data_dir(os) / "tesmerwand" / "logs";
}

Path default_log_path(Os& os, const std::string& name) {
    return default_log_dir(os) / to_os(fmt::format("{}.log", name));
}

// This is built from the resolved ProgramData for comparison with resolved paths, whereas
// is_default_log_dir compares unresolved spellings.
Components default_log_dir_components(Os& os) {
    Components out = program_data_components(os);
    out.emplace_back("tesmerwand");
    out.emplace_back("logs");
    return out;
}

// The test is textual only: another spelling that resolves to the same directory does not count as
// the default.
bool is_default_log_dir(Os& os, const Path& dir) {
    return path_components(dir) == path_components(default_log_dir(os));
}

Path strip_extended_path_prefix(const Path& path) {
    const OsString& text = path.native();
    const OsString prefix = to_os("\\\\?\\");
    if (text.size() < prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return path;
    const OsString rest = text.substr(prefix.size());
    if (rest.compare(0, 3, to_os("UNC")) == 0) return path;
    return Path(rest);
}

std::expected<Path, OsError> resolve(Os& os, const Path& path) {
    auto resolved = os.final_path(path);
    if (!resolved) return std::unexpected(resolved.error());
    return strip_extended_path_prefix(*resolved);
}

std::optional<Path> parent_dir(const Path& path) {
    Path p = path;
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    if (!p.has_relative_path()) return std::nullopt;
    Path parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

std::vector<Path> directory_chain(Os& os, const Path& dir) {
    // With ProgramData at C:\ProgramData (2 components) and dir C:\ProgramData\t\logs, the loop
    // collects logs, then t, and stops at C:\ProgramData itself.
    const std::size_t floor = program_data_components(os).size();
    std::vector<Path> chain;
    std::optional<Path> current = dir;
    while (current && path_components(*current).size() > floor) {
        chain.push_back(*current);
        current = parent_dir(*current);
    }
    // The list is reversed to outermost first, the order creation needs.
    return {chain.rbegin(), chain.rend()};
}

}  // namespace corvantis::winsvc
