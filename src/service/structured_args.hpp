// Structured arguments: the members of a JSON object read by an operation's contract into plain
// texts, which the operation then validates exactly as it validates the texts of a query string.
// The tool calls of the MCP server read their arguments so, and a series request (the body of a
// POST to the series route, or the arguments of the series tool) is read so. Nothing here consults
// storage; every refusal is a message that reaches the client word for word.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/argument_fields.hpp"
#include "service/arguments.hpp"
#include "service/contracts.hpp"

namespace corvantis::service {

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

// What a JSON reader takes that a field's kind leaves open.
struct JsonReading {
    // A JSON number stands for its JSON text in an Integer argument; with this set, in every
    // optional argument too (the tool readers).
    bool numbers_for_optional_text = false;
    // The cap of the Limit checks (endpoints.max_query_limit); a contract without them needs none.
    std::uint64_t max_query_limit = 0;
};

// Reads the members of `arguments` (null: no members at all) by the contract, field by field in its
// order; other members are ignored, and a member holding null counts as absent. For each field: a
// Refused one given is refused with its message; then the JSON kind ("argument '<name>' must be a
// string", for a list "... must be a string or an array of strings", or the field's own
// kind_refusal); then presence ("missing required argument: <name>"); then the field's check, on
// the value given or, when none was, on its default. The first refusal is the message.
Parsed<ArgumentValues> read_json_arguments(const boost::json::object* arguments, ArgumentContract contract,
                                           const JsonReading& reading);

// The object read by contract::series into a request. The first refusal wins: "request body must
// be a JSON object", then those of read_json_arguments in the contract's order ("after must be
// TAG:RUN:SEQUENCE or TAG:SEQUENCE" for a cursor item without a ":").
Parsed<SeriesRequest> read_series_request(const boost::json::value& value);

}  // namespace corvantis::service
