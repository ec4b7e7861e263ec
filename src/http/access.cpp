// Basic authentication as a request layer.
#include "http/access.hpp"

namespace corvantis::http {

Response unauthorized_response() {
    // The headers start empty, so the 401 carries only the challenge and no Content-Type.
    Response response{401, {}, std::string(auth::kUnauthorizedBody)};
    response.headers.add("www-authenticate", std::string(auth::kChallenge));
    return response;
}

AccessRule basic_auth_rule(std::shared_ptr<const auth::AuthState> state) {
    // The rule shares the auth state; returning nothing lets the request through, while a response
    // is answered in place of the route.
    return [state = std::move(state)](const Request& request) -> std::optional<Response> {
        // The decision uses only the method, the target and the Authorization header.
        const auto decision =
            auth::decide_access(*state, request.method(), request.target(), request.header("authorization"));
        if (decision.allowed) return std::nullopt;
        return unauthorized_response();
    };
}

}  // namespace corvantis::http
