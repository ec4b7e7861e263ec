// The prompt table, prompts/list and prompts/get with argument substitution.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/prompts.hpp"

namespace corvantis::mcp {
namespace {

// The text of the single message of a prompts/get result.
std::string rendered(std::string_view name, std::string_view arguments_json) {
    // An empty text means no arguments, which get_prompt receives as a null pointer.
    std::optional<boost::json::value> arguments;
    if (!arguments_json.empty()) arguments = *json::read_value(arguments_json);
    auto result = get_prompt(name, arguments ? &*arguments : nullptr);
    if (!result) return "error: " + result.error();
    // The text is taken from content.text of the first entry in messages.
    return std::string(result->at("messages").at(0).at("content").at("text").as_string());
}

// Returns the zero-based line at `index`. It skips past `index` line feeds, and the last line runs
// to the end of the text because the final find returns npos and substr stops at the end.
std::string line(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// There are four prompts, in a fixed order. shared_fate takes tag and type as required arguments
// and field as optional; find_outages takes none.
TEST(McpPrompts, ListGivesTheFourPromptsInOrderWithTheirArguments) {
    const std::string list = json::to_string(list_prompts());
    EXPECT_TRUE(list.starts_with(
        R"({"prompts":[{"arguments":[],"description":"Survey the fleet: get_health verdicts, get_buckets pattern runs)"))
        << list;
    // The list is parsed again as a value, so the order and the arguments can be checked member by
    // member.
    const auto value = list_prompts();
    const auto& prompts = value.at("prompts").as_array();
    ASSERT_EQ(prompts.size(), 4u);
    const char* names[] = {"fleet_triage", "troubleshoot_tag", "find_outages", "shared_fate"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(prompts[i].at("name").as_string(), names[i]);
    EXPECT_EQ(
        json::to_string(prompts[3].at("arguments")),
        R"([{"description":"The reference tag, e.g. ams01-fra02.","name":"tag","required":true},)"
        R"({"description":"Record type: client or server.","name":"type","required":true},)"
        R"({"description":"Counter field to correlate (default lost).","name":"field","required":false}])");
    EXPECT_TRUE(prompts[2].at("arguments").as_array().empty());
}

TEST(McpPrompts, GetSubstitutesArgumentsAndDefaults) {
    // Both placeholders are filled, and no {{ is left anywhere in the text.
    const std::string troubleshoot = rendered("troubleshoot_tag", R"({"tag":"edge-7","type":"client"})");
    EXPECT_EQ(line(troubleshoot, 1), "1. get_health(type=client, tag=edge-7) for the verdicts.");
    EXPECT_EQ(troubleshoot.find("{{"), std::string::npos);
    // The rendered text has no final line feed.
    EXPECT_EQ(troubleshoot.back(), '.');  // no line feed after the last line

    // Without a field argument, shared_fate fills in lost.
    const std::string shared = rendered("shared_fate", R"({"tag":"a","type":"client"})");
    EXPECT_EQ(line(shared, 1), "1. get_episodes(tag=a, type=client, field=lost) on the reference tag.");
    EXPECT_EQ(line(shared, 2),
              "2. get_correlated(tag=a, type=client, field=lost) for the matched tags ranked by overlap.");
    const std::string duplicated =
        rendered("shared_fate", R"({"tag":"a","type":"client","field":"duplicated"})");
    EXPECT_EQ(line(duplicated, 1),
              "1. get_episodes(tag=a, type=client, field=duplicated) on the reference tag.");
    EXPECT_NE(line(duplicated, 3).find("field=rtt_p99_ns, min_value=auto"), std::string::npos);

    // Missing or non-string values leave the placeholders; extra or unknown arguments change nothing.
    EXPECT_EQ(line(rendered("troubleshoot_tag", ""), 2),
              "2. get_snapshot(tag={{tag}}, type={{type}}) for the current state.");
    // A non-string value is not substituted, while the string type argument still is.
    EXPECT_EQ(line(rendered("troubleshoot_tag", R"({"tag":5,"type":"server"})"), 2),
              "2. get_snapshot(tag={{tag}}, type=server) for the current state.");
    // An array in place of the arguments object, or an argument the prompt does not take, gives
    // the same text as no arguments.
    EXPECT_EQ(rendered("troubleshoot_tag", "[1]"), rendered("troubleshoot_tag", ""));
    EXPECT_EQ(rendered("fleet_triage", R"({"tag":"x"})"), rendered("fleet_triage", ""));

    // One pass per argument: a value is never expanded again by its own placeholder, but a later
    // argument rewrites what an earlier one inserted.
    EXPECT_EQ(line(rendered("troubleshoot_tag", R"({"tag":"{{tag}}{{type}}","type":"server"})"), 2),
              "2. get_snapshot(tag={{tag}}server, type=server) for the current state.");
    // One pass per argument: tag first turns tag={{tag}} into tag={{tag}}{{type}}, and the type
    // pass then replaces both {{type}}, giving tag={{tag}}server. The scan resumes after the
    // inserted text, so "<{{a}}>" is not expanded again, and the lone trailing brace is left as it
    // was.
    EXPECT_EQ(substitute_placeholder("{{a}} {{a}}}", "a", "<{{a}}>"), "<{{a}}> <{{a}}>}");
}

TEST(McpPrompts, UnknownNamesAreRefused) {
    // Names match exactly: a case change, a trailing space or an empty name each fail, and the
    // message repeats the name as given.
    for (std::string_view name : {"Fleet_Triage", "fleet_triage ", ""}) {
        auto result = get_prompt(name, nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Unknown prompt: " + std::string(name));
    }
}

}  // namespace
}  // namespace corvantis::mcp
