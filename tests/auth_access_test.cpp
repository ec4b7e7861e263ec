// Basic credentials and the access rule: which account guards which raw path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "auth/basic_auth.hpp"
#include "logging/log.hpp"
#include "basic_credentials.hpp"
#include "tls_test_support.hpp"

namespace corvantis::auth {
namespace {

using testing::basic;

// One credential row: the raw Authorization header, the account name and password it is checked
// against, and the outcome check_credentials must report.
struct CredentialCase {
    // Owned rather than a view because several rows hold the temporary string that basic()
    // returns.
    std::string header;
    std::string_view user;
    std::string_view password;
    CredentialCheck expected;
};

TEST(BasicCredentials, ParsesAndComparesHeaders) {
    using enum CredentialCheck;
    // basic() turns a plain "user:password" text into a full header, so the rows below can state
    // credentials readably.
    const std::string good = basic("vornask:s3cret");  // "Basic dm9ybmFzazpzM2NyZXQ="
    // The rows cover a scheme word matched in any case, surrounding whitespace, padding rules, a
    // split at the first colon only and exact byte comparison. For example "vornask:a:b:c" splits
    // into user "vornask" and password "a:b:c", so only that password matches.
    const CredentialCase cases[] = {
        {good, "vornask", "s3cret", Match},
        {"basic dm9ybmFzazpzM2NyZXQ=", "vornask", "s3cret", Match},
        {"bAsIc dm9ybmFzazpzM2NyZXQ=", "vornask", "s3cret", Match},
        {"BASIC dm9ybmFzazpzM2NyZXQ", "vornask", "s3cret", Match},       // unpadded
        {"Basic   dm9ybmFzazpzM2NyZXQ=  ", "vornask", "s3cret", Match},  // surrounding spaces
        {"Basic \xe3\x80\x80"
         "dm9ybmFzazpzM2NyZXQ=\t",
         "vornask", "s3cret", Match},                                         // Unicode space
        {"Basic dm9ybmFzazpzM2NyZXQ==", "vornask", "s3cret", InvalidBase64},  // wrong padding
        {"Basic dm9ybmFzazpzM2NyZXQ-", "vornask", "s3cret", InvalidBase64},
        {"Basic dm9ybmFz azpzM2NyZXQ=", "vornask", "s3cret", InvalidBase64},
        {"Basic\tdm9ybmFzazpzM2NyZXQ=", "vornask", "s3cret", NotBasic},  // tab after the scheme
        {"Bearer dm9ybmFzazpzM2NyZXQ=", "vornask", "s3cret", NotBasic},
        {"Basicdm9ybmFzazpzM2NyZXQ=", "vornask", "s3cret", NotBasic},
        {"Basi dm9ybmFzazpzM2NyZXQ=", "vornask", "s3cret", NotBasic},
        {"", "vornask", "s3cret", NotBasic},
        {basic("vornasks3cret"), "vornask", "s3cret", MissingColon},
        {basic("vornask:s3cre"), "vornask", "s3cret", Mismatch},
        {basic("vornask:s3cret "), "vornask", "s3cret", Mismatch},
        {basic("Vornask:s3cret"), "vornask", "s3cret", Mismatch},
        {basic("vornask:S3cret"), "vornask", "s3cret", Mismatch},
        {basic(":s3cret"), "vornask", "s3cret", Mismatch},
        {basic("vornask:a:b:c"), "vornask", "a:b:c", Match},  // only the first colon splits
        {basic("vornask:a:b"), "vornask", "a", Mismatch},
        {basic("mcp:"), "mcp", "", Match},
        {basic("mcp::"), "mcp", "", Mismatch},
        {basic("mcp:x"), "mcp", "", Mismatch},
        {basic("mcp:p\xe4ss"), "mcp", "p\xef\xbf\xbdss", Match},  // invalid UTF-8 read lossily
        {basic("mcp:p\xc3\xa4ss"), "mcp", "p\xc3\xa4ss", Match},
    };
    // Streaming the header into each expectation names the failing row.
    for (const CredentialCase& c : cases) {
        EXPECT_EQ(check_credentials(c.header, c.user, c.password), c.expected) << c.header;
        // The boolean form must agree with the enum form: true exactly when the detailed check
        // reports Match.
        EXPECT_EQ(check_basic_credentials(c.header, c.user, c.password), c.expected == Match) << c.header;
    }
}

// Each failure kind maps to a fixed log text; NotBasic maps to an empty text, so it produces no
// line of its own.
TEST(BasicCredentials, FailureMessages) {
    EXPECT_EQ(credential_failure_message(CredentialCheck::InvalidBase64),
              "Auth failed: invalid base64 in Authorization header");
    EXPECT_EQ(credential_failure_message(CredentialCheck::MissingColon),
              "Auth failed: missing colon in credentials");
    EXPECT_EQ(credential_failure_message(CredentialCheck::Mismatch), "Auth failed: credentials mismatch");
    EXPECT_EQ(credential_failure_message(CredentialCheck::NotBasic), "");
}

// One access row: which secrets are configured, the request line, the optional header and the
// decision and account the rule must report.
struct AccessCase {
    std::string_view secrets;  // "S" sender set, "R" reader set, "SR" both, "" none
    std::string_view method;
    std::string_view target;
    // nullopt means the request carried no Authorization header at all, which differs from an
    // empty header.
    std::optional<std::string> authorization;
    bool allowed;
    // The account whose credentials were demanded, or empty when no account was consulted.
    std::string_view role;
};

TEST(AccessRule, ChoosesTheAccountByMethodAndRawPath) {
    const std::string sender = basic("ostravane:send-pw");
    const std::string reader = basic("vornask:read-pw");
    // Named so rows read as "no header" next to the sender and reader headers.
    const std::optional<std::string> none;
    // A route belongs to the sender account only when its secret is set, the method is exactly
    // "POST" and the path before any query is exactly /api/v1/collect. For example "R" with POST
    // /api/v1/collect passes unchecked because no sender secret exists, while "post" or a trailing
    // slash falls to the reader account.
    const AccessCase cases[] = {
        // No secrets: everything passes, whatever the header.
        {"", "GET", "/api/v1/tags", none, true, ""},
        {"", "POST", "/api/v1/collect", "Basic garbage", true, ""},
        // /health never needs credentials, with any method.
        {"SR", "GET", "/health", none, true, ""},
        {"SR", "HEAD", "/health", none, true, ""},
        {"SR", "DELETE", "/health", none, true, ""},
        // Sender account guards POST /api/v1/collect only.
        {"SR", "POST", "/api/v1/collect", sender, true, "ostravane"},
        {"SR", "POST", "/api/v1/collect", reader, false, "ostravane"},
        {"SR", "POST", "/api/v1/collect", none, false, "ostravane"},
        {"S", "POST", "/api/v1/collect", none, false, "ostravane"},
        {"R", "POST", "/api/v1/collect", none, true, ""},
        {"R", "POST", "/api/v1/collect", reader, true, ""},
        // Reader account guards every other path under /api/v1.
        {"SR", "GET", "/api/v1/collect", sender, false, "vornask"},
        {"SR", "GET", "/api/v1/collect", reader, true, "vornask"},
        {"SR", "GET", "/api/v1/latest?type=client&tag=a", reader, true, "vornask"},
        {"SR", "GET", "/api/v1/latest?type=client&tag=a", none, false, "vornask"},
        {"SR", "GET", "/api/v1", none, false, "vornask"},
        {"SR", "GET", "/api/v1/", none, false, "vornask"},
        {"SR", "POST", "/api/v1/series", reader, true, "vornask"},
        {"SR", "POST", "/api/v1/collect/", none, false, "vornask"},
        {"SR", "POST", "/api/v1/collect?x=1", sender, true, "ostravane"},
        {"S", "GET", "/api/v1/tags", none, true, ""},
        {"R", "GET", "/api/v1/latest", none, false, "vornask"},
        // Outside /api/v1 nothing is checked; raw paths are never decoded or normalised.
        {"SR", "GET", "/api/v10", none, true, ""},
        {"SR", "GET", "/apiv1", none, true, ""},
        {"SR", "GET", "//api/v1/tags", none, true, ""},
        {"SR", "GET", "/%61pi/v1/tags", none, true, ""},
        {"SR", "GET", "/x/../api/v1/tags", none, true, ""},
        {"SR", "GET", "/API/V1/tags", none, true, ""},
        {"SR", "post", "/api/v1/collect", sender, false, "vornask"},
        {"SR", "get", "/health", none, true, ""},
        // Header values with bytes outside visible ASCII and tab count as missing.
        {"SR", "GET", "/api/v1/tags", reader + "\x7f", false, "vornask"},
        {"SR", "GET", "/api/v1/tags", reader + "\t", true, "vornask"},
        {"SR", "GET", "/api/v1/tags", "Bearer " + reader.substr(6), false, "vornask"},
    };
    for (const AccessCase& c : cases) {
        AuthState state;
        // Each letter present in the row's secrets string sets one account's secret; absent
        // letters leave that secret unset.
        if (c.secrets.find('S') != std::string_view::npos) state.ostravane_secret = "send-pw";
        if (c.secrets.find('R') != std::string_view::npos) state.vornask_secret = "read-pw";
        // The view points into the row's own string, which outlives the call below.
        std::optional<std::string_view> header;
        if (c.authorization) header = *c.authorization;
        // The decision carries both the verdict and the account name, so a row can pass for the
        // right reason only.
        AccessDecision d = decide_access(state, c.method, c.target, header);
        EXPECT_EQ(d.allowed, c.allowed) << c.secrets << " " << c.method << " " << c.target;
        EXPECT_EQ(d.role, c.role) << c.secrets << " " << c.method << " " << c.target;
    }
}

// An empty secret still counts as set: a header is then required, and it matches only when it
// carries that account with an empty password.
TEST(AccessRule, EmptySecretStillGuardsItsAccount) {
    // The arguments are, in order, the sender, reader and MCP secrets; here the reader secret is
    // present but empty.
    auto state = new_auth_state(std::nullopt, std::string(), std::string("mcp-pw"));
    EXPECT_FALSE(decide_access(*state, "GET", "/api/v1/tags", std::nullopt).allowed);
    EXPECT_TRUE(decide_access(*state, "GET", "/api/v1/tags", basic("vornask:")).allowed);
    // The MCP secret never guards HTTP API paths.
    auto mcp_only = new_auth_state(std::nullopt, std::nullopt, std::string("mcp-pw"));
    // With only the MCP secret set, no HTTP account is configured, so API paths are open.
    EXPECT_TRUE(decide_access(*mcp_only, "GET", "/api/v1/tags", std::nullopt).allowed);
}

TEST(AccessRule, LogsReasonsButNeverSecrets) {
    corvantis::testing::ScratchDir scratch;
    auto log_path = scratch / "auth.log";
    // Truncating keeps the file holding only this test's lines, which the line count at the end
    // relies on.
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    logging::init(logging::Format::Json, false);
    logging::set_output_fd(fd);
    // Debug level for the auth module makes both successes and failures reach the file.
    logging::set_filter("corvantis::auth=debug");
    // Sender, reader and MCP secrets in that order, as in the field assignments above.
    AuthState state{"send-pw", "read-pw", std::nullopt};
    const std::string wrong = basic("vornask:guess-pw");
    // One success and five denials, each producing a distinct reason the log must show.
    EXPECT_TRUE(decide_access(state, "GET", "/api/v1/tags", basic("vornask:read-pw")).allowed);
    EXPECT_FALSE(decide_access(state, "GET", "/api/v1/tags?q=1", wrong).allowed);
    EXPECT_FALSE(decide_access(state, "POST", "/api/v1/collect", std::string("Basic !!!")).allowed);
    EXPECT_FALSE(decide_access(state, "POST", "/api/v1/collect", basic("nocolon")).allowed);
    EXPECT_FALSE(decide_access(state, "POST", "/api/v1/collect", std::string("Bearer x")).allowed);
    EXPECT_TRUE(decide_access(state, "GET", "/health", std::nullopt).allowed);
    // Pointing output back to standard output before closing the descriptor keeps later logging
    // away from a closed descriptor.
    logging::set_output_fd(1);
    logging::set_filter("info");
    ::close(fd);
    std::string log = corvantis::testing::read_text(log_path);
    // Each reason text and both role names must appear as JSON fields.
    for (std::string_view expected :
         {"Auth succeeded", "Auth failed: credentials mismatch",
          "Auth failed: invalid base64 in Authorization header", "Auth failed: missing colon in credentials",
          "Auth failed: missing or invalid credentials", "\"role\":\"vornask\"", "\"role\":\"ostravane\"",
          "\"path\":\"/api/v1/tags\""}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected;
    }
    // Dropping the first six characters of the header removes "Basic ", leaving the encoded
    // credentials, so neither the plain nor the encoded form of a password may reach the log.
    const std::string_view secrets[] = {"read-pw", "send-pw", "guess-pw", std::string_view(wrong).substr(6)};
    for (std::string_view secret : secrets) {
        // A match on any of these means a password or its encoding leaked into the log.
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    // Six requests: one success and four failures under an account, /health logs nothing; the
    // three parse failures add their own line, the Bearer header none.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
}

}  // namespace
}  // namespace corvantis::auth
