// Service configuration after creation, step by step, recording each completed change.
#include "winsvc/configure.hpp"

#include <fmt/format.h>

#include "platform/version.hpp"
#include "winsvc/paths.hpp"
#include "winsvc/text.hpp"

namespace corvantis::winsvc {

namespace {

constexpr std::uint32_t kSidTypeUnrestricted = 1;
constexpr std::uint32_t kActionRestart = 1;

// frame is a runtime format string with one {} for the error text. Success returns an empty
// Outcome.
Outcome set_config(Os& os, ScHandle service, const ServiceConfig2& config, std::string_view frame) {
    auto changed = os.change_config2(service, config);
    if (changed) return {};
    return std::unexpected(fmt::format(fmt::runtime(frame), service_error_text(os, changed.error())));
}

// A cert.pem or key.pem that someone other than SYSTEM, Administrators or the service account owns
// could have been planted to make the service serve a key its planter knows.
Outcome check_tls_file_owners(Os& os, const Path& dir, const std::string& account) {
    // A lookup that fails gives nullopt, which matches no owner, so an unresolved account is
    // simply not accepted.
    const std::optional<Sid> accepted[] = {os.well_known_sid(WellKnownSid::LocalSystem),
                                           os.well_known_sid(WellKnownSid::BuiltinAdministrators),
                                           os.account_sid(account)};
    for (const char* name : {"cert.pem", "key.pem"}) {
        const Path file = dir / name;
        // Missing files are skipped; only existing ones must have an accepted owner.
        if (!os.exists(file)) continue;
        auto owner = os.owner_of(file);
        if (!owner)
            return std::unexpected(
                fmt::format("cannot read the owner of {}: {}", display(file), os_error_text(os, owner.error())));
        bool ok = false;
        // ok stays true once any accepted SID equals the owner.
        for (const auto& sid : accepted) ok = ok || (sid && *sid == *owner);
        if (!ok)
            return std::unexpected(fmt::format(
                "{} is owned by an account that is not SYSTEM, Administrators or {}, so that account could have "
                "planted the key the service serves. Delete it and run --install-service again",
                display(file), account));
    }
    return {};
}

Outcome prepare_tls_dir(Os& os, const std::string& name, const std::string& account, InstallProgress& progress) {
    const Path dir = service_tls_dir(os, name);
    // The directory's owner is checked before its ACL is read or changed.
    if (auto owner = check_dir_owner(os, dir); !owner) return owner;
    if (os.is_directory(dir)) {
        // An existing directory keeps its saved ACL in progress so that roll_back can restore it.
        // A new one is recorded as created so that roll_back can remove it.
        auto saved = save_dir_acl(os, dir);
        if (!saved) return std::unexpected(saved.error());
        progress.saved_tls_dir_acl = std::move(*saved);
    } else {
        auto created = os.create_directories(dir);
        if (!created)
            return std::unexpected(fmt::format("cannot create the TLS directory {}: {}", display(dir),
                                               os_error_text(os, created.error())));
        progress.created_tls_dir = dir;
    }
    // Locked down like the log directory before the grants, so that nobody else can add files.
    if (auto hardened = harden_dir_acl(os, dir); !hardened) return hardened;
    // File owners are checked after hardening and before any grant, so the check sees the final
    // set of files.
    if (auto files = check_tls_file_owners(os, dir, account); !files) return files;
    if (auto users = grant_users_read(os, dir); !users) return users;
    if (auto grant = grant_modify(os, dir, account); !grant) return grant;
    // Set only after every step succeeds. summary prints the TLS line only when it is set.
    progress.prepared_tls_dir = dir;
    return {};
}

}  // namespace

InstallOptions make_install_options(const std::string& name) {
    // Delayed start is always off here. is_default_name is true only when NAME equals
    // kProductName.
    return InstallOptions{std::string(kServiceDescription), false, name == kProductName};
}

Path service_tls_dir(Os& os, const std::string& name) {
    return program_data_dir(os) / "tesmerwand" / to_os(fmt::format("{}-tls", name));
}

std::string service_parameters_key(const std::string& name) {
    return fmt::format("SYSTEM\\CurrentControlSet\\Services\\{}\\Parameters", name);
}

Outcome record_log_dir(Os& os, const std::string& name, const Path& dir) {
    // Zero means success. Any other status is wrapped in OsError to get its message text.
    const std::uint32_t status = os.reg_set_string(service_parameters_key(name), "LogDir", dir.native());
    if (status == 0) return {};
    return std::unexpected(
        fmt::format("cannot record the log directory in the registry: {}", os_error_text(os, OsError{status})));
}

// Each step returns at its first failure. progress then holds only the completed changes, which
// roll_back undoes.
Outcome configure_service(Os& os, ScHandle service, const InstallOptions& options, const Path& log_dir,
                          const Path& executable, const std::string& name, const std::string& account,
                          InstallProgress& progress) {
    if (auto r = set_config(os, service, ConfigDescription{options.description}, "cannot set the description: {}");
        !r)
        return r;
    if (auto r = set_config(os, service, ConfigSidType{kSidTypeUnrestricted}, "cannot set the service SID type: {}");
        !r)
        return r;
    if (options.delayed_auto_start) {
        if (auto r = set_config(os, service, ConfigDelayedAutoStart{true}, "cannot set delayed automatic start: {}");
            !r)
            return r;
    }
    // One reset period and three restart actions, so successive failures within the period restart
    // the service after ever longer waits.
    const ConfigFailureActions actions{
        86400, {{kActionRestart, 5000}, {kActionRestart, 10000}, {kActionRestart, 60000}}};
    if (auto r = set_config(os, service, actions, "cannot set the recovery actions: {}"); !r) return r;
    if (auto r = set_config(os, service, ConfigFailureActionsFlag{true},
                            "cannot enable recovery on non-crash failures: {}");
        !r)
        return r;
    if (auto r = set_config(os, service, ConfigPreshutdown{30000}, "cannot set the preshutdown timeout: {}"); !r)
        return r;

    auto prepared = prepare_log_dir(os, log_dir, executable);
    if (!prepared) return std::unexpected(prepared.error());
    // Created directory and saved ACL are recorded before the later steps, so a failure in
    // record_log_dir or grant_modify still undoes them.
    if (prepared->created) progress.created_log_dir = prepared->resolved_dir;
    if (prepared->saved_acl) progress.saved_log_dir_acl = std::move(prepared->saved_acl);
    // The resolved directory is the one stored, not the value as given.
    if (auto r = record_log_dir(os, name, prepared->resolved_dir); !r) return r;
    if (auto r = grant_modify(os, prepared->resolved_dir, account); !r) return r;
    // Only the default service name gets a TLS directory.
    if (!options.is_default_name) return {};
    return prepare_tls_dir(os, name, account, progress);
}

}  // namespace corvantis::winsvc
