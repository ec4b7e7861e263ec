// Writing answers: the head text, whole answers in one gathered write straight to the socket, and
// bodies in pieces written as they are produced.
#include "http/response_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "http/log_target.hpp"
#include "http/server.hpp"
#include "http/transport.hpp"
#include "logging/log.hpp"

namespace corvantis::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool is_field(std::string_view name, std::string_view wanted) {
    return beast::iequals(name, wanted);
}

// A piece goes to the socket in as few sends as the socket takes: async_write's own condition
// hands the socket at most 64 KiB per send, four or more system calls per piece.
constexpr auto whole_piece = [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
};

// Sends the rest of a body piece by piece after the head and the first piece: chunked on HTTP/1.1,
// bare on HTTP/1.0 (the connection then closes). Each piece must be taken by the peer within
// `piece_timeout`, so a client that stops reading does not hold the answer's memory for good.
template <class Stream>
asio::awaitable<Written> write_pieces(Stream& stream, const std::string& head_text, std::string first,
                                      BodyPieces& more, bool chunked, std::chrono::milliseconds piece_timeout) {
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
    std::string piece = std::move(first);
    std::string next_piece;
    bool ended = false;
    bool head_sent = false;
    std::size_t body_bytes = 0;
    boost::system::error_code ec;
    auto& lowest = beast::get_lowest_layer(stream);
    while (!ec) {
        // The piece after this one is produced now, so that the chunk written below knows whether
        // it is the last.
        next_piece.clear();
        if (!ended) {
            try {
                ended = !more.next(next_piece);
            } catch (const std::exception& error) {
                // The head is out: the status cannot change any more. Ending the connection without
                // the body's end tells the peer that the answer is incomplete.
                CV_ERROR(kTarget, "Answer body failed, connection closed", {"error", error.what()});
                co_return Written{asio::error::make_error_code(asio::error::operation_aborted), body_bytes};
            }
        }
        const bool last = ended && next_piece.empty();
        std::string size_line;
        if (chunked && !piece.empty()) size_line = fmt::format("{:x}\r\n", piece.size());
        std::array<asio::const_buffer, 4> buffers{
            asio::buffer(head_sent ? std::string_view() : std::string_view(head_text)), asio::buffer(size_line),
            asio::buffer(piece), asio::const_buffer()};
        if (chunked) {
            if (last) {
                buffers[3] = asio::buffer(piece.empty() ? kLastChunk.substr(2) : kLastChunk);
            } else if (!piece.empty()) {
                buffers[3] = asio::buffer(kCrlf);
            }
        }
        lowest.expires_after(piece_timeout);
        co_await asio::async_write(stream, buffers, whole_piece, asio::redirect_error(asio::use_awaitable, ec));
        lowest.expires_never();
        head_sent = true;
        body_bytes += piece.size();
        if (last) break;
        piece.swap(next_piece);
    }
    co_return Written{ec, body_bytes};
}

}  // namespace

std::string response_head(const Response& response, unsigned version, bool keep_alive) {
    std::string out;
    std::size_t size = 96;
    for (const auto& entry : response.headers.entries()) size += entry.name.size() + entry.value.size() + 4;
    out.reserve(size);
    out += "HTTP/";
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    fmt::format_to(std::back_inserter(out), "{:03d}", response.status % 1000);
    out += ' ';
    const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
    out += reason;
    out += "\r\n";
    for (const auto& entry : response.headers.entries()) {
        if (is_field(entry.name, "content-length") || is_field(entry.name, "connection") ||
            is_field(entry.name, "transfer-encoding"))
            continue;
        out += entry.name;
        out += ": ";
        out += entry.value;
        out += "\r\n";
    }
    // A body in pieces or a stream has no length known up front: chunked on HTTP/1.1; on HTTP/1.0
    // the connection's close ends it.
    const bool open_ended = response.more || response.stream;
    if (has_content_length(response.status) && !open_ended) {
        out += "Content-Length: ";
        fmt::format_to(std::back_inserter(out), "{}", response.body.size());
        out += "\r\n";
    } else if (has_content_length(response.status) && version >= 11) {
        out += "Transfer-Encoding: chunked\r\n";
    }
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

// Head and body go out in one gathered write; a body in pieces follows its head piece by piece.
template <class Stream>
asio::awaitable<Written> write_response(Stream& stream, Response response, unsigned version, bool keep_alive,
                                        bool head, std::chrono::milliseconds piece_timeout) {
    const std::string head_text = response_head(response, version, keep_alive);
    const bool with_body = !head && has_content_length(response.status);
    if (response.more && with_body) {
        co_return co_await write_pieces(stream, head_text, std::move(response.body), *response.more,
                                        version >= 11, piece_timeout);
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text), asio::buffer(response.body)};
    if (!with_body) buffers[1] = asio::const_buffer();
    boost::system::error_code ec;
    co_await asio::async_write(transport(stream), buffers, asio::redirect_error(asio::use_awaitable, ec));
    co_return Written{ec, with_body ? response.body.size() : 0};
}

template asio::awaitable<Written> write_response(listen::TcpStream&, Response, unsigned, bool, bool,
                                                 std::chrono::milliseconds);
template asio::awaitable<Written> write_response(listen::TlsStream&, Response, unsigned, bool, bool,
                                                 std::chrono::milliseconds);

}  // namespace corvantis::http
