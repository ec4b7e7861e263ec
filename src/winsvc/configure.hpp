// The settings a created service gets after CreateServiceW: description, SID type, recovery
// actions, preshutdown timeout, its prepared and recorded log directory with the account's grant,
// and for the program's own name the TLS directory. Every completed change is noted in
// InstallProgress so that a failed installation undoes exactly those.
#pragma once

#include <optional>
#include <string>

#include "winsvc/log_dir.hpp"

namespace corvantis::winsvc {

inline constexpr std::string_view kServiceDescription = "Corvantis telemetry collector (Tesmerwand)";

struct InstallOptions {
    std::string description;
    bool delayed_auto_start = false;
    bool is_default_name = false;  // NAME is exactly "corvantis"
};

InstallOptions make_install_options(const std::string& name);

struct InstallProgress {
    std::optional<Path> created_log_dir;
    std::optional<SavedDirAcl> saved_log_dir_acl;
    std::optional<SavedDirAcl> saved_tls_dir_acl;
    std::optional<Path> created_tls_dir;
    std::optional<Path> prepared_tls_dir;
};

// <ProgramData>\tesmerwand\<name>-tls.
Path service_tls_dir(Os& os, const std::string& name);
// SYSTEM\CurrentControlSet\Services\<name>\Parameters.
std::string service_parameters_key(const std::string& name);

Outcome record_log_dir(Os& os, const std::string& name, const Path& dir);

Outcome configure_service(Os& os, ScHandle service, const InstallOptions& options, const Path& log_dir,
                          const Path& executable, const std::string& name, const std::string& account,
                          InstallProgress& progress);

}  // namespace corvantis::winsvc
