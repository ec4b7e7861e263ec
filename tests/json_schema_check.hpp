// A small JSON Schema checker for the words the tool catalogue uses: type (a name or a union),
// properties, required, items, enum, oneOf, additionalProperties, minimum, maximum, maxItems and
// pattern. It answers the first violation as a JSON-pointer-like path and a reason, or nothing when
// the value conforms. Words it does not know make the check fail, so a schema cannot quietly use
// more than the checker understands.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <regex>
#include <string>

namespace corvantis::testing {

// Maps one JSON Schema type name to a check on the value's kind. "integer" accepts only values
// stored as int64 or uint64, so 3.0 read as a double fails it, while "number" accepts all three
// stored kinds. A name not listed here matches nothing.
inline bool json_schema_type_matches(std::string_view type, const boost::json::value& v) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "boolean") return v.is_bool();
    if (type == "null") return v.is_null();
    if (type == "integer") return v.is_int64() || v.is_uint64();
    if (type == "number") return v.is_number();
    return false;
}

// Checks in a fixed order: words, type, enum, oneOf, bounds, pattern, object members, then array
// items. It returns at the first failure, so a value with several violations reports only the
// earliest. Each message is the path, a colon and the reason. The root path is empty, so a root
// failure reads ": wrong type ..." and a nested one "/tags/0: wrong type 1".
inline std::optional<std::string> json_schema_violation(const boost::json::value& schema,
                                                        const boost::json::value& v,
                                                        const std::string& path = "") {
    const auto fail = [&](const std::string& why) { return std::optional<std::string>(path + ": " + why); };
    if (!schema.is_object()) return fail("schema is not an object");
    const auto& s = schema.as_object();
    // Every schema word must be on this list. "default" and "description" are accepted but never
    // checked against the value.
    for (const auto& member : s) {
        static const std::string_view known[] = {"type",    "properties", "required",  "items",
                                                 "enum",    "oneOf",      "default",   "description",
                                                 "minimum", "maximum",    "maxItems",  "pattern",
                                                 "additionalProperties"};
        if (std::find(std::begin(known), std::end(known), member.key()) == std::end(known))
            return fail("unknown schema word " + std::string(member.key()));
    }
    if (const auto* type = s.if_contains("type")) {
        bool matched = false;
        if (type->is_string()) {
            matched = json_schema_type_matches(type->as_string(), v);
        } else {
            // A union passes when any listed name matches, so an empty list matches nothing and
            // the check fails.
            for (const auto& t : type->as_array()) matched = matched || json_schema_type_matches(t.as_string(), v);
        }
        // Only the first 80 characters of the serialized value go into the message.
        if (!matched) return fail("wrong type " + boost::json::serialize(v).substr(0, 80));
    }
    if (const auto* values = s.if_contains("enum")) {
        bool found = false;
        // The value passes when it equals any listed entry, so an empty enum rejects every value.
        for (const auto& allowed : values->as_array()) found = found || allowed == v;
        if (!found) return fail("not in enum: " + boost::json::serialize(v));
    }
    if (const auto* one_of = s.if_contains("oneOf")) {
        int matches = 0;
        // Alternatives are checked with the same path and their messages are dropped; only the
        // count of conforming ones matters. For value 5 against {type:integer} and {type:number},
        // both conform, matches is 2 and the check fails.
        for (const auto& alternative : one_of->as_array()) matches += !json_schema_violation(alternative, v, path);
        if (matches != 1) return fail("oneOf matched " + std::to_string(matches) + " alternatives");
    }
    // Bounds apply only to values stored as integers, compared as long double. A value stored as a
    // double skips minimum and maximum.
    if (v.is_number() && !v.is_double()) {
        const auto n = v.is_int64() ? static_cast<long double>(v.as_int64()) : static_cast<long double>(v.as_uint64());
        if (const auto* min = s.if_contains("minimum"); min && n < min->to_number<long double>())
            return fail("below minimum");
        if (const auto* max = s.if_contains("maximum"); max && n > max->to_number<long double>())
            return fail("above maximum");
    }
    if (const auto* pattern = s.if_contains("pattern"); pattern && v.is_string()) {
        // regex_search lets an unanchored pattern match anywhere in the string. Values that are
        // not strings skip the pattern.
        if (!std::regex_search(std::string(v.as_string()), std::regex(std::string(pattern->as_string()))))
            return fail("does not match pattern");
    }
    if (v.is_object()) {
        const auto& o = v.as_object();
        // All required names are checked before any member is descended into, so a missing member
        // is reported ahead of a bad one.
        if (const auto* required = s.if_contains("required")) {
            for (const auto& name : required->as_array())
                if (!o.contains(name.as_string())) return fail("missing required " + std::string(name.as_string()));
        }
        const auto* properties = s.if_contains("properties");
        for (const auto& member : o) {
            // Without a properties word, every member counts as additional.
            const auto* sub = properties ? properties->as_object().if_contains(member.key()) : nullptr;
            if (sub != nullptr) {
                if (auto bad = json_schema_violation(*sub, member.value(), path + "/" + std::string(member.key())))
                    return bad;
            } else if (const auto* extra = s.if_contains("additionalProperties"); extra && *extra == false) {
                return fail("additional property " + std::string(member.key()));
            }
        }
    }
    if (v.is_array()) {
        const auto& a = v.as_array();
        // maxItems is checked before the items, so an overlong array reports its length rather
        // than a bad element.
        if (const auto* max = s.if_contains("maxItems"); max && a.size() > max->to_number<std::uint64_t>())
            return fail("too many items");
        if (const auto* items = s.if_contains("items")) {
            // Every element is checked against the single items schema, with its index added to
            // the path.
            for (std::size_t i = 0; i < a.size(); ++i)
                if (auto bad = json_schema_violation(*items, a[i], path + "/" + std::to_string(i))) return bad;
        }
    }
    return std::nullopt;
}

}  // namespace corvantis::testing
