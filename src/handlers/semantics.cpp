// The semantics route.
#include "handlers/semantics.hpp"

#include "handlers/log_target.hpp"
#include "http/responses.hpp"
#include "logging/log.hpp"
#include "service/semantics.hpp"

namespace corvantis::handlers {

boost::asio::awaitable<http::Response> semantics_handler(http::Request& request) {
    // Logged inside the request's spans with no fields, since nothing is read from the request.
    CV_LOG_IN(request.spans(), logging::Level::Debug, kTarget, "GET /api/v1/semantics request");
    // The document view is copied into an owned string for the response body.
    co_return http::text_response(200, std::string(service::semantics_document()));
}

}  // namespace corvantis::handlers
