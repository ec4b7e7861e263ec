// Key and certificate publication into the TLS directory.
//
// Starts may run at once on one directory, and any of them may die at any point. Each generation
// writes its key and certificate in full under pending names of its own, key.pem.<id>.new and
// cert.pem.<id>.new, where <id> comes from the new key's public half, and then publishes them by
// renaming, key first. No rename replaces an existing name, and key.pem and cert.pem are never
// deleted or rewritten, so each of them, once present, stays as it is. It follows that:
//
// 1. key.pem is the pending key of one generation, the first whose key rename got there. Every
//    other generation's key rename fails, and that start ends with "cannot create key.pem: {}".
// 2. cert.pem is only ever renamed from cert.pem.<id>.new with <id> the id of the key in key.pem:
//    by that key's own generation once its key rename succeeded, or by a start that read key.pem
//    and took the id from it (complete_publication). So cert.pem always belongs to key.pem.
// 3. A pending certificate is closed before its key is renamed, and no start removes another
//    generation's pending files while cert.pem is absent (only remove_stale_pending does, and only
//    once cert.pem is there). So while key.pem is alone, its certificate waits under its pending
//    name, whether its generation is still running or died between the two renames, and the next
//    start that finds key.pem alone publishes it.
// 4. Once cert.pem is present no pending file can be published any more: every pending key's
//    rename would fail (1), and every pending certificate is for another key (2). Removing them
//    then costs a generation still running nothing but its error, which (1) gives it anyway.
//
// A start checks cert.pem before key.pem. As cert.pem implies key.pem (2), it sees either both
// (it loads them), key.pem alone (it completes the publication (3) and loads them), or neither (it
// generates, and either publishes key.pem and serves, or ends as in 1). When its own cert.pem
// rename fails because another start published that certificate first, it serves as well. A start
// that dies leaves nothing that is ever published in the wrong place: pending files no one will
// publish (removed as in 4), or key.pem alone with its certificate pending (completed as in 3).
#include "tls/publication.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "tls/file_io.hpp"
#include "tls/self_signed.hpp"
#include "tls/server_tls.hpp"

namespace corvantis::tls {
namespace {

constexpr std::string_view kKeyFileName = "key.pem";
constexpr std::string_view kCertFileName = "cert.pem";
constexpr std::string_view kPendingSuffix = ".new";
constexpr std::size_t kKeyIdDigits = 16;

std::filesystem::path pending_name(const std::filesystem::path& dir, std::string_view published,
                                   std::string_view key_id) {
    return dir / fmt::format("{}.{}{}", published, key_id, kPendingSuffix);
}

// "<published>.<16 lowercase hex digits>.new" for either file. Directory entries are compared in
// the system's own characters, so a name that is not ASCII never matches and never needs converting.
template <typename Char>
bool is_pending_name(std::basic_string_view<Char> name) {
    const auto matches = [&](std::size_t at, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (name[at + i] != static_cast<Char>(text[i])) return false;
        }
        return true;
    };
    for (std::string_view published : {kKeyFileName, kCertFileName}) {
        const std::size_t id_at = published.size() + 1;
        if (name.size() != id_at + kKeyIdDigits + kPendingSuffix.size()) continue;
        if (!matches(0, published) || !matches(id_at - 1, ".") ||
            !matches(id_at + kKeyIdDigits, kPendingSuffix))
            continue;
        bool hex = true;
        for (std::size_t i = id_at; i < id_at + kKeyIdDigits; ++i) {
            const Char c = name[i];
            hex = hex && ((c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f')));
        }
        if (hex) return true;
    }
    return false;
}

// The name itself, not what a link there points at.
bool name_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::expected<PendingFiles, std::string> write_pending(const GeneratedCertificate& generated,
                                                       const std::filesystem::path& dir) {
    PendingFiles pending{pending_name(dir, kKeyFileName, generated.key_id),
                         pending_name(dir, kCertFileName, generated.key_id)};
    auto key_fd = create_private_key_file(pending.key);
    if (!key_fd) return std::unexpected(key_fd.error());
    if (auto written = write_and_close(*key_fd, generated.key_pem); !written) {
        platform::remove_file(pending.key);
        return std::unexpected(fmt::format("cannot write key.pem: {}", written.error()));
    }
    auto cert_fd = platform::create_new_file(pending.cert);
    if (!cert_fd) {
        platform::remove_file(pending.key);
        return std::unexpected(fmt::format("cannot create cert.pem: {}", cert_fd.error()));
    }
    if (auto written = write_and_close(*cert_fd, generated.cert_pem); !written) {
        platform::remove_file(pending.key);
        platform::remove_file(pending.cert);
        return std::unexpected(fmt::format("cannot write cert.pem: {}", written.error()));
    }
    return pending;
}

std::expected<void, std::string> publish_key(const PendingFiles& pending, const std::filesystem::path& dir) {
    if (auto renamed = platform::rename_no_replace(pending.key, dir / kKeyFileName); !renamed) {
        platform::remove_file(pending.key);
        platform::remove_file(pending.cert);
        return std::unexpected(fmt::format("cannot create key.pem: {}", renamed.error()));
    }
    return {};
}

std::expected<void, std::string> publish_cert(const PendingFiles& pending, const std::filesystem::path& dir) {
    const std::filesystem::path cert_path = dir / kCertFileName;
    if (auto renamed = platform::rename_no_replace(pending.cert, cert_path); !renamed) {
        // A start that found key.pem alone in the meantime has published this very certificate.
        if (name_exists(cert_path) && !name_exists(pending.cert)) return {};
        // Otherwise the certificate stays pending, for the next start to publish.
        return std::unexpected(fmt::format("cannot create cert.pem: {}", renamed.error()));
    }
    return {};
}

void complete_publication(const std::filesystem::path& dir) {
    auto key = read_private_key(dir / kKeyFileName);
    if (!key) return;
    const std::optional<std::string> key_id = public_key_id(*key);
    OPENSSL_cleanse(key->der.data(), key->der.size());
    if (!key_id) return;
    const std::filesystem::path pending = pending_name(dir, kCertFileName, *key_id);
    // A link under the pending name is not moved into place as cert.pem.
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(pending, ec)))
        (void)platform::rename_no_replace(pending, dir / kCertFileName);
}

void remove_stale_pending(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path name = it->path().filename();
        if (is_pending_name(std::basic_string_view(name.native()))) platform::remove_file(it->path());
    }
}

}  // namespace corvantis::tls
