// The head of an answer as written on the wire: status line, the answer's fields in order, then
// Content-Length and the Connection field the keep-alive decision needs.
#include <gtest/gtest.h>

#include "http/server.hpp"

namespace corvantis::http {
namespace {

TEST(HttpResponseHead, StatusFieldsLengthAndConnection) {
    // The body is 14 bytes long, so each case for this answer expects "Content-Length: 14".
    Response accepted{202, {}, R"({"sequence":0})"};
    accepted.headers.add("content-type", "application/json");
    accepted.headers.add("x-request-id", "00000000ff");
    // A 204 answer is expected with no Content-Length at all.
    Response no_content{204, {}, ""};
    Response stale_fields{503, {}, ""};
    // The caller's own Content-Length and connection fields are expected to be dropped: only
    // retry-after survives, followed by a Content-Length of 0 taken from the empty body.
    stale_fields.headers.add("Content-Length", "99");
    stale_fields.headers.add("connection", "upgrade");
    stale_fields.headers.add("retry-after", "5");

    struct Case {
        const Response* response;
        unsigned version;
        bool keep_alive;
        std::string expected;
    };
    // HTTP/1.1 writes "Connection: close" only when not keeping alive, while HTTP/1.0 writes
    // "Connection: keep-alive" only when keeping alive. Each version's default needs no field.
    const Case cases[] = {
        {&accepted, 11, true,
         "HTTP/1.1 202 Accepted\r\ncontent-type: application/json\r\nx-request-id: 00000000ff\r\n"
         "Content-Length: 14\r\n\r\n"},
        {&accepted, 11, false,
         "HTTP/1.1 202 Accepted\r\ncontent-type: application/json\r\nx-request-id: 00000000ff\r\n"
         "Content-Length: 14\r\nConnection: close\r\n\r\n"},
        {&accepted, 10, true,
         "HTTP/1.0 202 Accepted\r\ncontent-type: application/json\r\nx-request-id: 00000000ff\r\n"
         "Content-Length: 14\r\nConnection: keep-alive\r\n\r\n"},
        {&accepted, 10, false,
         "HTTP/1.0 202 Accepted\r\ncontent-type: application/json\r\nx-request-id: 00000000ff\r\n"
         "Content-Length: 14\r\n\r\n"},
        {&no_content, 11, true, "HTTP/1.1 204 No Content\r\n\r\n"},
        {&stale_fields, 11, true,
         "HTTP/1.1 503 Service Unavailable\r\nretry-after: 5\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The comparison is of the whole string, so field order, casing and the final blank line
        // all count.
        EXPECT_EQ(response_head(*c.response, c.version, c.keep_alive), c.expected);
    }
}

}  // namespace
}  // namespace corvantis::http
