// Route lookup and the request layers: timeout, request log, access rule, trace, body limit.
#include "http/router.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <limits>
#include <optional>

#include "http/log_target.hpp"
#include "http/responses.hpp"

namespace corvantis::http {

namespace asio = boost::asio;
using logging::Level;

namespace {

constexpr std::string_view kLogTarget = "corvantis";

// Above this a timeout cannot pass while the process runs; treating it as "none" also keeps the
// deadline arithmetic from overflowing.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24) * 365 * 100;

}  // namespace

std::string format_request_id(std::uint64_t value) {
    return fmt::format("{:010x}", value & 0xFF'FFFF'FFFFULL);
}

std::uint64_t request_id_seed(std::chrono::system_clock::time_point now) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (millis < 0) return 0;
    return static_cast<std::uint64_t>(millis) & 0xFF'FFFF'FFFFULL;
}

std::chrono::milliseconds timeout_from_secs(std::uint64_t secs) {
    constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
    if (secs > kMaxSecs) return std::chrono::milliseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

void Router::add(std::string method, std::string path, Handler handler,
                 std::optional<std::size_t> body_limit) {
    Route route{std::move(method), std::move(handler), body_limit};
    const auto open = path.rfind("/{");
    if (open != std::string::npos && path.back() == '}' && path.find('/', open + 1) == std::string::npos) {
        std::string prefix = path.substr(0, open + 1);
        for (auto& pattern : patterns_) {
            if (pattern.prefix == prefix) {
                pattern.routes.routes.push_back(std::move(route));
                return;
            }
        }
        patterns_.push_back(Pattern{std::move(prefix), PathRoutes{{std::move(route)}}});
        return;
    }
    exact_[std::move(path)].routes.push_back(std::move(route));
}

Router::Match Router::match_in(const PathRoutes& routes, std::string_view method) const {
    Match match;
    const Route* get = nullptr;
    for (const auto& route : routes.routes) {
        if (route.method == method) {
            match.outcome = Outcome::Found;
            match.route = &route;
            return match;
        }
        if (route.method == "GET") get = &route;
    }
    if (method == "HEAD" && get != nullptr) {
        match.outcome = Outcome::Found;
        match.route = get;
        return match;
    }
    match.outcome = Outcome::MethodNotAllowed;
    for (const auto& route : routes.routes) {
        if (!match.allow.empty()) match.allow += ',';
        match.allow += route.method;
        if (route.method == "GET") match.allow += ",HEAD";
    }
    return match;
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
    if (auto it = exact_.find(std::string(path)); it != exact_.end()) return match_in(it->second, method);
    for (const auto& pattern : patterns_) {
        if (!path.starts_with(pattern.prefix)) continue;
        const std::string_view rest = path.substr(pattern.prefix.size());
        if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
        Match match = match_in(pattern.routes, method);
        match.param = std::string(rest);
        return match;
    }
    return Match{};
}

namespace {

// The route of a request, or the router's own answer (404, 405) with `route` left null.
std::optional<Response> find_route(const App& app, Request& request, const Router::Route*& route) {
    const auto match = app.router.find(request.method(), request.path());
    if (match.outcome == Router::Outcome::NotFound) return empty_response(404);
    if (match.outcome == Router::Outcome::MethodNotAllowed) {
        Response response = empty_response(405);
        response.headers.add("allow", match.allow);
        return response;
    }
    request.set_body_limit(match.route->body_limit.value_or(app.options.body_limit));
    if (!match.param.empty()) request.set_path_param(match.param);
    route = match.route;
    return std::nullopt;
}

// The trace of one request that passed the access rule: a debug span around the route with an event
// when the request goes in and one when its answer is ready. Costs one level test when debug
// events of the server are off.
class RequestTrace {
  public:
    void begin(Request& request) {
        if (!logging::enabled(Level::Debug, kTarget)) return;
        outer_ = request.spans();
        request.set_spans(logging::enter_span(outer_, kTarget, "http", Level::Debug,
                                              {{"method", request.method()}, {"path", request.path()}}));
        CV_LOG_IN(request.spans(), Level::Debug, kTarget, "request received");
        started_ = std::chrono::steady_clock::now();
    }

    // The answer is ready: the end event, inside the span, which the events after it leave.
    void end(Request& request, unsigned status) {
        if (!started_) return;
        const auto elapsed = std::chrono::steady_clock::now() - *started_;
        CV_LOG_IN(request.spans(), Level::Debug, kTarget, "response ready", {"status", status},
                  {"elapsed_us", std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()});
        started_.reset();
        request.set_spans(std::move(outer_));
    }

  private:
    logging::SpanStack outer_;
    std::optional<std::chrono::steady_clock::time_point> started_;
};

// The request log, the access rule, the trace and the route in one coroutine (a coroutine per layer
// cost a frame per layer on every request). 5xx answers of the route are reported at error level.
asio::awaitable<Response> run_layers(const App& app, Request& request) {
    std::string id;
    if (app.options.request_ids) {
        id = format_request_id(app.options.request_ids->fetch_add(1));
        request.set_spans(logging::enter_span(request.spans(), "request", Level::Debug, {{"req", id}}));
        CV_LOG_IN(request.spans(), Level::Debug, kLogTarget, "Request started", {"method", request.method()},
                  {"path", request.path()});
    }
    std::optional<Response> refusal;
    if (app.options.access) {
        logging::SpanScope scope(request.spans());
        refusal = app.options.access(request);
    }
    Response response;
    if (refusal) {
        response = std::move(*refusal);
    } else {
        // The trace belongs to the HTTP API's router, as the request log does.
        RequestTrace trace;
        if (app.options.request_ids) trace.begin(request);
        const Router::Route* route = nullptr;
        if (std::optional<Response> early = find_route(app, request, route)) {
            response = std::move(*early);
        } else {
            const auto cancellation = co_await asio::this_coro::cancellation_state;
            try {
                response = co_await route->handler(request);
            } catch (const RequestAbandoned&) {
                throw;
            } catch (const std::exception& error) {
                // A cancelled handler's failure belongs to whoever cancelled it (the timeout answers).
                if (cancellation.cancelled() != asio::cancellation_type::none) throw;
                CV_LOG_IN(request.spans(), Level::Error, kTarget, "handler failed",
                          {"error", error.what()});
                response = json_error_response(500, "internal server error");
            }
        }
        trace.end(request, response.status);
        if (response.status >= 500) {
            CV_LOG_IN(request.spans(), Level::Error, kTarget, "response failed",
                      {"status", response.status}, {"method", request.method()}, {"path", request.path()});
        }
    }
    if (app.options.request_ids) {
        CV_LOG_IN(request.spans(), Level::Debug, kLogTarget, "Request completed", {"status", response.status});
        response.headers.set("x-request-id", id);
    }
    co_return response;
}

}  // namespace

struct RequestDeadline::State : std::enable_shared_from_this<State> {
    explicit State(const asio::any_io_executor& strand) : timer(strand) {}

    void arm(std::chrono::steady_clock::time_point at) {
        armed = true;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->armed = false;
            if (!ec) self->fired();
        });
    }

    void fired() {
        if (!expire) return;  // idle: the next request arms it again
        if (std::chrono::steady_clock::now() < deadline) {
            arm(deadline);  // armed for an earlier request that has ended
            return;
        }
        auto run = std::move(expire);
        expire = nullptr;
        run();
    }

    asio::steady_timer timer;
    bool armed = false;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> expire;
};

RequestDeadline::RequestDeadline(const asio::any_io_executor& strand) : state_(std::make_shared<State>(strand)) {}

RequestDeadline::~RequestDeadline() {
    state_->expire = nullptr;
    state_->timer.cancel();
}

void RequestDeadline::start(std::chrono::steady_clock::time_point deadline, std::function<void()> expire) {
    state_->deadline = deadline;
    state_->expire = std::move(expire);
    // An armed timer fires at or before this deadline (deadlines only grow) and waits again.
    if (!state_->armed) state_->arm(deadline);
}

void RequestDeadline::stop() noexcept {
    state_->expire = nullptr;
}

namespace {

// Stops a request's deadline however its coroutine ends, even when the frame is destroyed while
// suspended.
struct StopOnExit {
    RequestDeadline* deadline;
    ~StopOnExit() {
        if (deadline != nullptr) deadline->stop();
    }
};

}  // namespace

asio::awaitable<Response> App::respond(Request& request) const {
    const std::chrono::milliseconds timeout = options.request_timeout;
    if (timeout <= std::chrono::milliseconds::zero() || timeout > kLongestTimeout) {
        co_return co_await run_layers(*this, request);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (request.deadline() != nullptr && request.task_cancel() != nullptr) {
        // The request runs on its connection's own task, which the connection's signal cancels:
        // no task of its own is needed. The answer is decided as in the spawned case below.
        bool timed_out = false;
        asio::cancellation_signal* cancel = request.task_cancel();
        request.deadline()->start(deadline, [&timed_out, cancel] {
            timed_out = true;
            cancel->emit(asio::cancellation_type::terminal);
        });
        const StopOnExit stop_on_exit{request.deadline()};
        std::optional<Response> answer;
        std::exception_ptr failure;
        try {
            answer = co_await run_layers(*this, request);
        } catch (...) {
            failure = std::current_exception();
        }
        request.deadline()->stop();
        if (timed_out) {
            // The connection's task goes on serving: clear the cancellation it has seen.
            co_await asio::this_coro::reset_cancellation_state();
            co_return empty_response(503);
        }
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*answer);
    }
    // The deadline cancels the inner work when it comes first. (Cheaper than racing two spawned
    // coroutines: only the inner work is spawned, to give it its own cancellation.)
    struct Race {
        asio::cancellation_signal cancel;
        bool timed_out = false;
    };
    auto race = std::make_shared<Race>();
    const auto executor = co_await asio::this_coro::executor;
    const auto expire = [race] {
        race->timed_out = true;
        race->cancel.emit(asio::cancellation_type::terminal);
    };
    std::optional<asio::steady_timer> own_timer;
    const StopOnExit stop_on_exit{request.deadline()};
    if (request.deadline() != nullptr) {
        request.deadline()->start(deadline, expire);
    } else {
        own_timer.emplace(executor, deadline);
        own_timer->async_wait([expire](const boost::system::error_code& ec) {
            if (!ec) expire();
        });
    }
    // Cancelling this request from outside (the client went away) reaches the inner work too.
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    if (outer.is_connected()) {
        outer.assign([race](asio::cancellation_type type) { race->cancel.emit(type); });
    }
    auto [failure, response] = co_await asio::co_spawn(
        executor, run_layers(*this, request),
        asio::bind_cancellation_slot(race->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    if (outer.is_connected()) outer.clear();
    if (own_timer) own_timer->cancel();
    if (request.deadline() != nullptr) request.deadline()->stop();
    if (race->timed_out) co_return empty_response(503);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(response);
}

}  // namespace corvantis::http
