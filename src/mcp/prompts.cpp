// The prompt table and its two operations.
#include "mcp/prompts.hpp"

#include <array>

namespace corvantis::mcp {

namespace {

// Both arguments are required and have no default, so a missing or non-string tag or type leaves
// its "{{tag}}" or "{{type}}" in the returned text.
constexpr std::array<PromptArgument, 2> kTroubleshootArguments = {{
    {"tag", "The tag to diagnose, e.g. ams01-fra02.", std::nullopt, true},
    {"type", "Record type: client or server.", std::nullopt, true},
}};

// Only field has a default. A request without a string field gets "lost", so "field={{field}}"
// becomes "field=lost".
constexpr std::array<PromptArgument, 3> kSharedFateArguments = {{
    {"tag", "The reference tag, e.g. ams01-fra02.", std::nullopt, true},
    {"type", "Record type: client or server.", std::nullopt, true},
    {"field", "Counter field to correlate (default lost).", "lost", false},
}};

// This template has no placeholders and its prompt declares no arguments, so get_prompt returns it
// unchanged whatever arguments are sent.
constexpr std::string_view kFleetTriage =
    "Survey the whole fleet in one pass.\n"
    "1. get_health(type=both) — read counts for the fleet picture, then the worst rows.\n"
    "2. get_buckets(type=both, field=<the standing-out field>) — pattern runs across the whole retention: "
    "health is right now, buckets are the pattern runs over the retention.\n"
    "3. get_overview with type=both as the raw-row fallback: the largest counter totals, the largest "
    "silence_secs, and every tag in the evicted list.\n"
    "4. Run get_episodes on the standing-out field for that type across the fleet.\n"
    "5. Run get_correlated on the worst tag to see which peers share its symptoms.\n"
    "Counter values are window deltas, not lifetime totals — never compare them directly against a "
    "record's cumulative counters.";

// Every "{{type}}" and "{{tag}}" here is replaced by get_prompt from the request's arguments.
constexpr std::string_view kTroubleshootTag =
    "Troubleshoot one tag end to end.\n"
    "1. get_health(type={{type}}, tag={{tag}}) for the verdicts.\n"
    "2. get_snapshot(tag={{tag}}, type={{type}}) for the current state.\n"
    "3. get_episodes(tag={{tag}}, type={{type}}, field=lost) for loss runs.\n"
    "4. get_episodes with kind=gauge on an RTT gauge, min_value set, for latency runs.\n"
    "5. get_correlated(tag={{tag}}, type={{type}}, field=lost) to find peers with the same symptoms.\n"
    "6. get_series on the matched tags to confirm the timeline.\n"
    "Counter values are window deltas, not lifetime totals — never compare episode sums directly against "
    "a record's cumulative counters.";

// This template also has no placeholders, so the text is fixed.
constexpr std::string_view kFindOutages =
    "Find tags that went silent or restarted.\n"
    "1. get_health(type=both) — the silent issue and counts.silent are the outage list.\n"
    "2. get_overview with type=both; read the rows by silence_secs and by the evicted list — the "
    "tombstone source.\n"
    "3. get_buckets with field=lost, then an error field — loss and error runs across the whole "
    "retention, beyond the health window.\n"
    "4. get_episodes with kind=session for restarts and final events.\n"
    "5. Where a peer still shows symptoms, run get_correlated to see what else failed at the same time.\n"
    "Counter values are window deltas, not lifetime totals — a silent or evicted tag's totals shrink with "
    "its window, so compare rows against each other, never against cumulative counters.";

// Step 3 writes field=rtt_p99_ns literally, so only the "{{field}}" in steps 1 and 2 follows the
// field argument.
constexpr std::string_view kSharedFate =
    "Prove that one tag's symptoms are shared fate.\n"
    "1. get_episodes(tag={{tag}}, type={{type}}, field={{field}}) on the reference tag.\n"
    "2. get_correlated(tag={{tag}}, type={{type}}, field={{field}}) for the matched tags ranked by "
    "overlap.\n"
    "3. For client tags, get_correlated(tag={{tag}}, type={{type}}, field=rtt_p99_ns, min_value=auto) "
    "for shared latency spikes — auto derives the threshold from the reference tag's own peak, no magic "
    "number.\n"
    "4. Read the matched set against the tag taxonomy: a shared LOCAL-REMOTE REMOTE points at that server "
    "or its uplink; a shared LOCAL prefix points at shared site equipment.\n"
    "5. Confirm with get_series on the matched tags.\n"
    "Counter values are window deltas, not lifetime totals — matches are timed by episode overlap, not by "
    "counter magnitude.";

// The array order is the order prompts/list reports. An empty argument span gives "arguments":[]
// in the list and nothing to substitute. get_prompt keeps the last entry with a matching name, so
// the names here are distinct.
const std::array<PromptSpec, 4> kPrompts = {{
    {"fleet_triage",
     "Survey the fleet: get_health verdicts, get_buckets pattern runs across the retention, overview "
     "standouts, episodes on the standing-out field, correlation on the worst tag.",
     {},
     kFleetTriage},
    {"troubleshoot_tag",
     "End-to-end diagnosis of one tag: get_health verdict, snapshot, loss and latency episodes, correlated "
     "peers, confirming series.",
     kTroubleshootArguments, kTroubleshootTag},
    {"find_outages",
     "Find outages: get_health silent verdicts and evicted tags, get_buckets loss and error runs across "
     "the retention, session restarts and finals, correlation on peers still showing symptoms.",
     {},
     kFindOutages},
    {"shared_fate",
     "Test whether one tag's symptoms hit its peers together — counter runs and, with min_value=auto, "
     "latency spikes — and read the matched set against the tag taxonomy.",
     kSharedFateArguments, kSharedFate},
}};

// The string member `name` of an arguments object, if there is one.
std::optional<std::string_view> string_argument(const boost::json::value* arguments, std::string_view name) {
    // Absent arguments, a non-object value and a member of another type all count as not supplied.
    // For example, {"tag":5} falls back to the default or leaves the placeholder.
    if (arguments == nullptr || !arguments->is_object()) return std::nullopt;
    const auto* member = arguments->as_object().if_contains(name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string_view(member->as_string());
}

}  // namespace

std::span<const PromptSpec> prompt_table() {
    return kPrompts;
}

// Members are inserted in alphabetical order. The default value is never listed, and required is
// only advertised here.
boost::json::value list_prompts() {
    boost::json::array prompts;
    for (const PromptSpec& prompt : kPrompts) {
        boost::json::array arguments;
        for (const PromptArgument& argument : prompt.arguments) {
            arguments.push_back(boost::json::object{{"description", argument.description},
                                                    {"name", argument.name},
                                                    {"required", argument.required}});
        }
        prompts.push_back(boost::json::object{
            {"arguments", std::move(arguments)}, {"description", prompt.description}, {"name", prompt.name}});
    }
    return boost::json::object{{"prompts", std::move(prompts)}};
}

// Worked example: text "a {{tag}} b {{tag}}" with value "x{{tag}}" gives "a x{{tag}} b x{{tag}}".
// The search resumes in the original text past each match, so the inserted value is never
// searched. An empty value deletes the placeholder.
std::string substitute_placeholder(std::string_view text, std::string_view name, std::string_view value) {
    const std::string placeholder = "{{" + std::string(name) + "}}";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // Each find starts at `from`, the position just past the previous match, which makes the pass
    // linear and non-overlapping.
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos;) {
        out.append(text.substr(from, at - from));
        out.append(value);
        from = at + placeholder.size();
    }
    out.append(text.substr(from));
    return out;
}

// The lookup is a linear scan over the four prompts. Arguments are applied in declared order, each
// as its own pass over the text produced so far. So a tag value containing "{{type}}" is replaced
// in the later type pass.
std::expected<boost::json::value, std::string> get_prompt(std::string_view name,
                                                          const boost::json::value* arguments) {
    const PromptSpec* prompt = nullptr;
    for (const PromptSpec& candidate : kPrompts) {
        if (candidate.name == name) prompt = &candidate;
    }
    if (prompt == nullptr) return std::unexpected("Unknown prompt: " + std::string(name));
    std::string text(prompt->template_text);
    for (const PromptArgument& argument : prompt->arguments) {
        std::optional<std::string_view> value = string_argument(arguments, argument.name);
        // The required flag is not enforced here. A missing required argument without a default
        // simply skips its pass.
        if (!value) value = argument.default_value;
        if (!value) continue;  // the placeholder stays
        text = substitute_placeholder(text, argument.name, *value);
    }
    // The single message always has role "user" and one text content block holding the substituted
    // template.
    boost::json::object message{{"content", boost::json::object{{"text", std::move(text)}, {"type", "text"}}},
                                {"role", "user"}};
    return boost::json::object{{"description", prompt->description},
                               {"messages", boost::json::array{std::move(message)}}};
}

}  // namespace corvantis::mcp
