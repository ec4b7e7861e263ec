// The icacls.exe double: "/grant ACCOUNT:(OI)(CI)PERMS" and "/remove ACCOUNT" on the model's access
// lists, with icacls's exit codes and a failure injected as "icacls /grant" or "icacls /remove".
#ifndef _WIN32
#include <fmt/format.h>
#include <sys/stat.h>

#include "winsvc/standin/standin_os.hpp"

namespace corvantis::winsvc::standin {

namespace {

// Only three permission specs are known: M gives the same mask as kModify and F as kFullControl in
// security.hpp; anything else gives 0, which the caller reports as an invalid parameter.
std::uint32_t permission_mask(const std::string& perms) {
    if (perms == "M") return 0x1301BF;
    if (perms == "RX") return 0x1200A9;
    if (perms == "F") return 0x1F01FF;
    return 0;
}

ProcessResult failed(const std::string& dir, std::uint32_t code) {
    return ProcessResult{code, "",
                         fmt::format("{}: {}\nSuccessfully processed 0 files; Failed processing 1 files\n", dir,
                                     error_message(code))};
}

}  // namespace

// Takes exactly DIR, /grant or /remove, and ACCOUNT. The fault check comes first and logs the call
// with the directory and argument, so an injected failure returns before the directory or the
// model is looked at.
ProcessResult run_icacls_double(Store& store, const std::vector<std::string>& args) {
    if (args.size() != 3 || (args[1] != "/grant" && args[1] != "/remove"))
        return ProcessResult{87, "", "Invalid parameter\n"};
    const std::string& dir = args[0];
    if (auto code = store.fault("icacls " + args[1], dir + " " + args[2])) return failed(dir, code);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failed(dir, kErrorFileNotFound);
    std::string account = args[2];
    std::uint32_t mask = 0;
    if (args[1] == "/grant") {
        // The last ":(" separates account from spec: "NT SERVICE\x:(OI)(CI)M" gives account "NT
        // SERVICE\x" and spec "(OI)(CI)M".
        const auto colon = account.rfind(":(");
        if (colon == std::string::npos) return ProcessResult{87, "", fmt::format("Invalid parameter \"{}\"\n", account)};
        const std::string spec = account.substr(colon + 1);
        account.resize(colon);
        if (!spec.starts_with("(OI)(CI)") || (mask = permission_mask(spec.substr(8))) == 0)
            return ProcessResult{87, "", fmt::format("Invalid parameter \"{}\"\n", spec)};
    }
    const bool done = store.with([&](Model& model) {
        const auto sid = account_to_sid(model, account);
        if (!sid) return false;
        // The directory's recorded list, or the default list of an unrecorded one, is changed and
        // stored back under its canonical key.
        SecurityRecord record = security_of(model, dir);
        if (mask != 0) {
            record.aces.push_back({0, 0x3, mask, *sid});
        } else {
            // Removal deletes only the account's entries without 0x10, the bit
            // new_directory_security sets on entries copied from the parent, so copied entries
            // stay.
            std::erase_if(record.aces, [&](const AceRecord& ace) { return ace.sid == *sid && (ace.flags & 0x10) == 0; });
        }
        model.security[security_key(dir)] = record;
        return true;
    });
    if (!done)
        return ProcessResult{1332, "",
                             fmt::format("{}: {}\nSuccessfully processed 0 files; Failed processing 1 files\n", account,
                                         error_message(1332))};
    return ProcessResult{0, fmt::format("processed file: {}\nSuccessfully processed 1 files; Failed processing 0 files\n", dir),
                         ""};
}

}  // namespace corvantis::winsvc::standin
#endif
