// Log directory location, link and preparation rules.
#include "winsvc/log_dir.hpp"

#include <fmt/format.h>

#include "winsvc/paths.hpp"
#include "winsvc/text.hpp"

namespace corvantis::winsvc {

namespace {

// Both check_log_dir_links and prepare_log_dir reject a default-named directory whose resolved
// path differs from the default's components. The message names the unresolved default so the user
// can compare the two.
std::string resolves_elsewhere_message(Os& os, const Path& dir, const Path& resolved) {
    return fmt::format(
        "log directory {} resolves to {}, not {}; a junction would give the service account modify access to the "
        "target. Remove the link and run --install-service again",
        display(dir), display(resolved), display(default_log_dir(os)));
}

// The path itself when it exists, else its nearest existing ancestor, else the last one tried.
Path nearest_existing(Os& os, const Path& dir) {
    Path current = dir;
    // exists follows links, so a dangling link counts as missing and the walk keeps climbing. For
    // example, for C:\ProgramData\a\b where only C:\ProgramData exists, two steps up return
    // C:\ProgramData.
    while (!os.exists(current)) {
        auto parent = parent_dir(current);
        if (!parent) break;
        current = *parent;
    }
    return current;
}

}  // namespace

// The reasons are tested in order and only the first that applies is reported: outside
// ProgramData, then under the Windows directory, then holding the executable. ProgramData itself
// fails the first test, because lies_inside needs at least one more component.
Outcome check_log_dir_location(Os& os, const Path& dir, const Path& executable) {
    const Components d = path_components(dir);
    const Path program_data = program_data_dir(os);
    std::optional<std::string> reason;
    // d is compared with the resolved ProgramData components, so the comparison only matches like
    // with like when the caller passes a resolved dir; prepare_log_dir does.
    if (!lies_inside(d, program_data_components(os))) {
        reason = fmt::format("is not inside {}", display(program_data));
    } else if (lies_under(d, path_components(windows_dir(os)))) {
        reason = "is under %SystemRoot%";
    } else {
        // The executable is resolved so that a link to it cannot hide that it sits inside the log
        // directory. When resolution fails, the path as given is used.
        const Path resolved_exe = resolve(os, executable).value_or(executable);
        // exe_dir lying under d covers both the executable sitting directly in d and one in any
        // subdirectory of it.
        if (auto exe_dir = parent_dir(resolved_exe); exe_dir && lies_under(path_components(*exe_dir), d))
            reason = "contains the executable";
    }
    if (!reason) return {};
    return std::unexpected(fmt::format(
        "log directory {} {}; the service account gets modify access to it, so it must be a directory under {} "
        "(default {}) that does not contain the executable",
        display(dir), *reason, display(program_data), display(default_log_dir(os))));
}

// The owner and link checks over the chain run first. Then the nearest existing part of dir is
// resolved, so a link is caught even before dir itself exists.
Outcome check_log_dir_links(Os& os, const Path& dir) {
    if (auto owner = check_dir_owner(os, dir); !owner) return owner;
    const Path existing = nearest_existing(os, dir);
    auto resolved = resolve(os, existing);
    // A failed resolution is not an error here; prepare_log_dir resolves dir again once it exists
    // and fails there.
    if (!resolved) return {};
    if (!lies_under(path_components(*resolved), program_data_components(os)))
        return std::unexpected(
            fmt::format("{} resolves to {}, outside %ProgramData%", display(existing), display(*resolved)));
    // The resolved-elsewhere test applies only when dir itself exists. An ancestor's resolved path
    // would never equal the default directory's components.
    const bool dir_exists = path_components(existing) == path_components(dir) && os.exists(dir);
    if (dir_exists && is_default_log_dir(os, dir) &&
        path_components(*resolved) != default_log_dir_components(os))
        return std::unexpected(resolves_elsewhere_message(os, dir, *resolved));
    return {};
}

// The order matters. Checks come before any directory is made. Creation then runs top-down, with
// each new directory hardened at once. Next, an existing default directory is hardened with its
// old list saved. Last come the checks on the resolved path, which put that list back when they
// fail.
std::expected<PreparedLogDir, std::string> prepare_log_dir(Os& os, const Path& dir, const Path& executable) {
    if (auto links = check_log_dir_links(os, dir); !links) return std::unexpected(links.error());
    const bool is_default = is_default_log_dir(os, dir);
    PreparedLogDir prepared;
    // The chain runs outermost first, so each create_directory finds its parent already present.
    for (const Path& path : directory_chain(os, dir)) {
        if (os.exists(path)) continue;
        auto created = os.create_directory(path);
        // Only the final element of the chain sets created; intermediate directories are hardened
        // but not flagged.
        const bool is_dir = path_components(path) == path_components(dir);
        if (created) {
            if (is_dir) prepared.created = true;
            if (auto hardened = harden_dir_acl(os, path); !hardened) return std::unexpected(hardened.error());
            continue;
        }
        // This branch is reached when the name was taken after the exists test. The default
        // directory is accepted and hardened below like any existing default; any other directory
        // is refused.
        if (created.error().code == kErrorAlreadyExists && is_dir) {
            if (is_default) continue;
            return std::unexpected(fmt::format(
                "log directory {} already exists; a directory other than the default {} must be one that the "
                "install creates",
                display(dir), display(default_log_dir(os))));
        }
        return std::unexpected(
            fmt::format("cannot create {}: {}", display(path), os_error_text(os, created.error())));
    }
    // This is reached only when the default directory existed before the call. Its current list is
    // saved before being replaced, so the later checks can restore it.
    if (!prepared.created && is_default) {
        auto saved = save_dir_acl(os, dir);
        if (!saved) return std::unexpected(saved.error());
        if (auto hardened = harden_dir_acl(os, dir); !hardened) return std::unexpected(hardened.error());
        prepared.saved_acl = std::move(*saved);
    }
    // Steps after the hardening put the saved list back when they fail.
    auto fail = [&](std::string message) -> std::expected<PreparedLogDir, std::string> {
        // Only an existing default directory has a saved list; newly created directories keep
        // their hardened list. When the restore also fails, both messages are joined with "; ".
        if (prepared.saved_acl) {
            if (auto restored = restore_dir_acl(os, *prepared.saved_acl); !restored)
                message = fmt::format("{}; {}", message, restored.error());
        }
        return std::unexpected(std::move(message));
    };
    // Resolution happens only now, when every directory in the chain exists.
    auto resolved = resolve(os, dir);
    if (!resolved)
        return fail(fmt::format("cannot resolve {}: {}", display(dir), os_error_text(os, resolved.error())));
    // This repeats the default-directory test of check_log_dir_links, now also covering a default
    // directory that this call created.
    if (is_default && path_components(*resolved) != default_log_dir_components(os))
        return fail(resolves_elsewhere_message(os, dir, *resolved));
    // The location rules run on the resolved path, so ProgramData, the Windows directory and the
    // executable are compared with where the directory really is.
    if (auto location = check_log_dir_location(os, *resolved, executable); !location)
        return fail(location.error());
    prepared.resolved_dir = *resolved;
    return prepared;
}

}  // namespace corvantis::winsvc
