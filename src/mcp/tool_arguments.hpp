// The readers that take a tool's arguments out of the tools/call "arguments" value and hand them on
// as the texts the query layer parses, so that a tool refuses exactly what the HTTP API refuses, with
// the same words. A member is present only when the arguments are a JSON object holding it with a
// value other than null; missing, null and arguments of any other JSON type are all "missing".
// Every refusal is a message for tool_error_result; none is a JSON-RPC error.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/argument_fields.hpp"
#include "service/arguments.hpp"

namespace corvantis::mcp {

using Arguments = std::optional<boost::json::value>;
using service::Parsed;

// The member's value, or null when it is missing (see above).
const boost::json::value* argument_member(const Arguments& arguments, std::string_view name);

// The arguments read by the operation's contract, in its order (service::read_json_arguments): a
// required argument must be a string ("missing required argument: <name>", "argument '<name>' must
// be a string"); any other takes a string or a number, which stands for its JSON text; a list takes
// a string or an array of strings. Limits are held against `max_query_limit` as they are read.
Parsed<service::ArgumentValues> read_tool_arguments(const Arguments& arguments,
                                                    service::ArgumentContract contract,
                                                    std::uint64_t max_query_limit);

}  // namespace corvantis::mcp
