// Reading JSON-RPC requests with the typed cursor, and writing the answer envelope by hand.
#include "mcp/jsonrpc.hpp"

#include <array>

#include "json/typed.hpp"
#include "json/writer.hpp"

namespace corvantis::mcp {

namespace {

// The member names in the order the array form carries them; read_member and the seen flags both
// index by this position, so jsonrpc is 0, method 1, params 2 and id 3.
constexpr std::array<std::string_view, 4> kMembers = {"jsonrpc", "method", "params", "id"};
// These two texts go only into the cursor's failure calls, so they show up in the message that
// parse_error hands back to the client.
constexpr std::string_view kRecordName = "struct JsonRpcRequest";
constexpr std::string_view kRecordLength = "struct JsonRpcRequest with 4 elements";

// Reads member `index` of the request; false once the cursor has failed.
bool read_member(json::Cursor& cur, JsonRpcRequest& request, std::size_t index) {
    // For jsonrpc and method, a value that read_string does not yield leaves the field as it was;
    // the caller then learns the outcome from cur.failed().
    switch (index) {
        case 0:
            if (auto text = cur.read_string()) request.jsonrpc = std::move(*text);
            break;
        case 1:
            if (auto text = cur.read_string()) request.method = std::move(*text);
            break;
        default: {
            // Every index above 1 lands here, and callers pass at most 3. A JSON null resets the
            // slot, so "id":null reads as a notification, just like a missing id.
            auto& slot = index == 2 ? request.params : request.id;
            if (cur.read_null()) {
                slot.reset();
            } else if (auto value = cur.read_value()) {
                slot = std::move(*value);
            }
            break;
        }
    }
    return !cur.failed();
}

void read_object_form(json::Cursor& cur, JsonRpcRequest& request) {
    if (!cur.begin_object(kRecordName)) return;
    std::array<bool, kMembers.size()> seen{};
    while (auto key = cur.next_key()) {
        std::size_t index = 0;
        while (index < kMembers.size() && kMembers[index] != *key) ++index;
        if (index == kMembers.size()) continue;  // any other member is skipped
        // A repeated known member fails the whole request instead of letting the last one win,
        // unlike the body gate. For example, {"method":"a","method":"b"} is an error.
        if (seen[index]) return void(cur.fail_in_object(json::duplicate_field(*key)));
        seen[index] = true;
        if (!read_member(cur, request, index)) return;
    }
    // The loop also ends when the cursor fails. Returning here keeps that earlier error instead of
    // replacing it with a missing-field one.
    if (cur.failed()) return;
    // Only jsonrpc and method are required; params and id may be absent. For example,
    // {"method":"ping"} fails with missing field jsonrpc.
    for (std::size_t index = 0; index < 2; ++index) {
        if (!seen[index]) return void(cur.fail_in_object(json::missing_field(kMembers[index])));
    }
    cur.end_object();
}

// The array form is positional and needs four elements. ["2.0","ping"] stops at index 2 and fails
// with invalid_length(2, ...), while anything after the fourth is left to end_array.
void read_array_form(json::Cursor& cur, JsonRpcRequest& request) {
    if (!cur.begin_array(kRecordName)) return;
    for (std::size_t index = 0; index < kMembers.size(); ++index) {
        if (!cur.next_element()) {
            if (!cur.failed()) cur.fail_in_array(json::invalid_length(index, kRecordLength));
            return;
        }
        if (!read_member(cur, request, index)) return;
    }
    cur.end_array();
}

void append_id(std::string& out, const std::optional<boost::json::value>& id) {
    if (id) {
        json::write(out, *id);
    } else {
        out += "null";
    }
}

}  // namespace

// peek alone picks the form, and any other top-level value fails as an invalid type. finish runs
// even after a failure, and the text returned is whatever error the cursor then holds.
std::expected<JsonRpcRequest, std::string> parse_jsonrpc_request(std::string_view text) {
    json::Cursor cur(text);
    JsonRpcRequest request;
    switch (cur.peek()) {
        case json::Token::Object:
            read_object_form(cur, request);
            break;
        case json::Token::Array:
            read_array_form(cur, request);
            break;
        default:
            cur.fail_invalid_type(kRecordName);
            break;
    }
    cur.finish();
    if (cur.failed()) return std::unexpected(cur.error().to_string());
    return request;
}

JsonRpcResponse jsonrpc_success(std::optional<boost::json::value> id, const boost::json::value& result) {
    return jsonrpc_success_text(std::move(id), json::to_string(result));
}

JsonRpcResponse jsonrpc_success_text(std::optional<boost::json::value> id, std::string result_json) {
    JsonRpcResponse response;
    response.result = std::move(result_json);
    response.id = std::move(id);
    return response;
}

JsonRpcResponse jsonrpc_error(std::optional<boost::json::value> id, std::int32_t code, std::string message) {
    JsonRpcResponse response;
    response.error = JsonRpcError{code, std::move(message)};
    response.id = std::move(id);
    return response;
}

// The 48 reserved bytes cover the fixed envelope text; the id is not counted, so a long id just
// grows the string. The result text is inserted verbatim, and the comma after result or error is
// always followed by the id.
std::string serialize_jsonrpc_response(const JsonRpcResponse& response) {
    std::string out;
    out.reserve(48 + (response.result ? response.result->size() : 0) +
                (response.error ? response.error->message.size() : 0));
    out += R"({"jsonrpc":"2.0",)";
    if (response.result) {
        out += R"("result":)";
        out += *response.result;
        out += ',';
    }
    if (response.error) {
        out += R"("error":{"code":)";
        json::append_int(out, response.error->code);
        out += R"(,"message":)";
        json::append_string(out, response.error->message);
        out += "},";
    }
    out += R"("id":)";
    append_id(out, response.id);
    out += '}';
    return out;
}

JsonRpcResponse invalid_utf8_error() {
    return jsonrpc_error(std::nullopt, kParseError, "Parse error: invalid UTF-8");
}

JsonRpcResponse parse_error(std::string_view reader_message) {
    return jsonrpc_error(std::nullopt, kParseError, "Parse error: " + std::string(reader_message));
}

}  // namespace corvantis::mcp
