// Tool argument readers over the query layer's structured-argument readers.
#include "mcp/tool_arguments.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "service/structured_args.hpp"

namespace corvantis::mcp {

const boost::json::value* argument_member(const Arguments& arguments, std::string_view name) {
    if (!arguments || !arguments->is_object()) return nullptr;
    const auto* member = arguments->as_object().if_contains(name);
    if (member == nullptr || member->is_null()) return nullptr;
    return member;
}

Parsed<std::string> required_string_argument(const Arguments& arguments, std::string_view name) {
    auto text = service::string_argument(argument_member(arguments, name), name);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::unexpected(fmt::format("missing required argument: {}", name));
    return std::move(**text);
}

Parsed<std::pair<std::string, std::string>> tag_and_type_arguments(const Arguments& arguments) {
    auto tag = required_string_argument(arguments, "tag");
    auto type = required_string_argument(arguments, "type");
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (!type) return std::unexpected(std::move(type.error()));
    return std::pair{std::move(*tag), std::move(*type)};
}

Parsed<std::optional<std::string>> optional_string_argument(const Arguments& arguments, std::string_view name) {
    return service::string_or_number_argument(argument_member(arguments, name), name);
}

Parsed<std::uint64_t> limit_argument(const Arguments& arguments, std::uint64_t max_query_limit) {
    auto text = optional_string_argument(arguments, "limit");
    if (!text) return std::unexpected(std::move(text.error()));
    return service::parse_limit(*text, max_query_limit);
}

Parsed<std::uint64_t> seq_argument(const Arguments& arguments) {
    const boost::json::value* member = argument_member(arguments, "seq");
    if (member == nullptr) return std::unexpected(std::string("missing required argument: seq"));
    auto text = service::string_or_number_argument(member, "seq");
    if (!text) return std::unexpected(std::string("seq must be a non-negative integer"));
    return service::parse_seq(**text);
}

Parsed<std::optional<std::string>> fields_argument(const Arguments& arguments) {
    return service::string_list_argument(argument_member(arguments, "fields"), "fields");
}

}  // namespace corvantis::mcp
