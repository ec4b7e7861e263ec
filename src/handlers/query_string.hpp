// Query-string records of the GET routes. The decoder follows application/x-www-form-urlencoded
// (split on "&", skip empty segments, split at the first "=", "+" is a space, "%XX" is a byte and
// any other "%" stays, invalid UTF-8 becomes U+FFFD). The record reader only decides which keys are
// known, that the required ones are present and that none is repeated; it never judges a value.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "service/argument_fields.hpp"

namespace corvantis::handlers {

// The decoded (key, value) pairs in order of appearance, repeated and unknown keys included.
std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query);

// The operation's arguments read from a query string by its contract (service/contracts.hpp):
// every key that names a field of the contract sets it, keys that name none are dropped, and a
// TagList or Cursors field may repeat (each value adds to it). The refusals, in this order:
// "duplicate field `k`" for the first other field given twice (later pairs are not looked at),
// then "missing field `f`" for the first Required field of the contract not given. No value is
// judged.
std::expected<service::ArgumentValues, std::string> read_query_arguments(std::string_view query,
                                                                         service::ArgumentContract contract);

// The route's answer to a refused query string: 400, plain text,
// "Failed to deserialize query string: <message>".
http::Response query_refusal_response(std::string_view message);

}  // namespace corvantis::handlers
