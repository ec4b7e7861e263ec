// The fleet routes. The handlers only read the query string: every argument check and its message
// belongs to the fleet operations.
#include "handlers/fleet.hpp"

#include <fmt/format.h>

#include "handlers/handlers.hpp"
#include "handlers/log_target.hpp"
#include "handlers/query_string.hpp"
#include "handlers/request_values.hpp"
#include "http/responses.hpp"
#include "models/optional_text.hpp"
#include "service/fleet.hpp"

namespace corvantis::handlers {
namespace {

namespace asio = boost::asio;
using logging::Level;
using service::SharedAppState;

// The value of a required field.
std::string required(QueryValues& values, std::size_t index) {
    return std::move(*values[index]);
}

http::Response answer(const http::Request& request, std::expected<std::string, service::ServiceError> body) {
    if (!body) return service_error_response(request.spans(), std::move(body.error()));
    return http::json_response(200, std::move(*body));
}

}  // namespace

asio::awaitable<http::Response> overview_handler(SharedAppState state, http::Request& request) {
    auto values = read_query_record(request.query(), query_records::overview);
    if (!values) co_return query_refusal_response(values.error());
    auto& v = *values;  // type, tag, tag_contains, samples, from, to
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /overview request", {"type", *v[0]}, {"tag", shown(v[1])},
              {"tag_contains", shown(v[2])}, {"samples", shown(v[3])}, {"from", shown(v[4])}, {"to", shown(v[5])});
    auto outcome = co_await service::get_overview(state, required(v, 0), std::move(v[1]), std::move(v[2]),
                                                  std::move(v[3]), std::move(v[4]), std::move(v[5]), request.spans());
    co_return answer(request, service::format_overview_result(state->retry_after_secs, std::move(outcome)));
}

asio::awaitable<http::Response> health_handler(SharedAppState state, http::Request& request) {
    auto values = read_query_record(request.query(), query_records::health);
    if (!values) co_return query_refusal_response(values.error());
    auto& v = *values;  // type, tag, tag_contains, samples, rtt_warn_ns, limit, from, to
    if (v[6] || v[7]) {
        co_return service_error_response(request.spans(),
                                         service::service_error::BadRequest{"health does not accept from or to"});
    }
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /health request", {"type", *v[0]}, {"tag", shown(v[1])},
              {"tag_contains", shown(v[2])}, {"samples", shown(v[3])}, {"rtt_warn_ns", shown(v[4])},
              {"limit", shown(v[5])});
    auto outcome = co_await service::get_health(state, required(v, 0), std::move(v[1]), std::move(v[2]),
                                                std::move(v[3]), std::move(v[4]), std::move(v[5]), request.spans());
    co_return answer(request, service::map_fleet_answer(state->retry_after_secs, std::move(outcome)));
}

asio::awaitable<http::Response> episodes_handler(SharedAppState state, http::Request& request) {
    auto values = read_query_record(request.query(), query_records::episodes);
    if (!values) co_return query_refusal_response(values.error());
    auto& v = *values;
    // type, tag, tag_contains, samples, from, to, field, min_delta, min_value, gap, limit, direction, kind
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /episodes request", {"type", *v[0]}, {"tag", shown(v[1])},
              {"tag_contains", shown(v[2])}, {"samples", shown(v[3])}, {"from", shown(v[4])}, {"to", shown(v[5])},
              {"field", shown(v[6])}, {"min_delta", shown(v[7])}, {"min_value", shown(v[8])}, {"gap", shown(v[9])},
              {"limit", shown(v[10])}, {"direction", shown(v[11])}, {"kind", shown(v[12])});
    service::EpisodesArguments args{required(v, 0), std::move(v[1]),  std::move(v[2]),  std::move(v[3]),
                                    std::move(v[4]), std::move(v[5]),  std::move(v[6]),  std::move(v[7]),
                                    std::move(v[8]), std::move(v[9]),  std::move(v[10]), std::move(v[11]),
                                    std::move(v[12])};
    auto outcome = co_await service::get_episodes(state, std::move(args), request.spans());
    co_return answer(request, service::format_episodes_result(state->retry_after_secs, std::move(outcome)));
}

asio::awaitable<http::Response> correlated_handler(SharedAppState state, http::Request& request) {
    auto values = read_query_record(request.query(), query_records::correlated);
    if (!values) co_return query_refusal_response(values.error());
    auto& v = *values;
    // type, tag, tag_contains, field, samples, min_delta, min_value, gap, skew_secs, limit, from, to
    // Debug forms: the type quoted, an optional field None or Some("text"), so that an absent field and
    // one given empty stay apart.
    const auto debug = [](const std::optional<std::string>& value) { return models::debug_text(value); };
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /correlated request", {"type", fmt::format("{:?}", *v[0])},
              {"tag", debug(v[1])}, {"tag_contains", debug(v[2])}, {"field", debug(v[3])}, {"samples", debug(v[4])},
              {"from", debug(v[10])}, {"to", debug(v[11])}, {"min_delta", debug(v[5])}, {"min_value", debug(v[6])},
              {"gap", debug(v[7])}, {"skew_secs", debug(v[8])}, {"limit", debug(v[9])});
    service::CorrelatedArguments args{required(v, 0), std::move(v[1]), std::move(v[2]),  std::move(v[3]),
                                      std::move(v[4]), std::move(v[10]), std::move(v[11]), std::move(v[5]),
                                      std::move(v[6]), std::move(v[7]), std::move(v[8]),  std::move(v[9])};
    auto outcome = co_await service::get_correlated(state, std::move(args), request.spans());
    co_return answer(request, service::map_fleet_answer(state->retry_after_secs, std::move(outcome)));
}

asio::awaitable<http::Response> buckets_handler(SharedAppState state, http::Request& request) {
    auto values = read_query_record(request.query(), query_records::buckets);
    if (!values) co_return query_refusal_response(values.error());
    auto& v = *values;  // type, tag, tag_contains, field, min_delta, min_value, from, to, limit
    CV_LOG_IN(request.spans(), Level::Debug, kTarget, "GET /buckets request", {"type", *v[0]}, {"tag", shown(v[1])},
              {"tag_contains", shown(v[2])}, {"field", shown(v[3])}, {"min_delta", shown(v[4])},
              {"min_value", shown(v[5])}, {"from", shown(v[6])}, {"to", shown(v[7])}, {"limit", shown(v[8])});
    service::BucketsArguments args{required(v, 0),  std::move(v[3]), std::move(v[1]), std::move(v[2]),
                                   std::move(v[4]), std::move(v[5]), std::move(v[6]), std::move(v[7]),
                                   std::move(v[8])};
    auto outcome = co_await service::get_buckets(state, std::move(args), request.spans());
    co_return answer(request, service::map_fleet_answer(state->retry_after_secs, std::move(outcome)));
}

void register_fleet_routes(http::Router& router, SharedAppState state) {
    using Fn = asio::awaitable<http::Response> (*)(SharedAppState, http::Request&);
    const auto add = [&](std::string path, Fn fn) {
        router.add("GET", std::move(path), [state, fn](http::Request& request) { return fn(state, request); });
    };
    add("/api/v1/overview", &overview_handler);
    add("/api/v1/episodes", &episodes_handler);
    add("/api/v1/correlated", &correlated_handler);
    add("/api/v1/health", &health_handler);
    add("/api/v1/buckets", &buckets_handler);
}

}  // namespace corvantis::handlers
