// The request and response types that route handlers see. Handlers include this header only;
// the Beast-based connection code that fills a Request and writes a Response stays in the server
// core's own files (connection, body reader, response writer, stream sender).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace corvantis::http {

// Header fields in the order they were received or added. Names compare without regard to ASCII
// letter case; values are kept byte for byte.
class Headers {
  public:
    struct Entry {
        std::string name;
        std::string value;
    };

    // The first field of this name, if any.
    std::optional<std::string_view> find(std::string_view name) const;
    // Appends a field, keeping any of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of this name by one field.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t count) { entries_.reserve(count); }

  private:
    std::vector<Entry> entries_;
};

// The rest of a body too large to build whole, written piece by piece as the connection sends it.
// Pieces are produced on the connection's task, at most one ahead of the piece being sent.
class BodyPieces {
  public:
    virtual ~BodyPieces() = default;
    // Appends the next piece of the body to `out` (empty on entry); false once no piece follows the
    // one just appended. An exception ends the answer unfinished: the connection closes without
    // the body's end, so that the peer cannot take a part for the whole.
    virtual bool next(std::string& out) = 0;
};

// The body of an answer that stays open, such as an event stream: pieces produced one by one after
// the head has gone out. On HTTP/1.1 they are sent with chunked framing; the connection closes
// once the stream has ended. While it is open the connection reads from the peer, so a peer that
// hangs up is noticed at once; the stream is then destroyed unfinished (its pending next() is
// cancelled first). A piece that makes no progress for AppOptions::stream_stall_timeout closes the
// connection the same way. A drain does not cut an open stream: it must end by itself.
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    // The next piece (an empty one is skipped), or nullopt at the end.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// An answer. The body is sent whole with a Content-Length; or, when `more` is set, `body` is its
// first piece and `more` writes the rest as it is sent; or, when `stream` is set, the body is
// streamed after the head (`body` and `more` are then ignored). Bodies in pieces and streams go
// chunked on HTTP/1.1 and up to the connection's close on HTTP/1.0. The connection drops the body
// for HEAD requests. The request timeout covers producing the Response, not sending it.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<BodyPieces> more = nullptr;
    std::shared_ptr<BodyStream> stream = nullptr;
};

// Thrown by a handler that cannot answer at all: the request gets no answer, its connection
// closes, and the text is logged as the connection's failure. The server goes on.
class RequestAbandoned : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where the connection keeps what a Request needs from it: the body that has not been read yet.
// Implemented by the connection over its transport.
class BodySource {
  public:
    // The whole body, or the answer to give instead when it is longer than `limit` (413) or
    // cannot be read (the connection then closes). Answers "Expect: 100-continue" before it reads.
    // A read cut off by the request's cancellation or by the peer's departure throws
    // operation_aborted: the request is abandoned without an answer of its own.
    virtual boost::asio::awaitable<std::expected<std::string, Response>> read_body(std::size_t limit) = 0;

  protected:
    ~BodySource() = default;
};

class RequestDeadline;

// One request as the router and the handlers see it. The target and path are the raw bytes of the
// request line: nothing is decoded or normalised.
class Request {
  public:
    Request(std::string method, std::string target, Headers headers, BodySource* body);

    const std::string& method() const noexcept { return method_; }
    // The whole request target, for example "/api/v1/latest?tag=a&type=client".
    const std::string& target() const noexcept { return target_; }
    // The target up to the first "?".
    std::string_view path() const noexcept;
    // The text after the first "?", empty when there is none.
    std::string_view query() const noexcept;
    const Headers& headers() const noexcept { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const { return headers_.find(name); }

    // The value of a "{name}" segment of the route that matched, empty when there is none.
    std::string_view path_param() const noexcept { return path_param_; }

    // Reads the whole body under the route's limit. On failure the error is the complete answer
    // to return (413 "Failed to buffer the request body: length limit exceeded"). A read that is
    // abandoned (request timeout, client gone) throws operation_aborted, as a cancelled handler's
    // pending operation does. A request without a body yields the empty text. The body is read
    // once: a second call yields the empty text.
    boost::asio::awaitable<std::expected<std::string, Response>> read_body();

    // The span stack of this request (the "request" span with its id, when the request log runs).
    // Events logged for the request go into it: CV_LOG_IN(req.spans(), ...).
    const logging::SpanStack& spans() const noexcept { return spans_; }

    // Set by the server's layers.
    void set_spans(logging::SpanStack spans) { spans_ = std::move(spans); }
    void set_body_limit(std::size_t limit) noexcept { body_limit_ = limit; }
    std::size_t body_limit() const noexcept { return body_limit_; }
    void set_path_param(std::string value) { path_param_ = std::move(value); }
    // The connection's deadline clock for the request timeout; without one the timeout layer
    // keeps a timer of its own.
    void set_deadline(RequestDeadline* deadline) noexcept { deadline_ = deadline; }
    RequestDeadline* deadline() const noexcept { return deadline_; }
    // Set when the request is answered on its connection's own task and this signal cancels
    // what that task awaits: the request timeout then needs no task of its own.
    void set_task_cancel(boost::asio::cancellation_signal* cancel) noexcept { task_cancel_ = cancel; }
    boost::asio::cancellation_signal* task_cancel() const noexcept { return task_cancel_; }

  private:
    std::string method_;
    std::string target_;
    Headers headers_;
    BodySource* body_;
    std::size_t body_limit_ = 0;
    std::string path_param_;
    logging::SpanStack spans_;
    RequestDeadline* deadline_ = nullptr;
    boost::asio::cancellation_signal* task_cancel_ = nullptr;
};

}  // namespace corvantis::http
