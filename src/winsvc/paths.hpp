// Directory comparisons of the service host: paths as components compared ignoring case, the
// ProgramData and Windows directories, the default log directory, resolved paths and the directory
// chain below ProgramData. Nothing here changes the system.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "winsvc/os.hpp"

namespace corvantis::winsvc {

// One component of a path as written. Two components are equal when the file system takes them for
// one name: case is ignored as Windows ignores it (same_name_ignoring_case).
struct PathComponent {
    std::string text;

    PathComponent(std::string component) : text(std::move(component)) {}
    PathComponent(const char* component) : text(component) {}
    friend bool operator==(const PathComponent& a, const PathComponent& b) {
        return same_name_ignoring_case(a.text, b.text);
    }
};
using Components = std::vector<PathComponent>;

// Text of the path, a leading \\?\ removed, split at \ and /, empty parts dropped.
Components path_components(const Path& path);
// More components than `outer`, and its first ones equal all of `outer`'s.
bool lies_inside(const Components& inner, const Components& outer);
// Inside, or equal components.
bool lies_under(const Components& inner, const Components& outer);

// $ProgramData, or the platform's default (C:\ProgramData on Windows) when it is not set or empty.
Path program_data_dir(Os& os);
// $SystemRoot, or C:\Windows when it is not set.
Path windows_dir(Os& os);
// Components of the resolved ProgramData directory, or of its value when it cannot be resolved.
Components program_data_components(Os& os);

// <ProgramData>\tesmerwand\logs and <ProgramData>\tesmerwand\logs\<name>.log, unresolved.
Path default_log_dir(Os& os);
Path default_log_path(Os& os, const std::string& name);
Components default_log_dir_components(Os& os);
bool is_default_log_dir(Os& os, const Path& dir);

// Removes a leading \\?\ unless the rest begins with "UNC".
Path strip_extended_path_prefix(const Path& path);
// The resolved path without the extended prefix.
std::expected<Path, OsError> resolve(Os& os, const Path& path);

// The path without its last component (trailing separators ignored); nothing at a root.
std::optional<Path> parent_dir(const Path& path);

// `dir` and each ancestor with more components than ProgramData, outermost first.
std::vector<Path> directory_chain(Os& os, const Path& dir);

}  // namespace corvantis::winsvc
