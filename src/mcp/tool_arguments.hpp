// The readers that take a tool's arguments out of the tools/call "arguments" value and hand them on
// as the texts the query layer parses, so that a tool refuses exactly what the HTTP API refuses, with
// the same words. A member is present only when the arguments are a JSON object holding it with a
// value other than null; missing, null and arguments of any other JSON type are all "missing".
// Every refusal is a message for tool_error_result; none is a JSON-RPC error.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/arguments.hpp"

namespace corvantis::mcp {

using Arguments = std::optional<boost::json::value>;
using service::Parsed;

// The member's value, or null when it is missing (see above).
const boost::json::value* argument_member(const Arguments& arguments, std::string_view name);

// A string: its text. Missing: "missing required argument: <name>"; any other JSON type:
// "argument '<name>' must be a string".
Parsed<std::string> required_string_argument(const Arguments& arguments, std::string_view name);

// "tag", then "type", both required strings; the tag's refusal is reported first.
Parsed<std::pair<std::string, std::string>> tag_and_type_arguments(const Arguments& arguments);

// Missing: absent. A string: its text unchanged. A number: the text the JSON writer gives it (plain
// digits for an integer, a "." or an exponent otherwise), which the integer parsers then refuse.
// Anything else: "argument '<name>' must be a string".
Parsed<std::optional<std::string>> optional_string_argument(const Arguments& arguments, std::string_view name);

// "limit" read as optional_string_argument, then parse_limit: missing gives 1.
Parsed<std::uint64_t> limit_argument(const Arguments& arguments, std::uint64_t max_query_limit);

// "seq", required: missing gives "missing required argument: seq"; a string or a number goes to
// parse_seq as text; any other JSON type gives "seq must be a non-negative integer".
Parsed<std::uint64_t> seq_argument(const Arguments& arguments);

// "fields": missing gives absent; a string its text; an array of strings its items joined with
// ","; anything else "argument 'fields' must be a string or an array of strings".
Parsed<std::optional<std::string>> fields_argument(const Arguments& arguments);

}  // namespace corvantis::mcp
