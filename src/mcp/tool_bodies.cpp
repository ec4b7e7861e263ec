// The tool bodies. They differ from the HTTP handlers only in how they read arguments and present
// outcomes: every check, storage request and event belongs to the query operations they call.
//
// Arguments are read in the order the tool documents; the first refusal ends the call before
// storage is touched.
//
// Awaited values named first: g++ 12 mishandles temporaries with destructors in a co_await (docs/design.md).
#include "mcp/tool_bodies.hpp"

#include "json/writer.hpp"
#include "logging/log.hpp"
#include "mcp/log_target.hpp"
#include "mcp/tool_arguments.hpp"
#include "service/fleet.hpp"
#include "service/operations.hpp"
#include "service/record_reads.hpp"
#include "service/results.hpp"
#include "service/semantics.hpp"
#include "service/series.hpp"

namespace corvantis::mcp {
namespace {

using service::OptionalText;

// The optional texts of one tool, read in order; the first refusal is kept in `error`.
class OptionalTexts {
  public:
    // The reader holds a reference, so it must not outlive the call arguments it reads; here it is
    // always a local inside the tool body that owns the ToolCall.
    explicit OptionalTexts(const Arguments& arguments) : arguments_(arguments) {}

    OptionalText read(std::string_view name) {
        // After the first refusal, later reads return nullopt without reading, so the kept error
        // is the earliest in reading order. With a bad "from" and a bad "to", only "from" is
        // reported. Callers must check error() before using any text read.
        if (error_) return std::nullopt;
        auto text = optional_string_argument(arguments_, name);
        if (!text) {
            error_ = std::move(text.error());
            return std::nullopt;
        }
        return std::move(*text);
    }
    const std::optional<std::string>& error() const noexcept { return error_; }

  private:
    const Arguments& arguments_;
    std::optional<std::string> error_;
};

// The answer for a formatted result or the error the operation ended in.
JsonRpcResponse answer(ToolCall& call, std::expected<std::string, service::ServiceError> result) {
    // The id is moved out of the call, so this can run only once per call, as its last step.
    if (!result) return tool_error_from_service_error(std::move(call.id), result.error());
    return tool_success_text(std::move(call.id), std::move(*result));
}

// The common tail of the record reads.
JsonRpcResponse answer_records(ToolCall& call, service::Outcome<service::QueryResult> outcome) {
    // The outcome is turned into a query result or a service error, given the state's
    // retry_after_secs. An error takes the same path as every other service error.
    auto mapped = service::map_query_result(call.state->retry_after_secs, std::move(outcome));
    if (!mapped) return tool_error_from_service_error(std::move(call.id), mapped.error());
    return tool_success_text(std::move(call.id), service::format_query_result(*mapped));
}

// This is shared by get_latest and get_oldest: tag and type first, then the limit held against
// max_query_limit. `newest` only picks which operation runs, and both end in answer_records.
ToolAnswer read_counted(ToolCall call, bool newest) {
    auto tag_type = tag_and_type_arguments(call.arguments);
    if (!tag_type) co_return tool_error_result(std::move(call.id), tag_type.error());
    auto limit = limit_argument(call.arguments, call.state->max_query_limit);
    if (!limit) co_return tool_error_result(std::move(call.id), limit.error());
    // The binding refers into tag_type, so moving tag and type empties the parsed pair, which is
    // not used again.
    auto& [tag, type] = *tag_type;
    service::Outcome<service::QueryResult> outcome;
    if (newest) {
        outcome = co_await service::get_latest(call.state, std::move(tag), std::move(type), *limit);
    } else {
        outcome = co_await service::get_oldest(call.state, std::move(tag), std::move(type), *limit);
    }
    co_return answer_records(call, std::move(outcome));
}

}  // namespace

ToolAnswer tool_collect(ToolCall call) {
    // The collect gate is checked before the payload is looked at, so a disabled server gives the
    // configuration message even for malformed calls.
    if (!call.allow_collect) {
        co_return tool_error_result(std::move(call.id),
                                    "collect is disabled via configuration (set mcp.allow_collect=true to enable)");
    }
    // A payload that is JSON null counts as missing, the same as no payload member.
    const boost::json::value* payload = argument_member(call.arguments, "payload");
    if (payload == nullptr) co_return tool_error_result(std::move(call.id), "missing required argument: payload");
    std::string record;
    // A string payload is used verbatim as the record text and is not parsed here. An object is
    // serialized with json::to_string. Arrays, numbers and booleans are refused.
    if (const auto* text = payload->if_string()) {
        record.assign(text->data(), text->size());
    } else if (payload->is_object()) {
        record = json::to_string(*payload);
    } else {
        co_return tool_error_result(std::move(call.id), "argument 'payload' must be a JSON string or object");
    }
    auto outcome = co_await service::collect(call.state, std::move(record));
    // The operation's outcome becomes the inserted result or a service error, given the state's
    // retry_after_secs.
    auto inserted = service::map_collect_result(call.state->retry_after_secs, std::move(outcome));
    if (!inserted) co_return tool_error_from_service_error(std::move(call.id), inserted.error());
    co_return tool_success_text(std::move(call.id), service::format_collect_result(*inserted));
}

ToolAnswer tool_list_tags(ToolCall call) {
    auto type = required_string_argument(call.arguments, "type");
    if (!type) co_return tool_error_result(std::move(call.id), type.error());
    const std::uint64_t retry = call.state->retry_after_secs;
    std::string out;
    // Only the exact text "both" lists the client and server tags together. Any other text goes
    // unchanged to list_tags_for_type and is also passed to the formatter.
    if (*type == "both") {
        auto both = co_await service::list_both_tags(call.state);
        auto mapped = service::map_both_tags_result(retry, std::move(both));
        if (!mapped) co_return tool_error_from_service_error(std::move(call.id), mapped.error());
        service::format_both_tags_result(out, mapped->client, mapped->server);
    } else {
        auto tags = co_await service::list_tags_for_type(call.state, *type);
        auto mapped = service::map_tags_result(retry, std::move(tags));
        if (!mapped) co_return tool_error_from_service_error(std::move(call.id), mapped.error());
        service::format_tags_result(out, *mapped, *type);
    }
    co_return tool_success_text(std::move(call.id), std::move(out));
}

ToolAnswer tool_get_latest(ToolCall call) {
    // read_counted is itself the coroutine, so this wrapper and the next one just return it.
    return read_counted(std::move(call), true);
}

ToolAnswer tool_get_oldest(ToolCall call) {
    return read_counted(std::move(call), false);
}

ToolAnswer tool_dump_tag(ToolCall call) {
    // The dump gate is checked before any argument is read.
    if (!call.state->dump) {
        co_return tool_error_result(std::move(call.id),
                                    "dump is disabled via configuration (set endpoints.dump=true to enable)");
    }
    auto tag_type = tag_and_type_arguments(call.arguments);
    if (!tag_type) co_return tool_error_result(std::move(call.id), tag_type.error());
    std::optional<std::uint64_t> limit;
    // The limit is read only when present and not null. An absent limit reaches dump_tag as
    // nullopt, unlike the counted reads, where limit_argument is always called.
    if (argument_member(call.arguments, "limit") != nullptr) {
        auto parsed = limit_argument(call.arguments, call.state->max_query_limit);
        if (!parsed) co_return tool_error_result(std::move(call.id), parsed.error());
        limit = *parsed;
    }
    auto& [tag, type] = *tag_type;
    auto outcome = co_await service::dump_tag(call.state, std::move(tag), std::move(type), limit);
    co_return answer_records(call, std::move(outcome));
}

ToolAnswer tool_get_sequence(ToolCall call) {
    auto tag_type = tag_and_type_arguments(call.arguments);
    if (!tag_type) co_return tool_error_result(std::move(call.id), tag_type.error());
    // Reading order is tag and type, seq, limit, then direction; the first refusal ends the call.
    auto seq = seq_argument(call.arguments);
    if (!seq) co_return tool_error_result(std::move(call.id), seq.error());
    auto limit = limit_argument(call.arguments, call.state->max_query_limit);
    if (!limit) co_return tool_error_result(std::move(call.id), limit.error());
    auto direction_text = optional_string_argument(call.arguments, "direction");
    if (!direction_text) co_return tool_error_result(std::move(call.id), direction_text.error());
    // An absent or null direction becomes "forward" before parsing, so only a direction that is
    // present and unparsable is refused.
    auto direction = service::parse_direction(direction_text->value_or("forward"));
    if (!direction) co_return tool_error_result(std::move(call.id), direction.error());
    auto& [tag, type] = *tag_type;
    auto outcome =
        co_await service::get_sequence(call.state, std::move(tag), std::move(type), *seq, *limit, *direction);
    co_return answer_records(call, std::move(outcome));
}

ToolAnswer tool_get_range(ToolCall call) {
    auto tag_type = tag_and_type_arguments(call.arguments);
    if (!tag_type) co_return tool_error_result(std::move(call.id), tag_type.error());
    // These texts are read in this order and left unparsed for get_range. Fields are read only
    // after the text check, so a bad text argument is reported before a bad fields value.
    OptionalTexts texts(call.arguments);
    service::RangeArguments args;
    args.from = texts.read("from");
    args.to = texts.read("to");
    args.limit = texts.read("limit");
    args.direction = texts.read("direction");
    args.event = texts.read("event");
    if (texts.error()) co_return tool_error_result(std::move(call.id), *texts.error());
    auto fields = fields_argument(call.arguments);
    if (!fields) co_return tool_error_result(std::move(call.id), fields.error());
    args.fields = std::move(*fields);
    auto& [tag, type] = *tag_type;
    auto outcome = co_await service::get_range(call.state, std::move(tag), std::move(type), std::move(args));
    co_return answer_records(call, std::move(outcome));
}

ToolAnswer tool_get_changes(ToolCall call) {
    auto tag_type = tag_and_type_arguments(call.arguments);
    if (!tag_type) co_return tool_error_result(std::move(call.id), tag_type.error());
    // The required field comes before the optional texts, so a missing field is reported even when
    // a later text is also bad.
    auto field = required_string_argument(call.arguments, "field");
    if (!field) co_return tool_error_result(std::move(call.id), field.error());
    OptionalTexts texts(call.arguments);
    service::ChangesArguments args;
    args.field = std::move(*field);
    args.min_delta = texts.read("min_delta");
    args.from = texts.read("from");
    args.to = texts.read("to");
    args.limit = texts.read("limit");
    args.direction = texts.read("direction");
    if (texts.error()) co_return tool_error_result(std::move(call.id), *texts.error());
    auto fields = fields_argument(call.arguments);
    if (!fields) co_return tool_error_result(std::move(call.id), fields.error());
    args.fields = std::move(*fields);
    auto& [tag, type] = *tag_type;
    auto outcome = co_await service::get_changes(call.state, std::move(tag), std::move(type), std::move(args));
    auto mapped = service::map_changes_result(call.state->retry_after_secs, std::move(outcome));
    if (!mapped) co_return tool_error_from_service_error(std::move(call.id), mapped.error());
    std::string out;
    service::format_changes_result(out, *mapped);
    co_return tool_success_text(std::move(call.id), std::move(out));
}

ToolAnswer tool_get_status(ToolCall call) {
    auto tag_type = tag_and_type_arguments(call.arguments);
    if (!tag_type) co_return tool_error_result(std::move(call.id), tag_type.error());
    // Tag and type are bound by const reference and passed without moving, because
    // format_status_result needs them again after the read.
    const auto& [tag, type] = *tag_type;
    auto outcome = co_await service::get_status(call.state, tag, type);
    auto mapped = service::map_status_result(call.state->retry_after_secs, std::move(outcome));
    if (!mapped) co_return tool_error_from_service_error(std::move(call.id), mapped.error());
    std::string out;
    service::format_status_result(out, *mapped, tag, type);
    co_return tool_success_text(std::move(call.id), std::move(out));
}

ToolAnswer tool_get_snapshot(ToolCall call) {
    auto tag_type = tag_and_type_arguments(call.arguments);
    if (!tag_type) co_return tool_error_result(std::move(call.id), tag_type.error());
    // The limit is read before fields, so a bad limit is reported first.
    auto limit = limit_argument(call.arguments, call.state->max_query_limit);
    if (!limit) co_return tool_error_result(std::move(call.id), limit.error());
    auto fields = fields_argument(call.arguments);
    if (!fields) co_return tool_error_result(std::move(call.id), fields.error());
    auto& [tag, type] = *tag_type;
    auto outcome =
        co_await service::get_snapshot(call.state, std::move(tag), std::move(type), *limit, std::move(*fields));
    // format_snapshot_result already gives text or a service error, so answer is used here rather
    // than answer_records.
    co_return answer(call, service::format_snapshot_result(call.state->retry_after_secs, std::move(outcome)));
}

ToolAnswer tool_get_overview(ToolCall call) {
    auto type = required_string_argument(call.arguments, "type");
    if (!type) co_return tool_error_result(std::move(call.id), type.error());
    OptionalTexts texts(call.arguments);
    OptionalText tag = texts.read("tag");
    OptionalText tag_contains = texts.read("tag_contains");
    OptionalText samples = texts.read("samples");
    OptionalText from = texts.read("from");
    OptionalText to = texts.read("to");
    // The texts stay unparsed; get_overview and the formatter decide what they accept, after type
    // has been checked here.
    if (texts.error()) co_return tool_error_result(std::move(call.id), *texts.error());
    auto outcome = co_await service::get_overview(call.state, std::move(*type), std::move(tag),
                                                  std::move(tag_contains), std::move(samples), std::move(from),
                                                  std::move(to));
    co_return answer(call, service::format_overview_result(call.state->retry_after_secs, std::move(outcome)));
}

ToolAnswer tool_get_health(ToolCall call) {
    // The health answer has no time window: a bound is refused before anything else is read.
    if (argument_member(call.arguments, "from") != nullptr || argument_member(call.arguments, "to") != nullptr) {
        co_return tool_error_result(std::move(call.id), "health does not accept from or to");
    }
    auto type = required_string_argument(call.arguments, "type");
    if (!type) co_return tool_error_result(std::move(call.id), type.error());
    OptionalTexts texts(call.arguments);
    OptionalText tag = texts.read("tag");
    OptionalText tag_contains = texts.read("tag_contains");
    OptionalText samples = texts.read("samples");
    OptionalText rtt_warn_ns = texts.read("rtt_warn_ns");
    // rtt_warn_ns and limit stay as text for get_health to parse.
    OptionalText limit = texts.read("limit");
    if (texts.error()) co_return tool_error_result(std::move(call.id), *texts.error());
    auto outcome = co_await service::get_health(call.state, std::move(*type), std::move(tag),
                                                std::move(tag_contains), std::move(samples),
                                                std::move(rtt_warn_ns), std::move(limit));
    co_return answer(call, service::map_fleet_answer(call.state->retry_after_secs, std::move(outcome)));
}

ToolAnswer tool_get_buckets(ToolCall call) {
    // Type is required before field, so a call missing both reports type.
    auto type = required_string_argument(call.arguments, "type");
    if (!type) co_return tool_error_result(std::move(call.id), type.error());
    auto field = required_string_argument(call.arguments, "field");
    if (!field) co_return tool_error_result(std::move(call.id), field.error());
    OptionalTexts texts(call.arguments);
    service::BucketsArguments args;
    args.type = std::move(*type);
    args.field = std::move(*field);
    args.tag = texts.read("tag");
    args.tag_contains = texts.read("tag_contains");
    args.min_delta = texts.read("min_delta");
    args.min_value = texts.read("min_value");
    args.from = texts.read("from");
    args.to = texts.read("to");
    args.limit = texts.read("limit");
    if (texts.error()) co_return tool_error_result(std::move(call.id), *texts.error());
    auto outcome = co_await service::get_buckets(call.state, std::move(args));
    co_return answer(call, service::map_fleet_answer(call.state->retry_after_secs, std::move(outcome)));
}

ToolAnswer tool_get_episodes(ToolCall call) {
    auto type = required_string_argument(call.arguments, "type");
    if (!type) co_return tool_error_result(std::move(call.id), type.error());
    // The optional texts are read in the listed order, and only the first bad one is reported.
    OptionalTexts texts(call.arguments);
    service::EpisodesArguments args;
    args.type = std::move(*type);
    args.tag = texts.read("tag");
    args.tag_contains = texts.read("tag_contains");
    args.samples = texts.read("samples");
    args.from = texts.read("from");
    args.to = texts.read("to");
    args.field = texts.read("field");
    args.min_delta = texts.read("min_delta");
    args.min_value = texts.read("min_value");
    args.gap = texts.read("gap");
    args.limit = texts.read("limit");
    args.direction = texts.read("direction");
    args.kind = texts.read("kind");
    if (texts.error()) co_return tool_error_result(std::move(call.id), *texts.error());
    auto outcome = co_await service::get_episodes(call.state, std::move(args));
    co_return answer(call, service::format_episodes_result(call.state->retry_after_secs, std::move(outcome)));
}

ToolAnswer tool_get_correlated(ToolCall call) {
    // Type, tag and field are all required and are checked in that order before any optional text
    // is read.
    auto type = required_string_argument(call.arguments, "type");
    if (!type) co_return tool_error_result(std::move(call.id), type.error());
    auto tag = required_string_argument(call.arguments, "tag");
    if (!tag) co_return tool_error_result(std::move(call.id), tag.error());
    auto field = required_string_argument(call.arguments, "field");
    if (!field) co_return tool_error_result(std::move(call.id), field.error());
    service::CorrelatedArguments args;
    args.type = std::move(*type);
    args.tag = std::move(*tag);
    args.field = std::move(*field);
    OptionalTexts texts(call.arguments);
    args.tag_contains = texts.read("tag_contains");
    args.samples = texts.read("samples");
    args.from = texts.read("from");
    args.to = texts.read("to");
    args.min_delta = texts.read("min_delta");
    args.min_value = texts.read("min_value");
    args.gap = texts.read("gap");
    args.skew_secs = texts.read("skew_secs");
    args.limit = texts.read("limit");
    if (texts.error()) co_return tool_error_result(std::move(call.id), *texts.error());
    auto outcome = co_await service::get_correlated(call.state, std::move(args));
    co_return answer(call, service::map_fleet_answer(call.state->retry_after_secs, std::move(outcome)));
}

ToolAnswer tool_get_series(ToolCall call) {
    // Absent arguments reach the reader as null, which it refuses as not an object.
    const boost::json::value arguments = call.arguments ? std::move(*call.arguments) : boost::json::value();
    auto request = service::read_series_request(arguments);
    if (!request) co_return tool_error_result(std::move(call.id), request.error());
    // The series operation is given the cell cap chosen for this transport.
    auto outcome = co_await service::get_series(call.state, std::move(*request), service::SeriesCellCap::Mcp);
    co_return answer(call, service::map_series_result(call.state->retry_after_secs, std::move(outcome)));
}

JsonRpcResponse get_semantics_result(std::optional<boost::json::value> id) {
    // The call is logged every time, even though the result text is built only once.
    CV_DEBUG(kTarget, "MCP tools/call: get_semantics");
    // The document never changes and is some 20 KB to escape: the result is written once.
    static const std::string result = [] {
        std::string out = R"({"content":[{"text":)";
        json::append_string(out, service::semantics_document());
        out += R"(,"type":"text"}],"isError":false})";
        return out;
    }();
    // Only the id differs between calls; it is combined with the prebuilt result text.
    return jsonrpc_success_text(std::move(id), result);
}

ToolAnswer tool_get_semantics(ToolCall call) {
    // This is a coroutine shell so the tool fits the ToolAnswer signature; the work is
    // synchronous.
    co_return get_semantics_result(std::move(call.id));
}

}  // namespace corvantis::mcp
