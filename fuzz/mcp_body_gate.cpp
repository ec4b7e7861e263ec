// The MCP server's body gate and Accept test. A body of at most 1,024 bytes always passes; a larger
// one passes only as a JSON object (a get_series call), so whatever passes large is JSON. The
// input's first line is tried as an Accept header against both media types the server offers, in
// any letter case.
#include <string>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "mcp/gates.hpp"

namespace mcp = corvantis::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = corvantis::fuzz::as_text(data, size);
    const bool allowed = mcp::body_size_allowed(body);
    if (size <= mcp::kSmallBodyLimit) CORVANTIS_FUZZ_CHECK(allowed, body);
    if (allowed && size > mcp::kSmallBodyLimit) {
        const auto value = corvantis::json::read_value(body);
        CORVANTIS_FUZZ_CHECK(value && value->is_object(), body);
    }

    const std::string_view accept = body.substr(0, body.find('\n'));
    // Media types compare without letter case, so upper-casing the header changes nothing.
    std::string upper(accept);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const std::string_view type : {"application/json", "text/event-stream"}) {
        CORVANTIS_FUZZ_CHECK(mcp::accept_lists_media_type(accept, type) == mcp::accept_lists_media_type(upper, type),
                             body);
    }
    return 0;
}
