// Ready-made answers: plain text, JSON, and the error answers that handlers return ({"error": ...}
// bodies for 400, 415, 500 and 503, Retry-After on a busy 503).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "logging/log.hpp"

namespace corvantis::http {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// Status and an empty body, no Content-Type.
Response empty_response(unsigned status);
// Content-Type "text/plain; charset=utf-8".
Response text_response(unsigned status, std::string body);
// Content-Type "application/json"; `json` is already serialised.
Response json_response(unsigned status, std::string json);
// Content-Type "application/json", the body written by `pieces`. An
// answer that ends within its first piece is sent whole, with a Content-Length like any other.
Response json_pieces_response(unsigned status, std::unique_ptr<BodyPieces> pieces);

// {"error": message} with Content-Type "application/json".
Response json_error_response(unsigned status, std::string_view message);
// 400 {"error": message}, after logging "request rejected" (debug, "corvantis::handlers") in the
// request's spans.
Response bad_request_response(const logging::SpanStack& spans, std::string_view message);
// 503 {"error": message}, with Retry-After when `retry_after_secs` is not 0.
Response busy_response(std::string_view message, std::uint64_t retry_after_secs);
// 500 {"error": "internal storage error"}.
Response storage_error_response();
// 413 "Failed to buffer the request body: length limit exceeded" as plain text.
Response payload_too_large_response();

// Whether a Content-Type value names JSON: the media type before any ";", trimmed, equal to
// "application/json" ignoring ASCII case.
bool is_json_content_type(std::string_view content_type);

}  // namespace corvantis::http
