// Percent-decoding of URL text: the query-string pairs of the HTTP routes and the session id in the
// path of an MCP message.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::text {

// What a "+" stands for: itself in a URL path segment, a space in a form component
// (application/x-www-form-urlencoded).
enum class PlusSign { Literal, Space };

// `text` with every "%XX" (two hex digits, either case) turned into its byte and every "+" read as
// `plus` says; a "%" not followed by two hex digits stays as it is. Nothing is checked beyond that:
// the bytes may be invalid UTF-8, and the caller decides what to do with them.
std::string percent_decode(std::string_view text, PlusSign plus);

}  // namespace corvantis::text
