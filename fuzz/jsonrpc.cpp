// JSON-RPC requests of the MCP server, as both transports read them from a body (an object, or the
// four-element array form). A request that reads answers with an envelope that is JSON carrying its
// id back unchanged; a body that does not read answers with a parse error that is JSON too.
#include <boost/json/value.hpp>
#include <string>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "mcp/jsonrpc.hpp"
#include "text/utf8.hpp"

namespace mcp = corvantis::mcp;
namespace json = corvantis::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = corvantis::fuzz::as_text(data, size);
    // The transports answer invalid UTF-8 before the reader sees the body.
    if (!corvantis::text::is_valid(body)) return 0;
    const auto request = mcp::parse_jsonrpc_request(body);
    if (!request) {
        const auto answer = json::read_value(mcp::serialize_jsonrpc_response(mcp::parse_error(request.error())));
        CORVANTIS_FUZZ_CHECK(answer && answer->is_object(), body);
        const auto* error = answer->as_object().if_contains("error");
        CORVANTIS_FUZZ_CHECK(error && error->is_object() && error->as_object().at("code") == mcp::kParseError, body);
        return 0;
    }
    const boost::json::value result = request->params ? *request->params : boost::json::value(nullptr);
    for (const auto& response : {mcp::jsonrpc_success(request->id, result),
                                 mcp::jsonrpc_error(request->id, mcp::kInvalidParams, request->method)}) {
        const std::string written = mcp::serialize_jsonrpc_response(response);
        const auto answer = json::read_value(written);
        CORVANTIS_FUZZ_CHECK(answer && answer->is_object(), written);
        const auto& envelope = answer->as_object();
        CORVANTIS_FUZZ_CHECK(envelope.at("jsonrpc") == "2.0", written);
        const boost::json::value id = request->id ? *request->id : boost::json::value(nullptr);
        CORVANTIS_FUZZ_CHECK(envelope.contains("id") && envelope.at("id") == id, written);
        if (response.result) CORVANTIS_FUZZ_CHECK(envelope.at("result") == result, written);
    }
    return 0;
}
