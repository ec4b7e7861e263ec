// The legacy SSE transport: GET "/mcp/sse" opens a session and keeps its event stream open; the
// agent posts each JSON-RPC request to "/mcp/message/{session_id}", which answers an empty 200 at
// once, and the JSON-RPC answer arrives as an event on the stream. Delivery never waits: a session
// whose channel is full (64 events, or 64 MiB) or whose stream is gone is dropped.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "mcp/state.hpp"

namespace corvantis::mcp {

boost::asio::awaitable<http::Response> sse_connect_handler(std::shared_ptr<const McpState> state,
                                                           http::Request& request);
boost::asio::awaitable<http::Response> sse_message_handler(std::shared_ptr<const McpState> state,
                                                           http::Request& request);

// Puts one event into the session's channel without waiting. When the channel is full or its
// stream gone, the event is dropped and so is the session: its map entry is removed.
boost::asio::awaitable<void> deliver_to_session(SessionSender sender, std::shared_ptr<SessionMap> sessions,
                                                std::string session_id, std::string event);

// 503 "Service Unavailable" (plain text) with Retry-After unless the seconds are 0.
http::Response service_unavailable_response(std::uint64_t retry_after_secs);

// The 16 bytes as 32 lowercase hex digits, in the order given.
std::string session_id_text(const std::array<unsigned char, 16>& bytes);

// "event: endpoint\ndata: /mcp/message/<id>\n\n" and "data: <json>\n\n".
std::string endpoint_event(std::string_view session_id);
std::string data_event(std::string_view data);

}  // namespace corvantis::mcp
