// Tool argument readers over the query layer's contract reader.
#include "mcp/tool_arguments.hpp"

#include <boost/json/object.hpp>

#include "service/structured_args.hpp"

namespace corvantis::mcp {

// Null is returned for absent arguments, non-object arguments, a missing member or a member whose
// value is JSON null, so `"limit": null` reads like no limit. The pointer points into `arguments`
// and is valid only while they live unchanged.
const boost::json::value* argument_member(const Arguments& arguments, std::string_view name) {
    if (!arguments || !arguments->is_object()) return nullptr;
    const auto* member = arguments->as_object().if_contains(name);
    if (member == nullptr || member->is_null()) return nullptr;
    return member;
}

Parsed<service::ArgumentValues> read_tool_arguments(const Arguments& arguments,
                                                    service::ArgumentContract contract,
                                                    std::uint64_t max_query_limit) {
    // Arguments that are not an object become a null object pointer, so the reader treats them
    // exactly like absent arguments.
    const boost::json::object* object = arguments ? arguments->if_object() : nullptr;
    return service::read_json_arguments(
        object, contract, {.numbers_for_optional_text = true, .max_query_limit = max_query_limit});
}

}  // namespace corvantis::mcp
