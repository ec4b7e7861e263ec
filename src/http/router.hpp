// Routes by method and raw path, and the layers every request passes on its way to a route:
// request timeout -> request log -> access rule -> trace -> body limit -> route. Paths match byte
// for byte, with no decoding or normalisation; anything unmatched is 404, a known path with another
// method 405. HEAD on a GET route runs the GET handler (the connection drops the body).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/message.hpp"

namespace corvantis::http {

// A route handler. The Request stays valid until the returned awaitable completes; a handler that
// is cancelled (request timeout, client gone) sees its pending operation fail with
// operation_aborted.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Decides whether a request may reach its route: nullopt lets it through, otherwise the answer to
// give instead. Runs inside the request's span (a logging::SpanScope is set around it).
using AccessRule = std::function<std::optional<Response>(const Request&)>;

class Router {
  public:
    // `path` is matched exactly, except that a last segment written "{name}" matches any one
    // non-empty segment (its value is Request::path_param()). `body_limit` replaces the
    // application's limit for this route.
    void add(std::string method, std::string path, Handler handler,
             std::optional<std::size_t> body_limit = std::nullopt);

    struct Route {
        std::string method;
        Handler handler;
        std::optional<std::size_t> body_limit;
    };
    enum class Outcome { Found, NotFound, MethodNotAllowed };
    struct Match {
        Outcome outcome = Outcome::NotFound;
        const Route* route = nullptr;
        std::string param;
        std::string allow;  // for 405: the path's methods, "GET,HEAD,POST"
    };
    Match find(std::string_view method, std::string_view path) const;

  private:
    struct PathRoutes {
        std::vector<Route> routes;
    };
    struct Pattern {
        std::string prefix;  // everything before the "{name}" segment, ending in "/"
        PathRoutes routes;
    };
    Match match_in(const PathRoutes& routes, std::string_view method) const;

    std::unordered_map<std::string, PathRoutes> exact_;
    std::vector<Pattern> patterns_;
};

// The server's timings are durations in milliseconds, so that tests can run them short; the
// configuration gives the request timeout in whole seconds (see timeout_from_secs).
struct AppOptions {
    // 0: no request timeout. Otherwise a request whose answer is not ready in time is abandoned
    // (its handler cancelled) and answered 503 with an empty body. A timeout longer than a
    // century cannot pass while the process runs and counts as none.
    std::chrono::milliseconds request_timeout{0};
    // The body limit of every route without its own.
    std::size_t body_limit = 1024;
    // When set, the request log runs: ids from this counter, the "request" span, start and
    // completion events, and X-Request-ID on every answer; and inside the access rule, the trace:
    // a debug span "http" with debug events when the request goes in and when its answer is ready.
    std::shared_ptr<std::atomic<std::uint64_t>> request_ids;
    // When set, the access rule runs before routing.
    AccessRule access;
    // How long a connection may take to send a request's header (and how long an idle keep-alive
    // connection stays open).
    std::chrono::milliseconds header_timeout{30'000};
    // The most header bytes a request may have (request line included). Generous, because a
    // series GET names up to 4,096 tags of 64 bytes (with their follow cursors) in its query
    // string; the header timeout still bounds how long a client may take to send it.
    std::size_t header_limit = 576 * 1024;
    // How long a piece of a streamed body may go without any byte reaching the peer before the
    // connection is closed (a peer that stopped reading).
    std::chrono::milliseconds stream_stall_timeout{30'000};
    // How often the server looks for connections that have waited for their next request since its
    // last look, to park them (a connection is parked after one to two of these periods of
    // silence), and for answers in the making since then, to watch for a client that has left.
    std::chrono::milliseconds park_sweep{1'000};
};

// A timeout from the configuration, given in whole seconds, as the options take it. Values too
// large for the duration saturate (a timeout that never passes).
std::chrono::milliseconds timeout_from_secs(std::uint64_t secs);

// A timeout for steps of one connection that run one after another (reading a request's header,
// answering a request): one timer that stays armed across steps instead of a timer set and
// cancelled for each. When it fires it either ends the step still running past its deadline or
// waits again for the deadline of the step now running. Deadlines must not decrease from one step
// to the next (the timeout is the same for every step). Used on the connection's strand only.
class RequestDeadline {
  public:
    explicit RequestDeadline(const boost::asio::any_io_executor& strand);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    // Until stop(), `expire` runs once the deadline has passed.
    void start(std::chrono::steady_clock::time_point deadline, std::function<void()> expire);
    void stop() noexcept;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

struct App {
    Router router;
    AppOptions options;

    // Runs the request through every layer and its route.
    boost::asio::awaitable<Response> respond(Request& request) const;
};

// The request id text of a counter value: its low 40 bits as 10 lowercase hex digits.
std::string format_request_id(std::uint64_t value);
// The counter's start value: milliseconds since the Unix epoch, low 40 bits; 0 before 1970.
std::uint64_t request_id_seed(std::chrono::system_clock::time_point now);

}  // namespace corvantis::http
