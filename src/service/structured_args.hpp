// Structured arguments of the series operation: the JSON object of a POST body (or of an MCP tool
// call) read into plain texts and text lists, which the operation then validates exactly as it
// validates the texts of a query string. Nothing here consults configuration or storage; every
// refusal is a message that reaches the client word for word.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/arguments.hpp"

namespace corvantis::service {

// One follow cursor as received: the tag, and the rest after the first ":" ("RUN:SEQUENCE" or
// "SEQUENCE", further colons included).
struct SeriesCursorText {
    std::string tag;
    std::string cursor;
    friend bool operator==(const SeriesCursorText&, const SeriesCursorText&) = default;
};

// The arguments of one series call, as texts. Items stay exactly as received: untrimmed, empty
// items and repeats included; the operation validates them.
struct SeriesRequest {
    std::string type;
    std::vector<std::string> tags;
    std::vector<SeriesCursorText> cursors;
    std::vector<std::string> fields;
    std::optional<std::string> samples;
    std::optional<std::string> limit;
    std::optional<std::string> tag_contains;
    std::optional<std::string> time;
};

// Absent or null: no text. A string: its text. Anything else: "argument '<name>' must be a string".
Parsed<std::optional<std::string>> string_argument(const boost::json::value* member, std::string_view name);
// As string_argument, and an array of strings gives them joined with ","; anything else:
// "argument '<name>' must be a string or an array of strings".
Parsed<std::optional<std::string>> string_list_argument(const boost::json::value* member,
                                                        std::string_view name);
// As string_argument, and a number gives the text the JSON writer prints for it (integers as
// plain digits, other numbers with a "." or an exponent, which the integer parsers then refuse).
Parsed<std::optional<std::string>> string_or_number_argument(const boost::json::value* member,
                                                             std::string_view name);

// The items between commas, in order, untrimmed; empty items stay ("" gives one empty item).
std::vector<std::string> split_commas(std::string_view text);

// "TAG:REST" split at its first ":"; nothing when the item holds no ":".
std::optional<SeriesCursorText> split_cursor_item(std::string_view item);

// The object's ten series keys read into a request; other keys are ignored. The first refusal
// wins: "request body must be a JSON object", "missing required argument: type",
// "series does not accept from or to", the kind messages above, "after must be TAG:RUN:SEQUENCE or
// TAG:SEQUENCE", "missing required argument: fields".
Parsed<SeriesRequest> read_series_request(const boost::json::value& value);

}  // namespace corvantis::service
