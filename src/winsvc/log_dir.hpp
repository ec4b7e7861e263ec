// Checks on a service's log directory, whose account gets modify access to it: inside ProgramData,
// not under the Windows directory, not holding the executable, reached through no link, and either
// the default directory or a new one that the installation creates and locks down.
#pragma once

#include <optional>

#include "winsvc/security.hpp"

namespace corvantis::winsvc {

struct PreparedLogDir {
    Path resolved_dir;
    bool created = false;                 // this call created the log directory itself
    std::optional<SavedDirAcl> saved_acl;  // an existing default directory's list before hardening
};

Outcome check_log_dir_location(Os& os, const Path& dir, const Path& executable);
Outcome check_log_dir_links(Os& os, const Path& dir);
std::expected<PreparedLogDir, std::string> prepare_log_dir(Os& os, const Path& dir, const Path& executable);

}  // namespace corvantis::winsvc
