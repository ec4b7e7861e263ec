// The fleet routes. The handlers only read the query string by the operation's contract: every
// argument check and its message belongs to the fleet operations.
#include "handlers/fleet.hpp"

#include <fmt/format.h>

#include "handlers/handlers.hpp"
#include "handlers/log_target.hpp"
#include "handlers/request_values.hpp"
#include "http/responses.hpp"
#include "models/optional_text.hpp"
#include "service/contracts.hpp"
#include "service/fleet.hpp"

namespace corvantis::handlers {
namespace {

namespace asio = boost::asio;
using logging::Level;
using service::SharedAppState;

// A service error becomes the error response built with the request's spans. A success becomes a
// 200 JSON response whose body is the formatted string unchanged.
http::Response answer(const http::Request& request, std::expected<std::string, service::ServiceError> body) {
    if (!body) return service_error_response(request.spans(), std::move(body.error()));
    return http::json_response(200, std::move(*body));
}

}  // namespace

// Every fleet handler follows the same steps: parse the query by its contract, log the arguments
// at debug level, await the service call, then format the outcome with state->retry_after_secs.
asio::awaitable<http::Response> overview_handler(SharedAppState state, http::Request& request) {
    // On failure, query_record already holds a complete response, which is returned unchanged
    // without calling the service.
    auto args = query_record<service::OverviewArguments>(request, service::contract::overview);
    if (!args) co_return std::move(args.error());
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /overview request", {"type", args->type},
              {"tag", shown(args->tag)}, {"tag_contains", shown(args->tag_contains)},
              {"samples", shown(args->samples)}, {"from", shown(args->from)}, {"to", shown(args->to)});
    // The arguments are moved into the service call, so args must not be read after this line.
    auto outcome = co_await service::get_overview(state, std::move(*args), request.spans());
    // Overview and episodes outcomes go through their own format functions. Health, correlated and
    // buckets share map_fleet_answer.
    co_return answer(request, service::format_overview_result(state->retry_after_secs, std::move(outcome)));
}

asio::awaitable<http::Response> health_handler(SharedAppState state, http::Request& request) {
    auto args = query_record<service::HealthArguments>(request, service::contract::health);
    if (!args) co_return std::move(args.error());
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /health request", {"type", args->type},
              {"tag", shown(args->tag)}, {"tag_contains", shown(args->tag_contains)},
              {"samples", shown(args->samples)}, {"rtt_warn_ns", shown(args->rtt_warn_ns)},
              {"limit", shown(args->limit)});
    auto outcome = co_await service::get_health(state, std::move(*args), request.spans());
    co_return answer(request, service::map_fleet_answer(state->retry_after_secs, std::move(outcome)));
}

asio::awaitable<http::Response> episodes_handler(SharedAppState state, http::Request& request) {
    auto args = query_record<service::EpisodesArguments>(request, service::contract::episodes);
    if (!args) co_return std::move(args.error());
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /episodes request", {"type", args->type},
              {"tag", shown(args->tag)}, {"tag_contains", shown(args->tag_contains)},
              {"samples", shown(args->samples)}, {"from", shown(args->from)}, {"to", shown(args->to)},
              {"field", shown(args->field)}, {"min_delta", shown(args->min_delta)},
              {"min_value", shown(args->min_value)}, {"gap", shown(args->gap)}, {"limit", shown(args->limit)},
              {"direction", shown(args->direction)}, {"kind", shown(args->kind)});
    auto outcome = co_await service::get_episodes(state, std::move(*args), request.spans());
    co_return answer(request, service::format_episodes_result(state->retry_after_secs, std::move(outcome)));
}

// Unlike the other handlers, this one logs its arguments in debug form, and it is the only one
// that logs skew_secs.
asio::awaitable<http::Response> correlated_handler(SharedAppState state, http::Request& request) {
    auto args = query_record<service::CorrelatedArguments>(request, service::contract::correlated);
    if (!args) co_return std::move(args.error());
    // Debug forms: the type quoted, an optional field None or Some("text"), so that an absent field and
    // one given empty stay apart.
    const auto debug = [](const std::optional<std::string>& value) { return models::debug_text(value); };
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /correlated request",
              {"type", fmt::format("{:?}", args->type)}, {"tag", debug(args->tag)},
              {"tag_contains", debug(args->tag_contains)}, {"field", debug(args->field)},
              {"samples", debug(args->samples)}, {"from", debug(args->from)}, {"to", debug(args->to)},
              {"min_delta", debug(args->min_delta)}, {"min_value", debug(args->min_value)},
              {"gap", debug(args->gap)}, {"skew_secs", debug(args->skew_secs)},
              {"limit", debug(args->limit)});
    auto outcome = co_await service::get_correlated(state, std::move(*args), request.spans());
    co_return answer(request, service::map_fleet_answer(state->retry_after_secs, std::move(outcome)));
}

asio::awaitable<http::Response> buckets_handler(SharedAppState state, http::Request& request) {
    auto args = query_record<service::BucketsArguments>(request, service::contract::buckets);
    if (!args) co_return std::move(args.error());
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /buckets request", {"type", args->type},
              {"tag", shown(args->tag)}, {"tag_contains", shown(args->tag_contains)},
              {"field", shown(args->field)}, {"min_delta", shown(args->min_delta)},
              {"min_value", shown(args->min_value)}, {"from", shown(args->from)}, {"to", shown(args->to)},
              {"limit", shown(args->limit)});
    auto outcome = co_await service::get_buckets(state, std::move(*args), request.spans());
    co_return answer(request, service::map_fleet_answer(state->retry_after_secs, std::move(outcome)));
}

// Every route is a GET under /api/v1. The Fn pointer type makes all five handlers share one
// signature.
void register_fleet_routes(http::Router& router, SharedAppState state) {
    using Fn = asio::awaitable<http::Response> (*)(SharedAppState, http::Request&);
    const auto add = [&](std::string path, Fn fn) {
        // state and fn are captured by value, so each stored route keeps its own copies after this
        // function returns. The [&] capture of add is used only while registering.
        router.add("GET", std::move(path), [state, fn](http::Request& request) { return fn(state, request); });
    };
    add("/api/v1/overview", &overview_handler);
    add("/api/v1/episodes", &episodes_handler);
    add("/api/v1/correlated", &correlated_handler);
    add("/api/v1/health", &health_handler);
    add("/api/v1/buckets", &buckets_handler);
}

}  // namespace corvantis::handlers
