// The liveness route.
#include "http/liveness.hpp"

#include "http/responses.hpp"
#include "json/writer.hpp"
#include "platform/version.hpp"

namespace corvantis::http {

// The version goes in through json::append_string as a string value after the open "version" key;
// the closing brace completes the object.
boost::asio::awaitable<Response> liveness_handler(Request&) {
    std::string body = "{\"status\":\"ok\",\"version\":";
    json::append_string(body, version_text());
    body += '}';
    co_return json_response(200, std::move(body));
}

}  // namespace corvantis::http
