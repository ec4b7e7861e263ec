// The tool catalogue (tools/list byte for byte) and the seventeen tools over real and stand-in
// dispatchers: argument refusals, the two configuration gates, busy and storage failures, and
// answers whose structuredContent conforms to the tool's own output schema.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json_schema_check.hpp"
#include "mcp/tool_bodies.hpp"
#include "mcp/tools.hpp"
#include "mcp_tools_golden.hpp"
#include "runtime_test_support.hpp"
#include "service/contracts.hpp"
#include "service/semantics.hpp"
#include "service_test_support.hpp"

namespace corvantis::mcp {
namespace {

namespace asio = boost::asio;
using namespace service::testing;
using runtime::testing::run_async;
using service::SharedAppState;

// ---- the catalogue --------------------------------------------------------------------------------

// The pretty text without the white space between tokens (strings are kept as they are).
std::string minified(std::string_view pretty) {
    // Walks the text once, copying every character inside a string literal and dropping only
    // spaces and newlines outside one. Tabs and carriage returns are kept, so the goldens must
    // indent with spaces alone. in_string flips on an opening quote and back off on the closing
    // one.
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (in_string) {
            out += c;
            // A backslash copies the character after it as well, so an escaped quote such as \" is
            // kept and does not end the string.
            if (c == '\\') {
                out += pretty[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// The next search starts just past the inserted text, so a replacement that itself contains from
// is not rescanned and cannot loop forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Builds the expected tools/list result from the minified catalogue golden by splicing in the
// three minified schema goldens. The numeric limits are replaced last, so any {{MAX_POINTS}} or
// {{MAX_TAGS}} inside a spliced schema is replaced too. For example, points 100 and tags 50 turn
// every {{MAX_POINTS}} into 100 and every {{MAX_TAGS}} into 50.
std::string golden_tools_list(std::uint64_t max_points, std::uint64_t max_tags) {
    std::string text = minified(testing::kToolsListGolden);
    replace_all(text, "{{RECORDS}}", minified(testing::kRecordsSchemaGolden));
    replace_all(text, "{{STATUS}}", minified(testing::kStatusSchemaGolden));
    replace_all(text, "{{EPISODE}}", minified(testing::kEpisodeSchemaGolden));
    replace_all(text, "{{MAX_POINTS}}", std::to_string(max_points));
    replace_all(text, "{{MAX_TAGS}}", std::to_string(max_tags));
    return text;
}

TEST(McpToolCatalogue, ListAnswersTheWholeCatalogueByteForByte) {
    // Two different limit pairs show that the numbers in the answer come from the arguments and
    // are not fixed in the catalogue.
    for (const auto& [points, tags] : {std::pair<std::uint64_t, std::uint64_t>{360, 4096}, {100, 50}}) {
        // The id 7 must be echoed as the last envelope member, after jsonrpc and result in that
        // fixed order.
        const std::string answer = serialize_jsonrpc_response(list_tools(boost::json::value(7), points, tags));
        EXPECT_EQ(answer, R"({"jsonrpc":"2.0","result":)" + golden_tools_list(points, tags) + R"(,"id":7})")
            << points << " " << tags;
    }
    // Without an id the answer carries null; two answers are the same bytes.
    const std::string first = serialize_jsonrpc_response(list_tools(std::nullopt, 360, 4096));
    EXPECT_TRUE(first.ends_with(R"(,"id":null})"));
    EXPECT_EQ(first, serialize_jsonrpc_response(list_tools(std::nullopt, 360, 4096)));
}

// Every object's keys strictly ascending by byte; the path of the first that is not.
std::optional<std::string> unsorted_object(const boost::json::value& v, const std::string& path) {
    // Depth-first over objects and arrays, building a path such as
    // /tools/3/inputSchema/properties/limit. It returns the path of the first key that is not
    // greater than the one before it, in document order. string_view's < compares by char_traits,
    // which orders bytes as unsigned values.
    if (v.is_object()) {
        std::string_view previous;
        bool first = true;
        for (const auto& member : v.as_object()) {
            // The comparison is strict, so a repeated key is reported as well as one out of order.
            if (!first && !(previous < member.key())) return path + "/" + std::string(member.key());
            previous = member.key();
            first = false;
            // A member's value is searched before its later siblings, so a nested fault is found
            // before one further along in the same object.
            if (auto bad = unsorted_object(member.value(), path + "/" + std::string(member.key()))) return bad;
        }
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.as_array().size(); ++i)
            if (auto bad = unsorted_object(v.as_array()[i], path + "/" + std::to_string(i))) return bad;
    }
    return std::nullopt;
}

TEST(McpToolCatalogue, EveryObjectHasItsKeysInByteOrder) {
    const std::string answer = serialize_jsonrpc_response(list_tools(std::nullopt, 360, 4096));
    const auto parsed = *json::read_value(answer);
    // Only result is checked, because the envelope's jsonrpc, result and id order is not
    // alphabetical.
    const auto& result = parsed.at("result");  // the envelope alone keeps its fixed member order
    EXPECT_EQ(unsorted_object(result, ""), std::nullopt);
    const auto& tools = result.at("tools").as_array();
    // The count pins the catalogue at seventeen entries, so adding or dropping a tool fails here
    // before any index below could point at the wrong entry.
    ASSERT_EQ(tools.size(), 17u);
    // And the arrays keep their own order.
    const auto& sequence = tools[5].at("inputSchema");
    // The sixth tool's required list is tag, type, seq, which is not alphabetical, proving that
    // sorting touched only object keys.
    EXPECT_EQ(json::to_string(sequence.at("required")), R"(["tag","type","seq"])");
    // Pins the member count of the last entry, so a key added to or dropped from it shows up here.
    EXPECT_EQ(tools[16].as_object().size(), 3u);
}

// What a schema property must say for one contract field; the first disagreement, or nothing.
std::optional<std::string> property_disagreement(const boost::json::object& property,
                                                 const service::ArgumentField& field) {
    using service::ArgumentKind;
    // Builds a JSON array of the contract's words in the contract's order, so the enum comparisons
    // below are order-sensitive.
    const auto words = [](std::span<const std::string_view> choices) {
        boost::json::array array;
        for (const auto word : choices) array.emplace_back(word);
        return boost::json::value(std::move(array));
    };
    // Both lookups return nullptr when the member is absent, and each case below treats absence as
    // a disagreement.
    const auto* type = property.if_contains("type");
    const auto* one_of = property.if_contains("oneOf");
    switch (field.kind) {
        // A text field needs "type":"string". It must have no enum when the contract has no
        // choices, and an enum exactly equal to the choices when it does.
        case ArgumentKind::Text:
            if (type == nullptr || *type != "string") return "not a string";
            if (field.choices.empty() ? property.contains("enum")
                                      : property.if_contains("enum") == nullptr ||
                                            property.at("enum") != words(field.choices)) {
                return "enum differs";
            }
            break;
        case ArgumentKind::Integer:
            // A plain integer field needs "type":"integer". One with words needs a oneOf whose
            // first alternative is an integer and whose second alternative's enum lists exactly
            // those words.
            if (field.choices.empty()) {
                if (type == nullptr || *type != "integer") return "not an integer";
            } else if (one_of == nullptr || one_of->at(0).at("type") != "integer" ||
                       one_of->at(1).at("enum") != words(field.choices)) {
                return "not an integer or one of its words";
            }
            break;
        case ArgumentKind::TextList:
        case ArgumentKind::TagList:
        case ArgumentKind::Cursors:
            // All three list kinds must show exactly the type array ["string","array"] in that
            // order, compared through its serialized text.
            if (type == nullptr || json::to_string(*type) != R"(["string","array"])") return "not a list";
            break;
        case ArgumentKind::Refused:
            // The caller checks every field whose name matches a property, so this catches a
            // schema that exposes a refused argument.
            return "a refused argument is no property";
    }
    const auto* shown = property.if_contains("default");
    // With no fallback the property must show no default. With one, the default must match it in
    // both JSON type and value.
    if (!field.fallback.given()) {
        return shown ? std::optional<std::string>("a default it does not have") : std::nullopt;
    }
    // A numeric fallback is expected as a JSON number, otherwise as the fallback's word as a JSON
    // string.
    const boost::json::value expected = field.fallback.number ? boost::json::value(*field.fallback.number)
                                                              : boost::json::value(field.fallback.word);
    if (shown == nullptr || *shown != expected) return "default differs";
    return std::nullopt;
}

// A tool and the operation it calls can no longer disagree: its input schema has the properties of
// the contract's arguments (refused ones aside), requires the ones the tool reader requires, and
// shows each argument's kind, words and default.
TEST(McpToolCatalogue, InputSchemasShowTheirOperationsContracts) {
    // Every tool is checked with the limits 360 and 4096, which are the same values the
    // byte-for-byte test uses.
    for (const ToolSpec& tool : tool_catalogue()) {
        SCOPED_TRACE(std::string(tool.name));
        const auto input = tool_definition(tool, ToolLimits{360, 4096}).at("inputSchema").as_object();
        // Only these two tools may have no contract arguments. Their input schemas are not
        // compared further.
        if (tool.arguments.empty()) {
            EXPECT_TRUE(tool.name == "collect" || tool.name == "get_semantics");
            continue;
        }
        std::set<std::string> names;
        std::set<std::string> required;
        for (const auto& field : tool.arguments) {
            // Refused fields are neither properties nor required, which is why
            // property_disagreement rejects any property that matches one.
            if (field.kind == service::ArgumentKind::Refused) continue;
            names.emplace(field.name);
            // Every presence other than Optional counts as required.
            if (field.presence != service::Presence::Optional) required.emplace(field.name);
        }
        std::set<std::string> properties;
        for (const auto& [name, property] : input.at("properties").as_object()) {
            properties.emplace(name);
            // Each property is checked against the contract field of the same name. A property
            // with no matching field is caught by the set comparison below.
            for (const auto& field : tool.arguments) {
                if (field.name != name) continue;
                EXPECT_EQ(property_disagreement(property.as_object(), field), std::nullopt) << name;
            }
        }
        // Equal sets mean no property is missing from the schema and no extra property appears in
        // it.
        EXPECT_EQ(properties, names);
        std::set<std::string> schema_required;
        // The required array is compared as a set, so its order is not checked here.
        for (const auto& name : input.at("required").as_array()) schema_required.emplace(name.as_string());
        EXPECT_EQ(schema_required, required);
    }
}

// ---- calling the tools ------------------------------------------------------------------------------

// One tools/call answer, read back: {"content":[...],"isError":...[,"structuredContent":...]}.
asio::awaitable<boost::json::object> call(SharedAppState state, std::string name, std::string arguments,
                                          bool allow_collect = true) {
    // Empty arguments text omits the arguments member altogether. Any other text must be valid
    // JSON, because read_value is dereferenced, but it need not be an object, which lets the
    // refusal cases send strings and arrays.
    boost::json::object params{{"name", name}};
    if (!arguments.empty()) params["arguments"] = *json::read_value(arguments);
    // The request id is always 1. allow_collect is passed straight through, so the collect gate is
    // chosen per call rather than taken from the state.
    auto answer = co_await call_tool(std::move(state), boost::json::value(1), boost::json::value(std::move(params)),
                                     allow_collect);
    // The answer is serialized and read back, so the checks see the bytes a client would receive
    // rather than the in-memory object.
    const std::string text = serialize_jsonrpc_response(answer);
    auto parsed = json::read_value(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    // A tool failure still arrives under result, with isError set, not as a JSON-RPC error member.
    co_return parsed->at("result").as_object();
}

// The tool's one text item.
std::string text_of(const boost::json::object& result) {
    // Reads the text of the first content item. It throws if content is empty or its first item
    // has no text.
    return std::string(result.at("content").at(0).at("text").as_string());
}

asio::awaitable<std::string> error_of(SharedAppState state, std::string name, std::string arguments,
                                      bool allow_collect = true) {
    auto result = co_await call(std::move(state), name, arguments, allow_collect);
    // Anything but a bare error, meaning isError true and no structuredContent, comes back
    // prefixed with "not an error: ". The caller's equality check then fails and shows the answer.
    if (result.at("isError") != true || result.contains("structuredContent")) co_return "not an error: " + text_of(result);
    co_return text_of(result);
}

// Formats one client stats record at the given second, with the doubled braces escaping fmt. For
// example, second 6, lost 3 and rtt 6000 give timestamp 00:00:06Z, uptime_ms 7000, sent 60,
// received 57, and rtt_avg_ns and rtt_max_ns both 6000. The value of lost must not exceed
// second*10, because received is an unsigned subtraction. The two-digit seconds field keeps the
// timestamp valid only up to second 59.
std::string client_record(std::string_view tag, std::uint64_t second, std::uint64_t lost, std::uint64_t rtt) {
    return fmt::format(
        R"({{"tag":"{}","timestamp":"2024-01-01T00:00:{:02}Z","event":"stats","uptime_ms":{},"sent":{},)"
        R"("received":{},"rtt_avg_ns":{},"rtt_min_ns":1,"rtt_max_ns":{},"lost":{},"reordered":0,"duplicated":0,)"
        R"("too_low":0,"too_high":0,"send_error":0,"recv_error":0,"icmp_port_unreachable":0,)"
        R"("icmp_host_unreachable":0,"icmp_network_unreachable":0}})",
        tag, second, (second + 1) * 1000, second * 10, second * 10 - lost, rtt, rtt, lost);
}

// Formats one server stats record in which received and sent packets are both second*5 and
// decode_error equals second. For example, second 3 gives uptime_ms 4000, 15 packets each way and
// decode_error 3.
std::string server_record(std::string_view tag, std::uint64_t second) {
    return fmt::format(
        R"({{"tag":"{}","timestamp":"2024-01-01T00:00:{:02}Z","event":"stats","uptime_ms":{},"packets_received":{},)"
        R"("packets_sent":{},"invalid_key":0,"decode_error":{},"recv_error":0,"send_error":0}})",
        tag, second, (second + 1) * 1000, second * 5, second * 5, second);
}

TEST(McpTools, ArgumentRefusalsCarryTheReadersAndParsersMessages) {
    struct Case {
        std::string tool;
        std::string arguments;  // JSON text, empty for no arguments member
        std::string error;
    };
    // The valid client counter fields exactly as get_changes lists them when it refuses a gauge
    // such as rtt_avg_ns.
    const std::string client_counters =
        "sent, received, lost, reordered, duplicated, too_low, too_high, send_error, recv_error, "
        "icmp_port_unreachable, icmp_host_unreachable, icmp_network_unreachable";
    const std::vector<Case> cases = {
        // readers: missing, null, wrong JSON type; tag before type; arguments that are no object
        {"get_latest", "", "missing required argument: tag"},
        {"get_latest", R"("tag")", "missing required argument: tag"},
        {"get_latest", R"([1])", "missing required argument: tag"},
        {"get_latest", R"({"tag":null})", "missing required argument: tag"},
        {"get_latest", R"({"tag":"a"})", "missing required argument: type"},
        {"get_latest", R"({"tag":42,"type":"client"})", "argument 'tag' must be a string"},
        {"get_latest", R"({"tag":"a","type":["client"]})", "argument 'type' must be a string"},
        // numbers become their JSON text before the parsers judge them
        {"get_latest", R"({"tag":"a","type":"client","limit":5.0})", "limit must be a positive integer"},
        {"get_latest", R"({"tag":"a","type":"client","limit":-1})", "limit must be a positive integer"},
        {"get_latest", R"({"tag":"a","type":"client","limit":0})", "limit must be a positive integer"},
        {"get_latest", R"({"tag":"a","type":"client","limit":true})", "argument 'limit' must be a string"},
        {"get_latest", R"({"tag":"a","type":"client","limit":1000001})",
         "limit 1000001 exceeds maximum 1000000 (configure endpoints.max_query_limit to raise)"},
        {"get_latest", R"({"tag":"a","type":"both","limit":"x"})", "limit must be a positive integer"},
        {"get_oldest", R"({"tag":"a","type":"both"})", "invalid type 'both': must be 'client' or 'server'"},
        {"get_oldest", R"({"tag":"a","type":"client","limit":3.5})", "limit must be a positive integer"},
        {"dump_tag", R"({"tag":"a","type":"client","limit":0})", "limit must be a positive integer"},
        {"dump_tag", R"({"type":"client"})", "missing required argument: tag"},
        {"get_sequence", R"({"tag":"a","type":"client"})", "missing required argument: seq"},
        {"get_sequence", R"({"tag":"a","type":"client","seq":null})", "missing required argument: seq"},
        {"get_sequence", R"({"tag":"a","type":"client","seq":-1})", "seq must be a non-negative integer"},
        {"get_sequence", R"({"tag":"a","type":"client","seq":[1]})", "seq must be a non-negative integer"},
        {"get_sequence", R"({"tag":"a","type":"client","seq":1,"direction":"Backward"})",
         "invalid direction 'Backward': must be 'forward' or 'backward'"},
        {"get_sequence", R"({"tag":"a","type":"client","seq":1,"direction":false})",
         "argument 'direction' must be a string"},
        // the record reads check each number as they read it, before the next argument's kind
        {"get_sequence", R"({"tag":"a","type":"client","seq":-1,"limit":true})",
         "seq must be a non-negative integer"},
        {"get_sequence", R"({"tag":"a","type":"client","seq":1,"limit":1000001,"direction":false})",
         "limit 1000001 exceeds maximum 1000000 (configure endpoints.max_query_limit to raise)"},
        {"get_snapshot", R"({"tag":"a","type":"client","limit":0,"fields":5})",
         "limit must be a positive integer"},
        // range: JSON types first, then the operation's order (window before type)
        {"get_range", R"({"tag":null})", "missing required argument: tag"},
        {"get_range", R"({"tag":"a","type":"x","from":5})", "timestamp is not valid RFC 3339: '5'"},
        {"get_range", R"({"tag":"a","type":"client","fields":[]})", "fields must name at least one field"},
        {"get_range", R"({"tag":"a","type":"client","fields":["tag",1]})",
         "argument 'fields' must be a string or an array of strings"},
        {"get_range", R"({"tag":"a","type":"client","fields":"delta"})", "unknown field 'delta'"},
        {"get_range", R"({"tag":"a","type":"client","event":{},"fields":5})", "argument 'event' must be a string"},
        {"get_range", R"({"tag":"a","type":"client","limit":0,"fields":5})",
         "argument 'fields' must be a string or an array of strings"},
        {"get_changes", R"({"tag":"a","type":"client"})", "missing required argument: field"},
        {"get_changes", R"({"tag":"a","type":"client","field":"rtt_avg_ns"})",
         "invalid field 'rtt_avg_ns': valid client fields are: " + client_counters},
        {"get_changes", R"({"tag":"a","type":"x","field":"x"})", "invalid type 'x': must be 'client' or 'server'"},
        {"get_changes", R"({"tag":"a","type":"client","field":"sent","min_delta":0})",
         "min_delta must be a positive integer"},
        {"get_status", R"([])", "missing required argument: tag"},
        {"get_status", R"({"tag":"a","type":"x"})", "invalid type 'x': must be 'client' or 'server'"},
        {"get_snapshot", R"({"tag":"a","type":"x","limit":"x"})", "limit must be a positive integer"},
        {"get_snapshot", R"({"tag":"a","type":"client","limit":3.0})", "limit must be a positive integer"},
        {"get_snapshot", R"({"tag":"a","type":"client","fields":"nope"})", "unknown field 'nope'"},
        {"list_tags", "", "missing required argument: type"},
        {"list_tags", R"({"type":5})", "argument 'type' must be a string"},
        {"list_tags", R"({"type":"Both"})", "invalid type 'Both': must be 'client' or 'server'"},
        {"list_tags", R"({"type":"all"})", "invalid type 'all': must be 'client' or 'server'"},
        {"collect", "", "missing required argument: payload"},
        {"collect", R"({"payload":null})", "missing required argument: payload"},
        {"collect", R"({"payload":[]})", "argument 'payload' must be a JSON string or object"},
        {"collect", R"({"payload":7})", "argument 'payload' must be a JSON string or object"},
        {"collect", R"({"payload":"{}"})", "missing required field: tag"},
        // fleet: the operations' own messages pass through unchanged
        {"get_overview", "", "missing required argument: type"},
        {"get_overview", R"({"type":"client","samples":true})", "argument 'samples' must be a string"},
        {"get_overview", R"({"type":"client","samples":60.0})", "samples must be a positive integer"},
        {"get_health", R"({"from":""})", "health does not accept from or to"},
        {"get_health", R"({"to":1,"type":"client"})", "health does not accept from or to"},
        {"get_health", R"({"from":null})", "missing required argument: type"},
        {"get_buckets", R"({"type":"client","tag":5})", "missing required argument: field"},
        {"get_episodes", R"({"type":"client"})", "missing required argument: field"},
        {"get_episodes", R"({"type":"client","field":"rtt_p99_ns"})", "min_value must be a positive integer"},
        {"get_episodes", R"({"type":"client","kind":"session","gap":0})", "kind=session does not take gap"},
        {"get_episodes", R"({"type":"client","kind":"session","field":"sent","gap":0})",
         "kind=session does not take field"},
        {"get_episodes", R"({"type":"server","field":"rtt_p99_ns"})",
         "invalid field 'rtt_p99_ns': server records have no gauges"},
        {"get_correlated", R"({"type":"client","tag":"a","limit":true})", "missing required argument: field"},
        {"get_correlated", R"({"type":"client","tag":"a","field":"lost","min_delta":true})",
         "argument 'min_delta' must be a string"},
        {"get_series", "", "request body must be a JSON object"},
        {"get_series", R"({"type":"client","fields":"sent","from":"x"})", "series does not accept from or to"},
        {"get_series", R"({"type":"client","fields":"sent","tag":"a","limit":5})",
         "limit cannot be combined with tag"},
        {"get_series", R"({"type":"client","fields":"sent","after":["a:1","a:2"]})", "duplicate tag in after: 'a'"},
    };
    // One real state serves every case. Each expected message is compared with the "Error: "
    // prefix the tool answer puts in front of it.
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto state = real_state(base_executor(ex));
        for (const auto& c : cases) {
            EXPECT_EQ(co_await error_of(state, c.tool, c.arguments), "Error: " + c.error)
                << c.tool << " " << c.arguments;
        }
    });
}

TEST(McpTools, CollectAndDumpAreGatedByConfiguration) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto state = real_state(base_executor(ex));
        // With the gate closed, collect called with no arguments reports the gate rather than the
        // missing payload, so the gate is checked before the arguments are read.
        EXPECT_EQ(co_await error_of(state, "collect", "", false),
                  "Error: collect is disabled via configuration (set mcp.allow_collect=true to enable)");
        // The shared state is const, so the test copies it, turns dump off and wraps the copy as a
        // new shared state, leaving the original untouched.
        service::AppState without_dump = *state;
        without_dump.dump = false;
        auto no_dump = std::make_shared<const service::AppState>(std::move(without_dump));
        // dump_tag with no arguments reports the gate, not the missing tag that the refusal cases
        // show, so this gate is also checked first.
        EXPECT_EQ(co_await error_of(no_dump, "dump_tag", ""),
                  "Error: dump is disabled via configuration (set endpoints.dump=true to enable)");
    });
}

TEST(McpTools, BusyAndFailedStorageGiveTheirTexts) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        const auto base = base_executor(ex);
        // keep is handed to full_dispatcher and lives for the whole coroutine, outlasting every
        // call made against the busy states.
        std::shared_ptr<void> keep;
        const std::string read = R"({"tag":"a","type":"client"})";
        // The suffix appears only when the state's retry value is non-zero. Both runs use the same
        // full client dispatcher with a real server dispatcher.
        for (std::uint64_t retry : {5u, 0u}) {
            auto busy = make_state(full_dispatcher<models::ClientStats>(base, keep), storage::spawn_dispatcher<Server>(base, settings_with_tags(5)), retry);
            const std::string suffix = retry == 0 ? "" : " (retry_after_secs=5)";
            // A single-type read against the full client dispatcher reports overload.
            EXPECT_EQ(co_await error_of(busy, "get_latest", read), "Error: server overloaded, try again later" + suffix);
            // Both listings are made; the busy one decides.
            EXPECT_EQ(co_await error_of(busy, "list_tags", R"({"type":"both"})"),
                      "Error: server overloaded, try again later" + suffix);
        }
        // Closed dispatchers on both sides turn a single-tag read and a fleet-wide overview alike
        // into the generic storage error.
        auto closed = make_state(closed_dispatcher<models::ClientStats>(base), closed_dispatcher<Server>(base));
        EXPECT_EQ(co_await error_of(closed, "get_status", read), "Error: internal storage error");
        EXPECT_EQ(co_await error_of(closed, "get_overview", R"({"type":"both"})"), "Error: internal storage error");

        // A full tag table keeps its own message and gets the retry suffix only.
        auto one_tag = real_state(base, 1, 1);
        const std::string first = R"({"payload":)" + client_record("a", 1, 0, 5) + "}";
        // The first tag is accepted, so the table is full when the second, distinct tag arrives.
        EXPECT_FALSE((co_await call(one_tag, "collect", first)).at("isError").as_bool());
        const std::string second = R"({"payload":)" + client_record("b", 1, 0, 5) + "}";
        EXPECT_EQ(co_await error_of(one_tag, "collect", second),
                  "Error: storage full for tag 'b': maximum concurrent tags reached (retry_after_secs=5)");

        // No free series permit.
        service::AppState gated = *one_tag;
        gated.series_gate = service::SeriesGate(0, 500000, 10000);
        auto no_permit = std::make_shared<const service::AppState>(std::move(gated));
        // A call refused by the series gate reports overload with the retry suffix, the same text
        // as a busy dispatcher.
        EXPECT_EQ(co_await error_of(no_permit, "get_series", R"({"type":"client","tag":"a","fields":"sent"})"),
                  "Error: server overloaded, try again later (retry_after_secs=5)");
    });
}

TEST(McpTools, SeriesObeysTheSmallerCellCap) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // The cell count this request produces, 17700, lies between the two caps, so only the
        // smaller MCP cap can refuse it, and its message names the MCP setting.
        auto state = real_state(base_executor(ex));  // endpoints 500,000 cells, mcp 10,000
        std::string tags;
        // Builds "t0","t1",… up to "t99", with a comma before every name except the first.
        for (int i = 0; i < 100; ++i) tags += fmt::format("{}\"t{}\"", i ? "," : "", i);
        const std::string arguments =
            R"({"type":"client","fields":["sent","lost"],"samples":60,"tag":[)" + tags + "]}";
        EXPECT_EQ(co_await error_of(state, "get_series", arguments),
                  "Error: cells 17700 exceeds maximum 10000 (configure mcp.series_max_cells to raise)");
    });
}

// ---- answers against the output schemas ----------------------------------------------------------

struct Call {
    std::string tool;
    std::string arguments;
};

// Seeds two client tags (losses on both at the same seconds) and one server tag, then a restart of
// one client tag and the server tag's final record (for the session episodes).
asio::awaitable<void> seed(SharedAppState state) {
    // Twelve seconds of data. Losses are zero through second 5 and then (second−5)*3, so second 6
    // has 3 and second 12 has 21. Both client tags get identical values, and the round-trip time
    // grows as 1000*second.
    for (std::uint64_t second = 1; second <= 12; ++second) {
        const std::uint64_t lost = second >= 6 ? (second - 5) * 3 : 0;
        for (std::string tag : {"edge-1", "edge-2"}) {
            auto answer = co_await call(state, "collect",
                                        R"({"payload":)" + client_record(tag, second, lost, 1000 * second) + "}");
            EXPECT_FALSE(answer.at("isError").as_bool()) << text_of(answer);
        }
        // Once as a string holding the record's text.
        boost::json::object as_string{{"payload", server_record("core-1", second)}};
        auto answer = co_await call(state, "collect", json::to_string(as_string));
        EXPECT_FALSE(answer.at("isError").as_bool()) << text_of(answer);
    }
    // At second 13 the uptime would be (13+1)*1000 = 14000. Replacing it with 500 makes edge-2's
    // uptime drop, and its counters start again from lost 0. The replacement relies on the exact
    // text client_record produces.
    std::string restart = client_record("edge-2", 13, 0, 5);
    replace_all(restart, R"("uptime_ms":14000)", R"("uptime_ms":500)");
    // Changing the event from stats to final marks core-1's last record, which is what the session
    // episodes need.
    std::string final_record = server_record("core-1", 13);
    replace_all(final_record, R"("event":"stats")", R"("event":"final")");
    for (const auto& record : {restart, final_record}) {
        auto answer = co_await call(state, "collect", R"({"payload":)" + record + "}");
        EXPECT_FALSE(answer.at("isError").as_bool()) << text_of(answer);
    }
}

// Calls that must all succeed for the given tag, whether it has data or not. They mix limit as a
// number and as a string, a seq far past the data, a range starting in the future, and a series
// cursor written as tag:seq.
std::vector<Call> calls_for(std::string_view tag) {
    const std::string t(tag);
    const std::string client = R"("tag":")" + t + R"(","type":"client")";
    return {
        {"list_tags", R"({"type":"client"})"},
        {"list_tags", R"({"type":"server"})"},
        {"list_tags", R"({"type":"both"})"},
        {"get_latest", "{" + client + R"(,"limit":3})"},
        {"get_oldest", "{" + client + R"(,"limit":"2"})"},
        {"dump_tag", "{" + client + "}"},
        {"dump_tag", "{" + client + R"(,"limit":2})"},
        {"get_sequence", "{" + client + R"(,"seq":3,"limit":2,"direction":"backward"})"},
        {"get_sequence", "{" + client + R"(,"seq":999})"},
        {"get_range", "{" + client + R"(,"from":"2024-01-01T00:00:03Z","limit":4,"fields":["sent","lost"]})"},
        {"get_range", "{" + client + R"(,"from":"2030-01-01T00:00:00Z"})"},
        {"get_changes", "{" + client + R"(,"field":"lost","limit":5})"},
        {"get_changes", "{" + client + R"(,"field":"lost","fields":"delta","direction":"backward"})"},
        {"get_status", "{" + client + "}"},
        {"get_status", R"({"tag":"core-1","type":"server"})"},
        {"get_snapshot", "{" + client + R"(,"limit":2,"fields":"lost"})"},
        {"get_overview", R"({"type":"both","tag":")" + t + R"("})"},
        {"get_overview", R"({"type":"both"})"},
        {"get_episodes", R"({"type":"client","tag":")" + t + R"(","field":"lost"})"},
        {"get_episodes", R"({"type":"client","field":"rtt_avg_ns","min_value":4000,"limit":1})"},
        {"get_episodes", R"({"type":"both","kind":"session"})"},
        {"get_correlated", "{" + client + R"(,"field":"lost","min_delta":"auto"})"},
        {"get_correlated", "{" + client + R"(,"field":"lost","from":"2024-01-01T00:00:00Z"})"},
        {"get_health", R"({"type":"both","rtt_warn_ns":1,"limit":1})"},
        {"get_health", R"({"type":"client","tag":")" + t + R"("})"},
        {"get_buckets", R"({"type":"client","field":"lost","tag_contains":")" + t + R"("})"},
        {"get_buckets", R"({"type":"client","field":"rtt_max_ns","min_value":1})"},
        {"get_series", R"({"type":"client","tag":[")" + t + R"(","gone"],"fields":"lost,rtt_avg_ns"})"},
        {"get_series", R"({"type":"client","tag_contains":")" + t + R"(","fields":["sent"],"time":"offset"})"},
        {"get_series", R"({"type":"client","after":")" + t + R"(:3","fields":"lost","limit":2})"},
    };
}

// Every structuredContent conforms to its tool's output schema, and the text item is its compact JSON.
asio::awaitable<void> check_answers(SharedAppState state, const boost::json::array& tools, std::string_view tag) {
    // Every listed call must succeed. A failure is reported with its text and the loop goes on, so
    // one run shows every failing call.
    for (const auto& c : calls_for(tag)) {
        auto result = co_await call(state, c.tool, c.arguments);
        const std::string where = c.tool + " " + c.arguments;
        if (result.at("isError") != false) {
            ADD_FAILURE() << where << ": " << text_of(result);
            continue;
        }
        const auto& content = result.at("structuredContent");
        // The text item must be the compact serialization of structuredContent, byte for byte.
        EXPECT_EQ(text_of(result), json::to_string(content)) << where;
        const boost::json::value* schema = nullptr;
        // The output schema is looked up by tool name in the catalogue that tools/list actually
        // returned.
        for (const auto& tool : tools)
            if (tool.at("name") == c.tool.c_str()) schema = &tool.at("outputSchema");
        if (schema == nullptr) {
            ADD_FAILURE() << "no output schema for " << c.tool;
            continue;
        }
        EXPECT_EQ(testing::json_schema_violation(*schema, content), std::nullopt)
            << where << "\n" << json::to_string(content);
    }
}

TEST(McpTools, AnswersConformToTheirOutputSchemas) {
    const std::string list = serialize_jsonrpc_response(list_tools(std::nullopt, 360, 4096));
    // auto deduces a value type, so the tools array is copied out before the optional that
    // read_value returned is destroyed at the end of the statement.
    const auto tools = json::read_value(list)->at("result").at("tools").as_array();
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A state with no data comes first, so empty answers must conform to the schemas too.
        auto empty = real_state(base_executor(ex));
        co_await check_answers(empty, tools, "edge-1");
        auto populated = real_state(base_executor(ex));
        co_await seed(populated);
        co_await check_answers(populated, tools, "edge-1");
        // A tag with no records, on a populated state, must still give conforming answers rather
        // than errors.
        co_await check_answers(populated, tools, "nobody");
        // The same record as an object and as its text: consecutive sequences.
        auto object = co_await call(populated, "collect", R"({"payload":)" + client_record("x", 1, 0, 1) + "}");
        boost::json::object text{{"payload", client_record("x", 2, 0, 1)}};
        auto string = co_await call(populated, "collect", json::to_string(text));
        EXPECT_EQ(text_of(object), R"({"sequence":0,"status":"ok"})");
        EXPECT_EQ(text_of(string), R"({"sequence":1,"status":"ok"})");
    });
}

TEST(McpTools, SemanticsIsTheDocumentWithoutStructuredContent) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto state = real_state(base_executor(ex));
        // Arguments are ignored, so an unexpected tag gives the same answer as none at all.
        for (std::string arguments : {"", R"({"tag":"x"})"}) {
            auto result = co_await call(state, "get_semantics", arguments);
            // Exactly two members, content and isError, with no structuredContent.
            EXPECT_EQ(result.size(), 2u);
            EXPECT_EQ(result.at("isError"), false);
            EXPECT_EQ(text_of(result), service::semantics_document());
        }
    });
}

}  // namespace
}  // namespace corvantis::mcp
