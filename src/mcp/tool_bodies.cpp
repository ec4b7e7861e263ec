// The tool bodies. They differ from the HTTP handlers only in how they read arguments and present
// outcomes: every check, storage request and event belongs to the query operations they call.
//
// Arguments are read by the operation's contract (service/contracts.hpp), in its order; the first
// refusal ends the call before storage is touched.
//
// Awaited values named first: g++ 12 mishandles temporaries with destructors in a co_await (docs/design.md).
#include "mcp/tool_bodies.hpp"

#include "json/writer.hpp"
#include "logging/log.hpp"
#include "mcp/log_target.hpp"
#include "mcp/tool_arguments.hpp"
#include "service/contracts.hpp"
#include "service/fleet.hpp"
#include "service/operations.hpp"
#include "service/record_reads.hpp"
#include "service/results.hpp"
#include "service/semantics.hpp"
#include "service/series.hpp"

namespace corvantis::mcp {
namespace {

// The tool's arguments by the operation's contract, into the operation's record, or the message of
// the first refusal.
template <class Args>
Parsed<Args> read_arguments(const ToolCall& call, service::ArgumentContract contract) {
    auto values = read_tool_arguments(call.arguments, contract, call.state->max_query_limit);
    if (!values) return std::unexpected(std::move(values.error()));
    return Args::of(*values);
}

// The answer for a formatted result or the error the operation ended in.
JsonRpcResponse answer(ToolCall& call, std::expected<std::string, service::ServiceError> result) {
    if (!result) return tool_error_from_service_error(std::move(call.id), result.error());
    return tool_success_text(std::move(call.id), std::move(*result));
}

// An operation's outcome as its answer text, or the ServiceError it maps to.
template <class Result>
using Presenter = std::expected<std::string, service::ServiceError> (*)(std::uint64_t retry_after_secs,
                                                                        service::Outcome<Result> outcome);

std::expected<std::string, service::ServiceError> present_records(
    std::uint64_t retry_after_secs, service::Outcome<service::QueryResult> outcome) {
    auto mapped = service::map_query_result(retry_after_secs, std::move(outcome));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return service::format_query_result(*mapped);
}

std::expected<std::string, service::ServiceError> present_changes(
    std::uint64_t retry_after_secs, service::Outcome<service::ChangesResult> outcome) {
    auto mapped = service::map_changes_result(retry_after_secs, std::move(outcome));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    std::string out;
    service::format_changes_result(out, *mapped);
    return out;
}

// The whole body of most tools: the operation's arguments read by its contract, the operation, and
// its outcome presented.
template <class Args, class Result>
ToolAnswer run_operation(ToolCall call, service::ArgumentContract contract,
                         boost::asio::awaitable<service::Outcome<Result>> (*operation)(
                             service::SharedAppState, Args, logging::SpanStack),
                         Presenter<Result> present) {
    auto args = read_arguments<Args>(call, contract);
    if (!args) co_return tool_error_result(std::move(call.id), args.error());
    logging::SpanStack spans;
    auto outcome = co_await operation(call.state, std::move(*args), std::move(spans));
    co_return answer(call, present(call.state->retry_after_secs, std::move(outcome)));
}

}  // namespace

ToolAnswer tool_collect(ToolCall call) {
    if (!call.allow_collect) {
        co_return tool_error_result(std::move(call.id),
                                    "collect is disabled via configuration (set mcp.allow_collect=true to enable)");
    }
    const boost::json::value* payload = argument_member(call.arguments, "payload");
    if (payload == nullptr) co_return tool_error_result(std::move(call.id), "missing required argument: payload");
    std::string record;
    if (const auto* text = payload->if_string()) {
        record.assign(text->data(), text->size());
    } else if (payload->is_object()) {
        record = json::to_string(*payload);
    } else {
        co_return tool_error_result(std::move(call.id), "argument 'payload' must be a JSON string or object");
    }
    auto outcome = co_await service::collect(call.state, std::move(record));
    auto inserted = service::map_collect_result(call.state->retry_after_secs, std::move(outcome));
    if (!inserted) co_return tool_error_from_service_error(std::move(call.id), inserted.error());
    co_return tool_success_text(std::move(call.id), service::format_collect_result(*inserted));
}

ToolAnswer tool_list_tags(ToolCall call) {
    auto args = read_arguments<service::TagsArguments>(call, service::contract::tags);
    if (!args) co_return tool_error_result(std::move(call.id), args.error());
    const std::string& type = args->type;
    const std::uint64_t retry = call.state->retry_after_secs;
    std::string out;
    if (type == "both") {
        auto both = co_await service::list_both_tags(call.state);
        auto mapped = service::map_both_tags_result(retry, std::move(both));
        if (!mapped) co_return tool_error_from_service_error(std::move(call.id), mapped.error());
        service::format_both_tags_result(out, mapped->client, mapped->server);
    } else {
        auto tags = co_await service::list_tags_for_type(call.state, type);
        auto mapped = service::map_tags_result(retry, std::move(tags));
        if (!mapped) co_return tool_error_from_service_error(std::move(call.id), mapped.error());
        service::format_tags_result(out, *mapped, type);
    }
    co_return tool_success_text(std::move(call.id), std::move(out));
}

ToolAnswer tool_get_latest(ToolCall call) {
    return run_operation(std::move(call), service::contract::latest, &service::get_latest, &present_records);
}

ToolAnswer tool_get_oldest(ToolCall call) {
    return run_operation(std::move(call), service::contract::oldest, &service::get_oldest, &present_records);
}

ToolAnswer tool_dump_tag(ToolCall call) {
    if (!call.state->dump) {
        co_return tool_error_result(std::move(call.id),
                                    "dump is disabled via configuration (set endpoints.dump=true to enable)");
    }
    co_return co_await run_operation(std::move(call), service::contract::dump, &service::dump_tag,
                                     &present_records);
}

ToolAnswer tool_get_sequence(ToolCall call) {
    return run_operation(std::move(call), service::contract::sequence, &service::get_sequence,
                         &present_records);
}

ToolAnswer tool_get_range(ToolCall call) {
    return run_operation(std::move(call), service::contract::range, &service::get_range, &present_records);
}

ToolAnswer tool_get_changes(ToolCall call) {
    return run_operation(std::move(call), service::contract::changes, &service::get_changes,
                         &present_changes);
}

ToolAnswer tool_get_status(ToolCall call) {
    auto args = read_arguments<service::TagArguments>(call, service::contract::status);
    if (!args) co_return tool_error_result(std::move(call.id), args.error());
    auto outcome = co_await service::get_status(call.state, args->tag, args->type);
    auto mapped = service::map_status_result(call.state->retry_after_secs, std::move(outcome));
    if (!mapped) co_return tool_error_from_service_error(std::move(call.id), mapped.error());
    std::string out;
    service::format_status_result(out, *mapped, args->tag, args->type);
    co_return tool_success_text(std::move(call.id), std::move(out));
}

ToolAnswer tool_get_snapshot(ToolCall call) {
    return run_operation(std::move(call), service::contract::snapshot, &service::get_snapshot,
                         &service::format_snapshot_result);
}

ToolAnswer tool_get_overview(ToolCall call) {
    return run_operation(std::move(call), service::contract::overview, &service::get_overview,
                         &service::format_overview_result);
}

ToolAnswer tool_get_health(ToolCall call) {
    return run_operation(std::move(call), service::contract::health, &service::get_health,
                         &service::map_fleet_answer);
}

ToolAnswer tool_get_buckets(ToolCall call) {
    return run_operation(std::move(call), service::contract::buckets, &service::get_buckets,
                         &service::map_fleet_answer);
}

ToolAnswer tool_get_episodes(ToolCall call) {
    return run_operation(std::move(call), service::contract::episodes, &service::get_episodes,
                         &service::format_episodes_result);
}

ToolAnswer tool_get_correlated(ToolCall call) {
    return run_operation(std::move(call), service::contract::correlated, &service::get_correlated,
                         &service::map_fleet_answer);
}

ToolAnswer tool_get_series(ToolCall call) {
    // Absent arguments reach the reader as null, which it refuses as not an object.
    const boost::json::value arguments = call.arguments ? std::move(*call.arguments) : boost::json::value();
    auto request = service::read_series_request(arguments);
    if (!request) co_return tool_error_result(std::move(call.id), request.error());
    auto outcome = co_await service::get_series(call.state, std::move(*request), service::SeriesCellCap::Mcp);
    co_return answer(call, service::map_series_result(call.state->retry_after_secs, std::move(outcome)));
}

JsonRpcResponse get_semantics_result(std::optional<boost::json::value> id) {
    CV_DEBUG(kTarget, "MCP tools/call: get_semantics");
    // The document never changes and is some 20 KB to escape: the result is written once.
    static const std::string result = [] {
        std::string out = R"({"content":[{"text":)";
        json::append_string(out, service::semantics_document());
        out += R"(,"type":"text"}],"isError":false})";
        return out;
    }();
    return jsonrpc_success_text(std::move(id), result);
}

ToolAnswer tool_get_semantics(ToolCall call) {
    co_return get_semantics_result(std::move(call.id));
}

}  // namespace corvantis::mcp
