// HTTP Basic authentication: the credential check and the access rule that says which account
// guards which request path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::auth {

inline constexpr std::string_view kSenderUser = "ostravane";
inline constexpr std::string_view kReaderUser = "vornask";
inline constexpr std::string_view kMcpUser = "mcp";

// The 401 answer of the access rule: this header value, this plain body, no Content-Type.
inline constexpr std::string_view kChallenge = "Basic realm=\"corvantis\"";
inline constexpr std::string_view kUnauthorizedBody = "Unauthorized";

// The three account passwords; an absent one leaves its account's paths open.
// Built once at start-up and shared read-only by every request.
struct AuthState {
    std::optional<std::string> ostravane_secret;
    std::optional<std::string> vornask_secret;
    std::optional<std::string> mcp_secret;
};

std::shared_ptr<const AuthState> new_auth_state(std::optional<std::string> ostravane_secret,
                                                std::optional<std::string> vornask_secret,
                                                std::optional<std::string> mcp_secret);

// Why a credential check ended as it did; only the debug log tells the failures apart.
enum class CredentialCheck : unsigned char {
    Match,
    NotBasic,       // no space, or a scheme other than "basic" in any letter case
    InvalidBase64,  // neither padded nor unpadded standard Base64
    MissingColon,   // decoded text has no ":" between user and password
    Mismatch,       // user or password differ
};

// Whether a header value holds only visible ASCII (0x20 to 0x7E) and tabs; any other value counts
// as missing.
bool is_visible_ascii_or_tab(std::string_view value) noexcept;

// Parses one Authorization header value and compares it, in constant time, with the expected
// user and password. Logs the failure reason at debug level (never the secrets).
CredentialCheck check_credentials(std::string_view header, std::string_view user, std::string_view password);

// Convenience form: true exactly on `CredentialCheck::Match`.
bool check_basic_credentials(std::string_view header, std::string_view user, std::string_view password);

// The log message for a failed check, empty for Match and NotBasic (which log nothing of their own).
std::string_view credential_failure_message(CredentialCheck check);

// Outcome of the access rule for one request.
struct AccessDecision {
    bool allowed = true;
    // The account that was checked ("ostravane" or "vornask"), empty when the request needed none.
    std::string_view role;
};

// The access rule of the HTTP API. `target` is the raw request target exactly as received (any
// query after "?" is ignored); paths are compared byte for byte without decoding or normalising,
// the same way the router matches them. `authorization` is the value of the first Authorization
// header, absent when there is none. Logs "Auth succeeded" / "Auth failed: missing or invalid
// credentials" at debug level with method, path and role when an account was checked.
AccessDecision decide_access(const AuthState& state, std::string_view method, std::string_view target,
                             std::optional<std::string_view> authorization);

}  // namespace corvantis::auth
