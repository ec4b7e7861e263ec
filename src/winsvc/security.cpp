// The owner rule, access-list hardening and the icacls runs, over the platform layer.
#include "winsvc/security.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/ascii.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"
#include "winsvc/paths.hpp"
#include "winsvc/text.hpp"

namespace corvantis::winsvc {

namespace {

constexpr std::uint8_t kAccessAllowedAceType = 0;
constexpr std::uint8_t kInheritedAce = 0x10;

std::string not_admin_message(const Path& dir) {
    return fmt::format(
        "log directory {} is owned by an account that is not an administrator or SYSTEM, so that account would "
        "keep control of the logs. Delete the directory (and its parent, if you did not create that either) and "
        "run --install-service again",
        display(dir));
}

// An owner counts as an administrator when its account belongs to a local group named
// administrators, compared ignoring ASCII case. A failed name or group lookup counts as not an
// administrator.
bool owner_is_administrator(Os& os, const Sid& owner) {
    auto account = os.lookup_account_name(owner);
    if (!account) return false;
    auto groups = os.local_groups(*account);
    if (!groups) return false;
    return std::any_of(groups->begin(), groups->end(), [](const std::string& group) {
        return text::equals_ignoring_ascii_case(group, "administrators");
    });
}

// Each element of the chain is inspected without following links. The first one carrying the
// reparse-point attribute stops the check; because the chain runs outermost first, that is the
// outermost link.
Outcome check_links(Os& os, const std::vector<Path>& chain) {
    for (const Path& path : chain) {
        auto attributes = os.link_attributes(path);
        if (!attributes)
            return std::unexpected(
                fmt::format("cannot inspect {}: {}", display(path), os_error_text(os, attributes.error())));
        // A missing element has nothing to follow, so it passes.
        if (*attributes == kNoFile) continue;
        if ((*attributes & kReparsePointAttribute) != 0)
            return std::unexpected(fmt::format(
                "{} is a junction or symbolic link; the service account would get modify access to its target. "
                "Remove the link and run --install-service again",
                display(path)));
    }
    return {};
}

Outcome check_owners(Os& os, const std::vector<Path>& chain) {
    for (const Path& path : chain) {
        // is_directory is false for a missing path, so elements not yet created are skipped.
        if (!os.is_directory(path)) continue;
        auto owner = os.owner_of(path);
        if (!owner)
            return std::unexpected(
                fmt::format("cannot read the owner of {}: {}", display(path), os_error_text(os, owner.error())));
        // The owner passes when it is SYSTEM, the built-in Administrators group or the account
        // running the process. A well-known SID that cannot be built simply matches nothing.
        const std::optional<Sid> accepted[] = {os.well_known_sid(WellKnownSid::LocalSystem),
                                               os.well_known_sid(WellKnownSid::BuiltinAdministrators),
                                               os.process_user_sid()};
        bool ok = false;
        for (const auto& sid : accepted) {
            if (sid && *sid == *owner) {
                ok = true;
                break;
            }
        }
        // Otherwise the owner's local group membership decides.
        if (!ok && !owner_is_administrator(os, *owner)) return std::unexpected(not_admin_message(path));
    }
    return {};
}

// Runs icacls with three arguments; a non-zero exit code becomes the message `frame` builds from
// the exit status text and the tool's own output.
template <class Frame>
Outcome run_icacls(Os& os, const Path& dir, const std::string& verb, const std::string& third, Frame frame) {
    const Path program = icacls_path(os);
    // The directory goes in its native form rather than through text conversion.
    auto ran = os.run_process(program, {dir.native(), to_os(verb), to_os(third)});
    if (!ran)
        return std::unexpected(fmt::format("cannot run {}: {}", display(program), os_error_text(os, ran.error())));
    if (ran->exit_code == 0) return {};
    // Standard output and error are concatenated, repaired into text and trimmed, so the message
    // shows whatever the tool printed on either stream.
    const std::string output(text::trim(text::repair(ran->out + ran->err)));
    return std::unexpected(frame(exit_status_text(ran->exit_code), output));
}

}  // namespace

// This checks the binary layout. Byte 0, the revision, must be 1. Byte 1, the sub-authority count,
// must be at most 15. There must be 8 header bytes plus four per sub-authority: a count of 2 needs
// at least 16 bytes. Trailing bytes are allowed.
bool is_valid_sid(const Sid& sid) {
    if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15) return false;
    return sid.size() >= 8 + 4 * static_cast<std::size_t>(sid[1]);
}

// A passing SID has at least one sub-authority, authority bytes 2 to 7 of 0,0,0,0,0,5, and a first
// sub-authority of 80, read little-endian from bytes 8 to 11. is_valid_sid and the count of at
// least 1 guarantee those bytes exist.
bool is_service_sid(const Sid& sid) {
    if (!is_valid_sid(sid) || sid[1] < 1) return false;
    const std::uint8_t nt_authority[6] = {0, 0, 0, 0, 0, 5};
    if (!std::equal(std::begin(nt_authority), std::end(nt_authority), sid.begin() + 2)) return false;
    const std::uint32_t first = static_cast<std::uint32_t>(sid[8]) | (static_cast<std::uint32_t>(sid[9]) << 8) |
                                (static_cast<std::uint32_t>(sid[10]) << 16) |
                                (static_cast<std::uint32_t>(sid[11]) << 24);
    return first == 80;
}

// Links are checked before owners because is_directory and owner_of on a linked element would
// describe the link's target.
Outcome check_dir_owner(Os& os, const Path& dir) {
    const std::vector<Path> chain = directory_chain(os, dir);
    if (auto links = check_links(os, chain); !links) return links;
    return check_owners(os, chain);
}

std::expected<SavedDirAcl, std::string> save_dir_acl(Os& os, const Path& dir) {
    auto descriptor = os.read_security_descriptor(dir);
    if (!descriptor)
        return std::unexpected(fmt::format("cannot save the permissions of {}: {}", display(dir),
                                           os_error_text(os, descriptor.error())));
    // The descriptor is kept with the path it came from, so restore_dir_acl needs only the saved
    // value.
    return SavedDirAcl{dir, std::move(*descriptor)};
}

Outcome restore_dir_acl(Os& os, const SavedDirAcl& saved) {
    auto restored = os.restore_security_descriptor(saved.path, *saved.security_descriptor);
    if (restored) return {};
    return std::unexpected(fmt::format("cannot restore the permissions of {} ({}): {}", display(saved.path),
                                       restored.error().reading ? "read" : "write",
                                       os_error_text(os, restored.error().error)));
}

// The list is rebuilt from scratch. SYSTEM and Administrators get full control, and each explicit
// allow entry for a service SID keeps modify access. Every other entry, inherited ones included,
// is dropped. A directory with no list gets just the two administrative grants.
Outcome harden_dir_acl(Os& os, const Path& dir) {
    auto dacl = os.read_dacl(dir);
    if (!dacl)
        return std::unexpected(
            fmt::format("cannot read the permissions of {}: {}", display(dir), os_error_text(os, dacl.error())));
    std::vector<Sid> kept;
    if (*dacl) {
        for (const AceView& ace : **dacl) {
            // Entries smaller than the 8 bytes of type, flags, size and mask hold no SID. The SID
            // bytes themselves are checked by is_service_sid, so a truncated one is not kept.
            if (ace.type != kAccessAllowedAceType || (ace.flags & kInheritedAce) != 0 || ace.size < 8) continue;
            if (is_service_sid(ace.sid)) kept.push_back(ace.sid);
        }
    }
    const auto system = os.well_known_sid(WellKnownSid::LocalSystem);
    const auto admins = os.well_known_sid(WellKnownSid::BuiltinAdministrators);
    // The call fails rather than write a list that lacks either administrative grant.
    if (!system || !admins) return std::unexpected(fmt::format("cannot build an ACL for {}", display(dir)));
    std::vector<Grant> grants = {{*system, kFullControl}, {*admins, kFullControl}};
    for (Sid& sid : kept) grants.push_back({std::move(sid), kModify});
    auto written = os.write_protected_dacl(dir, grants);
    if (written) return {};
    const std::string cause = os_error_text(os, written.error().error);
    // building tells whether constructing the list or setting it failed, and the message names
    // that step.
    if (written.error().building)
        return std::unexpected(fmt::format("cannot build permissions for {}: {}", display(dir), cause));
    return std::unexpected(fmt::format("cannot set permissions on {}: {}", display(dir), cause));
}

// The result is <SystemRoot>\System32\icacls.exe, with C:\Windows used when the variable is unset.
Path icacls_path(Os& os) {
    const auto root = os.env("SystemRoot");
    const Path base = root ? Path(to_os(*root)) : Path(to_os("C:\\Windows"));
    return base / "System32" / "icacls.exe";
}

Outcome grant_modify(Os& os, const Path& dir, const std::string& account) {
    // In icacls syntax, (OI)(CI) makes the grant inherited by files and subdirectories, and M is
    // modify.
    return run_icacls(os, dir, "/grant", fmt::format("{}:(OI)(CI)M", account),
                      [&](const std::string& status, const std::string& output) {
                          return fmt::format("cannot grant {} modify access to {} (icacls {}): {}", account,
                                             display(dir), status, output);
                      });
}

Outcome grant_users_read(Os& os, const Path& dir) {
    // RX is read and execute, inherited like the modify grant.
    return run_icacls(os, dir, "/grant", "BUILTIN\\Users:(OI)(CI)RX",
                      [&](const std::string& status, const std::string& output) {
                          return fmt::format("cannot grant BUILTIN\\Users read access to {} (icacls {}): {}",
                                             display(dir), status, output);
                      });
}

Outcome remove_grant(Os& os, const Path& dir, const std::string& account) {
    // The message holds only the exit status and the tool's output, without the directory or
    // account.
    return run_icacls(os, dir, "/remove", account, [](const std::string& status, const std::string& output) {
        return fmt::format("icacls {}: {}", status, output);
    });
}

}  // namespace corvantis::winsvc
