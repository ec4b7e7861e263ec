// Basic credential check (constant-time comparison) and the HTTP access rule.
#include "auth/basic_auth.hpp"

#include <openssl/crypto.h>

#include <cstdint>

#include "auth/auth_log.hpp"
#include "auth/base64.hpp"
#include "text/ascii.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"

namespace corvantis::auth {
namespace {

// Lengths first; equal lengths are compared over every byte without an early exit.
// Returns 1 on a match, 0 otherwise, as an integer so the caller can combine without branching.
unsigned compare_secret(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return 0;
    if (given.empty()) return 1;
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0 ? 1U : 0U;
}

std::optional<std::string> decode_credentials(std::string_view encoded) {
    if (auto padded = decode_base64(encoded, Base64Padding::Required)) return padded;
    return decode_base64(encoded, Base64Padding::Absent);
}

bool is_api_path(std::string_view path) {
    return path == "/api/v1" || path.starts_with("/api/v1/");
}

AccessDecision check_account(std::string_view user, const std::string& secret, std::string_view method,
                             std::string_view path, std::optional<std::string_view> authorization) {
    bool ok = authorization.has_value() && is_visible_ascii_or_tab(*authorization) &&
              check_credentials(*authorization, user, secret) == CredentialCheck::Match;
    log_access(ok ? "Auth succeeded" : "Auth failed: missing or invalid credentials", method, path, user);
    return AccessDecision{.allowed = ok, .role = user};
}

}  // namespace

bool is_visible_ascii_or_tab(std::string_view value) noexcept {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

std::shared_ptr<const AuthState> new_auth_state(std::optional<std::string> ostravane_secret,
                                                std::optional<std::string> vornask_secret,
                                                std::optional<std::string> mcp_secret) {
    return std::make_shared<const AuthState>(
        AuthState{std::move(ostravane_secret), std::move(vornask_secret), std::move(mcp_secret)});
}

CredentialCheck check_credentials(std::string_view header, std::string_view user, std::string_view password) {
    std::size_t space = header.find(' ');
    if (space == std::string_view::npos ||
        !text::equals_ignoring_ascii_case(header.substr(0, space), "basic")) {
        return CredentialCheck::NotBasic;
    }
    auto decoded = decode_credentials(text::trim(header.substr(space + 1)));
    if (!decoded) {
        log_failure(credential_failure_message(CredentialCheck::InvalidBase64));
        return CredentialCheck::InvalidBase64;
    }
    // Room for the worst case (every byte a fault, three bytes each), so the repair never
    // reallocates and leaves no unwiped copy of the password behind.
    std::string credentials;
    credentials.reserve(decoded->size() * text::replacement_character.size());
    text::append_repaired(credentials, *decoded);
    OPENSSL_cleanse(decoded->data(), decoded->size());
    // The decoded password is wiped on every way out of this function.
    struct Wipe {
        std::string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{credentials};
    std::size_t colon = credentials.find(':');
    if (colon == std::string::npos) {
        log_failure(credential_failure_message(CredentialCheck::MissingColon));
        return CredentialCheck::MissingColon;
    }
    std::string_view view = credentials;
    // Both comparisons always run; the volatile accumulator keeps the compiler from turning the
    // combination into an early exit after the user name.
    volatile unsigned matched = compare_secret(view.substr(0, colon), user);
    matched = matched & compare_secret(view.substr(colon + 1), password);
    if (matched != 1U) {
        log_failure(credential_failure_message(CredentialCheck::Mismatch));
        return CredentialCheck::Mismatch;
    }
    return CredentialCheck::Match;
}

bool check_basic_credentials(std::string_view header, std::string_view user, std::string_view password) {
    return check_credentials(header, user, password) == CredentialCheck::Match;
}

std::string_view credential_failure_message(CredentialCheck check) {
    switch (check) {
        case CredentialCheck::InvalidBase64:
            return "Auth failed: invalid base64 in Authorization header";
        case CredentialCheck::MissingColon:
            return "Auth failed: missing colon in credentials";
        case CredentialCheck::Mismatch:
            return "Auth failed: credentials mismatch";
        case CredentialCheck::Match:
        case CredentialCheck::NotBasic:
            break;
    }
    return {};
}

AccessDecision decide_access(const AuthState& state, std::string_view method, std::string_view target,
                             std::optional<std::string_view> authorization) {
    if (!state.ostravane_secret && !state.vornask_secret) return {};
    std::string_view path = target.substr(0, target.find('?'));
    if ((method == "GET" || method == "HEAD") && path == "/health") return {};
    if (method == "POST" && path == "/api/v1/collect") {
        if (!state.ostravane_secret) return {};
        return check_account(kSenderUser, *state.ostravane_secret, method, path, authorization);
    }
    if (is_api_path(path)) {
        if (!state.vornask_secret) return {};
        return check_account(kReaderUser, *state.vornask_secret, method, path, authorization);
    }
    return {};
}

}  // namespace corvantis::auth
