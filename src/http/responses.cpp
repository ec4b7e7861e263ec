// Ready-made answers and the JSON error bodies of the handlers.
#include "http/responses.hpp"

#include "json/writer.hpp"
#include "text/ascii.hpp"

namespace corvantis::http {

Response empty_response(unsigned status) {
    return Response{status, {}, {}};
}

Response text_response(unsigned status, std::string body) {
    Response response{status, {}, std::move(body)};
    response.headers.add("content-type", std::string(kTextPlain));
    return response;
}

Response json_response(unsigned status, std::string json) {
    Response response{status, {}, std::move(json)};
    response.headers.add("content-type", std::string(kApplicationJson));
    return response;
}

// Pulls the first piece at once. When next reports no more, the pieces object is dropped and the
// answer is sent whole, so response_head gives it a Content-Length. Otherwise response.more keeps
// the pieces and the rest goes out chunked (or bare on HTTP/1.0). `pieces` must not be null.
Response json_pieces_response(unsigned status, std::unique_ptr<BodyPieces> pieces) {
    std::string first;
    // `first` keeps its bytes even when next returns false, since false only says that no piece
    // follows.
    const bool more = pieces->next(first);
    Response response = json_response(status, std::move(first));
    if (more) response.more = std::move(pieces);
    return response;
}

Response json_error_response(unsigned status, std::string_view message) {
    std::string body = "{\"error\":";
    json::append_string(body, message);
    body += '}';
    return json_response(status, std::move(body));
}

Response bad_request_response(const logging::SpanStack& spans, std::string_view message) {
    CV_LOG_IN(spans, logging::Level::Debug, "corvantis::handlers", "request rejected", {"error", message});
    return json_error_response(400, message);
}

Response busy_response(std::string_view message, std::uint64_t retry_after_secs) {
    Response response = json_error_response(503, message);
    // Zero means no hint, so no Retry-After header is added.
    if (retry_after_secs != 0) response.headers.add("retry-after", std::to_string(retry_after_secs));
    return response;
}

Response storage_error_response() {
    return json_error_response(500, "internal storage error");
}

Response payload_too_large_response() {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

bool is_json_content_type(std::string_view content_type) {
    // With no ';' find gives npos and the whole value is kept; e.g. " Application/JSON ;
    // charset=utf-8" trims to "Application/JSON" and matches.
    std::string_view media = content_type.substr(0, content_type.find(';'));
    auto blank = [](char c) {
        // The six ASCII whitespace characters are trimmed from both ends.
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!media.empty() && blank(media.front())) media.remove_prefix(1);
    while (!media.empty() && blank(media.back())) media.remove_suffix(1);
    return text::equals_ignoring_ascii_case(media, kApplicationJson);
}

}  // namespace corvantis::http
