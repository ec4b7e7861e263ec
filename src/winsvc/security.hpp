// Directory ownership and access lists: the owner rule over a directory chain, saving, restoring
// and hardening a directory's access list, and the icacls runs that add and remove the grants of a
// service account. Every operation returns success or a message; none writes to the console.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "winsvc/os.hpp"

namespace corvantis::winsvc {

// A directory's access list as it was before the installation changed it. Moved, never copied;
// the descriptor is released with the record.
struct SavedDirAcl {
    Path path;
    std::unique_ptr<SecurityBlob> security_descriptor;
};

using Outcome = std::expected<void, std::string>;

inline constexpr std::uint32_t kFullControl = 0x1F01FF;
inline constexpr std::uint32_t kModify = 0x1301BF;
inline constexpr std::uint32_t kReparsePointAttribute = 0x400;

// A valid SID of the form S-1-5-80-..., the SID of an "NT SERVICE\..." account.
bool is_service_sid(const Sid& sid);
bool is_valid_sid(const Sid& sid);

// Refuses a chain below ProgramData that holds a junction or symbolic link, or a directory owned
// by an account that is neither SYSTEM, Administrators, the running account nor an administrator.
Outcome check_dir_owner(Os& os, const Path& dir);
std::expected<SavedDirAcl, std::string> save_dir_acl(Os& os, const Path& dir);
Outcome restore_dir_acl(Os& os, const SavedDirAcl& saved);
// Replaces the list by SYSTEM and Administrators with full control and the service accounts that
// had explicit grants with modify, all inherited, and cuts inheritance from the parent.
Outcome harden_dir_acl(Os& os, const Path& dir);

// <SystemRoot>\System32\icacls.exe.
Path icacls_path(Os& os);
Outcome grant_modify(Os& os, const Path& dir, const std::string& account);
Outcome grant_users_read(Os& os, const Path& dir);
Outcome remove_grant(Os& os, const Path& dir, const std::string& account);

}  // namespace corvantis::winsvc
