// The stand-in model and its files.
#ifndef _WIN32
#include "winsvc/standin/model.hpp"

#include <fcntl.h>
#include <poll.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>


namespace corvantis::winsvc::standin {

namespace {

namespace fs = std::filesystem;
using Row = std::vector<std::string>;

// Escapes backslash, tab and newline so each record stays on one line with tab-separated fields;
// split_row undoes it.
std::string escape(const std::string& field) {
    std::string out;
    for (const char c : field) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Starts with one empty field; a backslash before any character other than t or n keeps that
// character, and a lone backslash at the end is kept as it is.
Row split_row(const std::string& line) {
    Row row(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            row.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char n = line[++i];
            row.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            row.back() += c;
        }
    }
    return row;
}

// A missing file yields no rows, and blank lines are skipped.
std::vector<Row> read_table(const fs::path& file) {
    std::vector<Row> rows;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) rows.push_back(split_row(line));
    }
    return rows;
}

// Writes FILE.new and renames it over FILE, so a reader sees either the old or the new table
// whole.
void write_table(const fs::path& file, const std::vector<Row>& rows) {
    const fs::path temporary = fs::path(file.string() + ".new");
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const Row& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) out << (i ? "\t" : "") << escape(row[i]);
            out << '\n';
        }
    }
    fs::rename(temporary, file);
}

// Rows with fewer columns read the missing fields as empty.
std::string field(const Row& row, std::size_t i) {
    return i < row.size() ? row[i] : std::string();
}

// Reads decimal digits up to the first non-digit: "" and "x" give 0, "12a" gives 12.
std::uint32_t number(const std::string& text) {
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return value;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// Lowercase hex only, after an optional 0x; an uppercase digit stops the parse. aces_text writes
// masks with {:#x}, which is lowercase.
std::uint32_t hex_number(const std::string& text) {
    std::uint32_t value = 0;
    for (std::size_t i = text.starts_with("0x") ? 2 : 0; i < text.size(); ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Empty text gives no parts, while "a," gives "a" and "", so an empty group list round-trips as
// empty.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::string part;
    for (const char c : text) {
        if (c == separator) {
            out.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    out.push_back(part);
    return out;
}

std::string join(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Each entry becomes type:flags:hexmask:sid, joined by ';': {0, 3, 0x1301bf, SID} gives
// "0:3:0x1301bf:SID".
std::string aces_text(const std::vector<AceRecord>& aces) {
    std::vector<std::string> parts;
    for (const AceRecord& ace : aces) parts.push_back(fmt::format("{}:{}:{:#x}:{}", ace.type, ace.flags, ace.mask, ace.sid));
    return join(parts, ';');
}

// A part without exactly four fields is skipped.
std::vector<AceRecord> aces_from_text(const std::string& text) {
    std::vector<AceRecord> out;
    for (const std::string& part : split(text, ';')) {
        const auto bits = split(part, ':');
        if (bits.size() != 4) continue;
        AceRecord ace;
        ace.type = static_cast<std::uint8_t>(number(bits[0]));
        ace.flags = static_cast<std::uint8_t>(number(bits[1]));
        ace.mask = static_cast<std::uint32_t>(hex_number(bits[2]));
        ace.sid = bits[3];
        out.push_back(ace);
    }
    return out;
}

std::string upper_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A service account's SID: S-1-5-80 and five sub-authorities from a hash of the upper-cased name,
// as Windows derives them (its hash is SHA-1; any stable one serves the model).
std::string service_account_sid(const std::string& service) {
    // The name is upper-cased and hashed once per round, with the state carried across rounds, so
    // the same name in any case always yields the same SID.
    std::uint64_t h = 1469598103934665603ULL;
    std::string out = "S-1-5-80";
    const std::string name = upper_ascii(service);
    for (int part = 0; part < 5; ++part) {
        for (const char c : name) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ULL;
        }
        h ^= static_cast<std::uint64_t>(part);
        out += fmt::format("-{}", static_cast<std::uint32_t>(h >> 32));
    }
    return out;
}

}  // namespace

// The base for every store and for each load(): four accounts, the last being the current user, in
// the Administrators and Users groups.
Model default_model() {
    Model model;
    model.accounts = {
        {kSystemSid, "NT AUTHORITY\\SYSTEM", {}},
        {kAdministratorsSid, "BUILTIN\\Administrators", {}},
        {kUsersSid, "BUILTIN\\Users", {}},
        {kDefaultUserSid, "STANDIN\\operator", {"Administrators", "Users"}},
    };
    model.current_user = kDefaultUserSid;
    return model;
}

// Without a directory the model lives in memory only; load, save and the file lock do nothing.
Store::Store(std::optional<fs::path> dir) : dir_(std::move(dir)), model_(default_model()) {}

// The lock file serialises access among processes sharing the directory; flock blocks until the
// other holder closes its descriptor. take false skips locking.
Store::FileLock::FileLock(Store& store, bool take) {
    if (!take || !store.dir_) return;
    fd = ::open((*store.dir_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_EX);
}

Store::FileLock::~FileLock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
}

// Rebuilds the whole model from the directory. A missing table adds nothing, except that a missing
// accounts file keeps the default accounts, while a present one, even empty, replaces them.
void Store::load() {
    if (!dir_) return;
    const fs::path& d = *dir_;
    Model model = default_model();
    for (const Row& r : read_table(d / "services")) {
        ServiceRecord s;
        s.name = field(r, 0);
        s.display_name = field(r, 1);
        s.service_type = number(field(r, 2));
        s.start_type = number(field(r, 3));
        s.error_control = number(field(r, 4));
        s.binary_path = field(r, 5);
        s.dependencies = field(r, 6);
        s.account = field(r, 7);
        s.state = number(field(r, 8));
        // Columns from the tenth on are key and value pairs; an unpaired last column is dropped.
        for (std::size_t i = 9; i + 1 < r.size(); i += 2) s.config2[r[i]] = r[i + 1];
        model.services[s.name] = s;
    }
    for (const Row& r : read_table(d / "registry")) model.registry[field(r, 0) + "\t" + field(r, 1)] = field(r, 2);
    for (const Row& r : read_table(d / "events"))
        model.events.push_back({field(r, 0), number(field(r, 1)), number(field(r, 2)), field(r, 3)});
    for (const Row& r : read_table(d / "security"))
        model.security[field(r, 0)] =
            SecurityRecord{field(r, 1), field(r, 2) == "1", field(r, 3) != "0", aces_from_text(field(r, 4))};
    if (fs::exists(d / "accounts")) {
        model.accounts.clear();
        for (const Row& r : read_table(d / "accounts"))
            model.accounts.push_back({field(r, 0), field(r, 1), split(field(r, 2), ',')});
    }
    // The last row of whoami wins.
    for (const Row& r : read_table(d / "whoami")) model.current_user = field(r, 0);
    for (const Row& r : read_table(d / "faults"))
        model.faults.push_back({field(r, 0), number(field(r, 1)), number(field(r, 2))});
    for (const Row& r : read_table(d / "calls")) model.calls.push_back(field(r, 0));
    model_ = std::move(model);
}

// Writes every table each time, accounts included, so after the first save the accounts file
// exists and load no longer falls back to the default accounts.
void Store::save() {
    if (!dir_) return;
    const fs::path& d = *dir_;
    std::vector<Row> rows;
    for (const auto& [name, s] : model_.services) {
        Row r = {s.name, s.display_name, std::to_string(s.service_type), std::to_string(s.start_type),
                 std::to_string(s.error_control), s.binary_path, s.dependencies, s.account, std::to_string(s.state)};
        for (const auto& [key, value] : s.config2) {
            r.push_back(key);
            r.push_back(value);
        }
        rows.push_back(std::move(r));
    }
    write_table(d / "services", rows);
    rows.clear();
    for (const auto& [key, data] : model_.registry) {
        const auto tab = key.find('\t');
        rows.push_back({key.substr(0, tab), key.substr(tab + 1), data});
    }
    write_table(d / "registry", rows);
    rows.clear();
    for (const EventRecord& e : model_.events)
        rows.push_back({e.source, std::to_string(e.type), std::to_string(e.event_id), e.text});
    write_table(d / "events", rows);
    rows.clear();
    for (const auto& [path, s] : model_.security)
        rows.push_back({path, s.owner, s.is_protected ? "1" : "0", s.dacl_present ? "1" : "0", aces_text(s.aces)});
    write_table(d / "security", rows);
    rows.clear();
    for (const AccountRecord& a : model_.accounts) rows.push_back({a.sid, a.name, join(a.groups, ',')});
    write_table(d / "accounts", rows);
    write_table(d / "whoami", {{model_.current_user}});
    rows.clear();
    for (const FaultRecord& f : model_.faults) rows.push_back({f.call, std::to_string(f.code), std::to_string(f.nth)});
    write_table(d / "faults", rows);
    rows.clear();
    for (const std::string& call : model_.calls) rows.push_back({call});
    write_table(d / "calls", rows);
}

// Logs the call with its detail when given and counts calls per name in counts_, which is not part
// of the saved model. The first matching fault with nth 0 or equal to this count supplies the
// code; 0 means none. A fault {"icacls /grant", 5, 2} fails only the second grant.
std::uint32_t Store::fault(const std::string& call, const std::string& detail) {
    return with([&](Model& model) -> std::uint32_t {
        model.calls.push_back(detail.empty() ? call : call + " " + detail);
        const std::uint32_t count = ++counts_[call];
        for (const FaultRecord& f : model.faults) {
            if (f.call == call && (f.nth == 0 || f.nth == count)) return f.code;
        }
        return 0;
    });
}

// The canonical absolute path, with links resolved where the path exists; when that fails, the
// lexically normal absolute path. Trailing slashes are trimmed, but "/" stays.
std::string security_key(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) canonical = fs::absolute(path).lexically_normal();
    std::string text = canonical.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Revision, sub-authority count, a six-byte authority with only its last byte set, then each
// sub-authority as four little-endian bytes: "S-1-5-7" gives 1, 1, 0, 0, 0, 0, 0, 5, 7, 0, 0, 0.
// Text not starting with S, or with fewer than three parts, gives no bytes.
std::vector<std::uint8_t> sid_from_text(const std::string& text) {
    const auto parts = split(text, '-');
    if (parts.size() < 3 || parts[0] != "S") return {};
    std::vector<std::uint8_t> sid = {static_cast<std::uint8_t>(number(parts[1])),
                                     static_cast<std::uint8_t>(parts.size() - 3), 0, 0, 0, 0, 0,
                                     static_cast<std::uint8_t>(number(parts[2]))};
    for (std::size_t i = 3; i < parts.size(); ++i) {
        const std::uint32_t v = number(parts[i]);
        for (int b = 0; b < 4; ++b) sid.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    return sid;
}

// Reverses sid_from_text; fewer than 8 bytes give "S-?", and trailing bytes short of four are
// ignored.
std::string sid_to_text(const std::vector<std::uint8_t>& sid) {
    if (sid.size() < 8) return "S-?";
    std::string out = fmt::format("S-{}-{}", sid[0], sid[7]);
    for (std::size_t i = 8; i + 3 < sid.size(); i += 4) {
        const std::uint32_t v = static_cast<std::uint32_t>(sid[i]) | (static_cast<std::uint32_t>(sid[i + 1]) << 8) |
                                (static_cast<std::uint32_t>(sid[i + 2]) << 16) |
                                (static_cast<std::uint32_t>(sid[i + 3]) << 24);
        out += fmt::format("-{}", v);
    }
    return out;
}

// "NT SERVICE\NAME" resolves only for an installed service, matched without regard to case, to its
// hashed SID. Other names match an account's full name or the part after its backslash,
// case-insensitively, first match winning: "administrators" matches "BUILTIN\Administrators".
std::optional<std::string> account_to_sid(const Model& model, const std::string& account) {
    const std::string upper = upper_ascii(account);
    if (upper.starts_with("NT SERVICE\\")) {
        // 11 is the length of "NT SERVICE\"; the name keeps its given case, but
        // service_account_sid upper-cases it.
        const std::string service = account.substr(11);
        for (const auto& [name, record] : model.services) {
            if (upper_ascii(name) == upper_ascii(service)) return service_account_sid(service);
        }
        return std::nullopt;
    }
    for (const AccountRecord& a : model.accounts) {
        if (upper_ascii(a.name) == upper) return a.sid;
        const auto slash = a.name.find('\\');
        if (slash != std::string::npos && upper_ascii(a.name.substr(slash + 1)) == upper) return a.sid;
    }
    return std::nullopt;
}

SecurityRecord security_of(const Model& model, const fs::path& path) {
    if (auto it = model.security.find(security_key(path)); it != model.security.end()) return it->second;
    // What an unrecorded folder below ProgramData has on a fresh system: owned by Administrators,
    // inheriting SYSTEM and Administrators full control and Users read.
    return SecurityRecord{kAdministratorsSid,
                          false,
                          true,
                          {{0, 0x13, 0x1F01FF, kSystemSid}, {0, 0x13, 0x1F01FF, kAdministratorsSid},
                           {0, 0x13, 0x1200A9, kUsersSid}}};
}

// A new folder is owned by the current user and gets copies of the parent's entries that
// subfolders inherit, each marked with 0x10; it has no explicit entries of its own.
SecurityRecord new_directory_security(const Model& model, const fs::path& path) {
    SecurityRecord record;
    record.owner = model.current_user;
    const SecurityRecord parent = security_of(model, fs::path(security_key(path)).parent_path());
    for (AceRecord ace : parent.aces) {
        if ((ace.flags & 0x2) == 0) continue;  // not inherited by subfolders
        ace.flags = static_cast<std::uint8_t>(ace.flags | 0x10);
        record.aces.push_back(ace);
    }
    return record;
}

// Polls both descriptors until each has reached end of file or a read error, passing data to
// on_chunk with index 0 for first and 1 for second. A finished slot is set to -1, which poll
// ignores; a poll error other than EINTR ends the loop early.
void read_both(int first, int second, const std::function<void(int, std::string_view)>& on_chunk) {
    pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            on_chunk(i, std::string_view(chunk, static_cast<std::size_t>(n)));
        }
    }
}

// The system message text for each code the doubles return; any other code gives "Unknown error
// N".
std::string error_message(std::uint32_t code) {
    switch (code) {
        case 2:
            return "The system cannot find the file specified.";
        case 3:
            return "The system cannot find the path specified.";
        case 5:
            return "Access is denied.";
        case 87:
            return "The parameter is incorrect.";
        case 120:
            return "This function is not supported on this system.";
        case 124:
            return "The system call level is not correct.";
        case 183:
            return "Cannot create a file when that file already exists.";
        case 1052:
            return "The requested control is not valid for this service.";
        case 1060:
            return "The specified service does not exist as an installed service.";
        case 1061:
            return "The service cannot accept control messages at this time.";
        case 1062:
            return "The service has not been started.";
        case 1063:
            return "The service process could not connect to the service controller.";
        case 1072:
            return "The specified service has been marked for deletion.";
        case 1073:
            return "The specified service already exists.";
        case 1332:
            return "No mapping between account names and security IDs was done.";
        default:
            return fmt::format("Unknown error {}", code);
    }
}

}  // namespace corvantis::winsvc::standin
#endif
