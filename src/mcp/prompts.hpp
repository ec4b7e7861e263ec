// The four built-in prompts: short instruction texts that tell an agent which tools to call, in
// which order, for a recurring investigation of the fleet. Fixed data of the program.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvantis::mcp {

struct PromptArgument {
    std::string_view name;
    std::string_view description;
    std::optional<std::string_view> default_value;
    bool required = false;
};

struct PromptSpec {
    std::string_view name;
    std::string_view description;
    std::span<const PromptArgument> arguments;
    std::string_view template_text;  // placeholders are "{{" name "}}"
};

// The prompts in the order prompts/list gives them.
std::span<const PromptSpec> prompt_table();

// The prompts/list result: {"prompts":[{"arguments":[{"description","name","required"}...],
// "description","name"}...]}.
boost::json::value list_prompts();

// The prompts/get result {"description","messages":[{"content":{"text","type":"text"},
// "role":"user"}]}, or "Unknown prompt: <name>". `arguments` is the request's value as sent;
// only its string members named like a declared argument are used.
std::expected<boost::json::value, std::string> get_prompt(std::string_view name,
                                                          const boost::json::value* arguments);

// Replaces every "{{name}}" in `text` by `value`, left to right in one pass: the value is inserted
// as it is and never scanned again.
std::string substitute_placeholder(std::string_view text, std::string_view name, std::string_view value);

}  // namespace corvantis::mcp
