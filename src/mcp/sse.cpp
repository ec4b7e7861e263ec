// SSE sessions: connect, message, delivery, the per-session cleanup task and the session stream.
#include "mcp/sse.hpp"

#include <atomic>
#include <cstddef>
#include <span>

#include "http/responses.hpp"
#include "logging/log.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/gates.hpp"
#include "mcp/log_target.hpp"
#include "platform/random.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace corvantis::mcp {

namespace asio = boost::asio;

namespace {

// Connect throws this through RequestAbandoned when the OS random source fails, so no session ID
// is made from any other source.
constexpr std::string_view kEntropyFailure =
    "OS entropy source unavailable — cannot generate secure session ID";

// The body of an open GET "/mcp/sse": the session's events in order, ending once every sender is
// gone and the queue is empty. Dropping it (stream ended, peer gone) fires the session's
// stream-dropped signal.
class SessionStream final : public http::BodyStream {
  public:
    SessionStream(runtime::Receiver<std::string> events,
                  std::shared_ptr<std::atomic<std::size_t>> queued_bytes,
                  runtime::OneshotSender<bool> dropped)
        : events_(std::move(events)), queued_bytes_(std::move(queued_bytes)), dropped_(std::move(dropped)) {}

    // Each event taken off the channel subtracts its size, the same amount deliver_to_session
    // added. For example, a 40-byte event adds 40 on delivery and subtracts 40 here, so the
    // counter measures bytes still waiting.
    asio::awaitable<std::optional<std::string>> next() override {
        std::optional<std::string> event = co_await events_.receive();
        if (event) queued_bytes_->fetch_sub(event->size());
        co_return event;
    }

  private:
    runtime::Receiver<std::string> events_;
    // This counter is shared with the SessionSender held in the session map.
    std::shared_ptr<std::atomic<std::size_t>> queued_bytes_;
    // The matching receiver waits in session_cleanup_task, whose receive returns once this member
    // is destroyed with the stream.
    runtime::OneshotSender<bool> dropped_;  // never sent: its end is the signal
};

// Takes the session out of the table if it is still there; true when this call took it. Its sender
// is dropped after the table is unlocked, before the caller resumes.
asio::awaitable<bool> remove_session(std::shared_ptr<SessionMap> sessions, std::string session_id) {
    // The sender is declared outside the locked block so it is destroyed only after the write
    // guard is released.
    std::optional<SessionSender> removed;
    {
        auto table = co_await sessions->write();
        if (auto it = table->find(session_id); it != table->end()) {
            removed = std::move(it->second);
            table->erase(it);
        }
    }
    co_return removed.has_value();
}

// Waits for the session's stream to be dropped, then removes the session (if nothing did before).
asio::awaitable<void> session_cleanup_task(std::string session_id, std::shared_ptr<SessionMap> sessions,
                                           runtime::OneshotReceiver<bool> dropped) {
    (void)co_await dropped.receive();
    // The ID is copied because session_id is still needed for the log line after the copy is moved
    // away.
    std::string id = session_id;
    const bool removed = co_await remove_session(std::move(sessions), std::move(id));
    // When delivery or anything else already removed the session, nothing is logged.
    if (!removed) co_return;
    CV_DEBUG(kTarget, "MCP SSE session cleaned up on disconnect", {"session", session_id});
}

// This uses 16 random bytes, or nothing if the OS source fails; the caller turns nothing into an
// abandoned request.
std::optional<std::string> new_session_id() {
    std::array<unsigned char, 16> bytes{};
    if (!platform::try_fill_random(std::as_writable_bytes(std::span(bytes)))) return std::nullopt;
    return session_id_text(bytes);
}

http::Response event_stream_response(std::shared_ptr<http::BodyStream> stream) {
    http::Response response;
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    response.stream = std::move(stream);
    return response;
}

}  // namespace

// Each byte becomes two lowercase hex digits, high nibble first. For example, 0xA7 gives "a7", so
// an ID is always 32 characters.
std::string session_id_text(const std::array<unsigned char, 16>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (unsigned char b : bytes) {
        id += kDigits[b >> 4];
        id += kDigits[b & 0x0F];
    }
    return id;
}

// The endpoint event tells the client where to POST its messages; the path matches the
// "/mcp/message/{session_id}" route.
std::string endpoint_event(std::string_view session_id) {
    return "event: endpoint\ndata: /mcp/message/" + std::string(session_id) + "\n\n";
}

std::string data_event(std::string_view data) {
    std::string event;
    event.reserve(data.size() + 8);
    event += "data: ";
    event += data;
    event += "\n\n";
    return event;
}

// A retry_after_secs of 0 omits the Retry-After header.
http::Response service_unavailable_response(std::uint64_t retry_after_secs) {
    http::Response response = http::text_response(503, "Service Unavailable");
    if (retry_after_secs != 0) response.headers.add("retry-after", std::to_string(retry_after_secs));
    return response;
}

// fetch_add reserves the bytes before sending, so concurrent deliveries cannot both fit into the
// same remaining room. With a prior total of 900 and a 200-byte event, the send is tried only if
// 1,100 is within kSessionQueueBytes.
asio::awaitable<void> deliver_to_session(SessionSender sender, std::shared_ptr<SessionMap> sessions,
                                         std::string session_id, std::string event) {
    const std::size_t size = event.size();
    runtime::SendStatus status = runtime::SendStatus::Full;
    // When the byte budget is exceeded, status stays Full, so the log reports "full" for that case
    // too.
    if (sender.queued_bytes->fetch_add(size) + size <= kSessionQueueBytes) {
        status = sender.events.try_send(std::move(event));
    }
    if (status == runtime::SendStatus::Ok) co_return;
    // On any refusal the reservation is undone, and the session is removed from the map, which
    // drops the map's sender.
    sender.queued_bytes->fetch_sub(size);
    CV_DEBUG(kTarget, "MCP SSE reply channel full or closed — dropping session", {"session", session_id},
             {"channel", status == runtime::SendStatus::Closed ? "closed" : "full"});
    (void)co_await remove_session(std::move(sessions), std::move(session_id));
}

asio::awaitable<http::Response> sse_connect_handler(std::shared_ptr<const McpState> state,
                                                    http::Request& request) {
    // Host and Origin are checked before access, so a rebinding request gets the 403 rather than a
    // 401.
    if (auto refusal = check_host_and_origin(request, state->loopback_listener))
        co_return std::move(*refusal);
    if (auto refusal = check_mcp_auth(state->app->mcp_secret, request.headers()))
        co_return std::move(*refusal);
    auto [events_tx, events_rx] = runtime::make_channel<std::string>(kSessionChannelCapacity);
    const std::optional<std::string> id = new_session_id();
    if (!id) throw http::RequestAbandoned(std::string(kEntropyFailure));
    SessionSender sender{std::move(events_tx), std::make_shared<std::atomic<std::size_t>>(0)};
    std::size_t session_count = 0;
    bool admitted = false;
    bool closing = false;
    {
        // Counting and inserting happen under one write lock, so concurrent connects cannot push
        // the map past max_sessions.
        auto table = co_await state->sessions->write();
        session_count = table->size();
        // Once shutdown has begun the reaper has emptied the map or is about to: a session opened
        // now would keep its stream, and the server, open.
        closing = state->shutdown_rx.borrow();
        if (!closing && session_count < state->max_sessions) {
            table->insert_or_assign(*id, sender);
            admitted = true;
        }
    }
    // Shutdown and a full map both answer 503; only the full map is logged.
    if (closing) co_return service_unavailable_response(state->app->retry_after_secs);
    if (!admitted) {
        CV_DEBUG(kTarget, "MCP SSE session rejected — session map at capacity",
                 {"session_count", session_count}, {"max_sessions", state->max_sessions});
        co_return service_unavailable_response(state->app->retry_after_secs);
    }
    CV_DEBUG(kTarget, "MCP SSE session established", {"session", *id});
    // The counter is copied here because the sender itself is moved into the first delivery below.
    auto queued_bytes = sender.queued_bytes;
    std::shared_ptr<SessionMap> sessions = state->sessions;
    std::string session_id = *id;
    std::string endpoint = endpoint_event(*id);
    // The endpoint event is queued first and goes through the same byte budget as every reply.
    co_await deliver_to_session(std::move(sender), std::move(sessions), std::move(session_id),
                                std::move(endpoint));
    // The oneshot sender goes into the stream and the receiver into the cleanup task, so dropping
    // the stream is what triggers removal.
    auto [dropped_tx, dropped_rx] = runtime::make_oneshot<bool>();
    const auto executor = co_await asio::this_coro::executor;
    // This detached task lives until the stream is dropped.
    runtime::spawn(executor, session_cleanup_task(*id, state->sessions, std::move(dropped_rx)));  // detached
    co_return event_stream_response(std::make_shared<SessionStream>(
        std::move(events_rx), std::move(queued_bytes), std::move(dropped_tx)));
}

asio::awaitable<http::Response> sse_message_handler(std::shared_ptr<const McpState> state,
                                                    http::Request& request) {
    std::optional<std::string> secret = state->app->mcp_secret;
    // admit_message runs Host and Origin, both body limits and access before the session lookup,
    // so a refused client never learns whether an ID exists.
    auto body = co_await admit_message(std::move(secret), state->loopback_listener, request);
    if (!body) co_return std::move(body.error());
    // The path parameter is percent-decoded with '+' kept literal before lookup, so "%61b" finds
    // the session "ab".
    const std::string id = text::percent_decode(request.path_param(), text::PlusSign::Literal);
    std::optional<SessionSender> sender;
    {
        // The sender is copied under a read lock, so parsing, dispatch and delivery run without
        // holding the table.
        auto table = co_await state->sessions->read();
        if (auto it = table->find(id); it != table->end()) {
            sender = it->second;
        } else {
            CV_DEBUG(kTarget, "MCP session not found", {"session", id});
        }
    }
    if (!sender) co_return http::text_response(404, "Session not found");
    std::optional<JsonRpcResponse> reply;
    // UTF-8 is checked first because parse_jsonrpc_request expects a valid UTF-8 body.
    if (!text::is_valid(*body)) {
        reply = invalid_utf8_error();
    } else if (auto parsed = parse_jsonrpc_request(*body); !parsed) {
        reply = parse_error(parsed.error());
    } else {
        service::SharedAppState app = state->app;
        reply = co_await dispatch_jsonrpc(std::move(app), std::move(*parsed), state->allow_collect);
    }
    // When dispatch returns nothing, as for a notification, no event is queued.
    if (reply) {
        std::string event = data_event(serialize_jsonrpc_response(*reply));
        std::shared_ptr<SessionMap> sessions = state->sessions;
        std::string session_id = id;
        co_await deliver_to_session(std::move(*sender), std::move(sessions), std::move(session_id),
                                    std::move(event));
    }
    // The POST answers an empty 200 once the session is found, even if delivery just dropped it;
    // the reply itself travels on the session's stream.
    co_return http::empty_response(200);
}

}  // namespace corvantis::mcp
