// The HTTP API's access rule: Basic authentication of the sender and reader accounts, answered
// 401 with a Basic challenge when refused.
#pragma once

#include <memory>

#include "auth/basic_auth.hpp"
#include "http/router.hpp"

namespace corvantis::http {

// The rule for AppOptions::access. The 401 carries WWW-Authenticate `Basic realm="corvantis"`,
// the body "Unauthorized" and no Content-Type.
AccessRule basic_auth_rule(std::shared_ptr<const auth::AuthState> state);

// The 401 answer of an access check.
Response unauthorized_response();

}  // namespace corvantis::http
