// Answers whose body is written in pieces as the connection sends it: chunked on HTTP/1.1 with the
// connection kept, up to the close on HTTP/1.0, no body for HEAD, a small answer whole with its
// Content-Length, and a piece that fails ending the connection without the body's end.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "http/responses.hpp"
#include "http_test_support.hpp"

namespace corvantis::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = test::bhttp;
using test::Client;
using test::get;
using test::TestServer;

// "piece 0 piece 1 ..." written `pieces` pieces of `size` bytes; throws at piece `fail_at`.
class CountingPieces final : public BodyPieces {
  public:
    CountingPieces(int pieces, std::size_t size, int fail_at = -1)
        : pieces_(pieces), size_(size), fail_at_(fail_at) {}
    bool next(std::string& out) override {
        if (written_ == fail_at_) throw std::runtime_error("piece failed");
        out.append(text_of(written_, size_));
        return ++written_ < pieces_;
    }
    static std::string text_of(int piece, std::size_t size) {
        std::string text = "piece " + std::to_string(piece) + " ";
        text.resize(size, static_cast<char>('a' + piece % 26));
        return text;
    }
    static std::string whole(int pieces, std::size_t size) {
        std::string all;
        for (int i = 0; i < pieces; ++i) all += text_of(i, size);
        return all;
    }

  private:
    int pieces_;
    std::size_t size_;
    int fail_at_;
    int written_ = 0;
};

std::shared_ptr<App> make_pieces_app() {
    auto app = std::make_shared<App>();
    const auto add = [&](std::string path, int pieces, std::size_t size, int fail_at) {
        app->router.add("GET", std::move(path), [=](Request&) -> asio::awaitable<Response> {
            co_return json_pieces_response(200, std::make_unique<CountingPieces>(pieces, size, fail_at));
        });
    };
    add("/many", 40, 70'000, -1);
    add("/one", 1, 50, -1);
    add("/broken", 10, 70'000, 3);
    return app;
}

TEST(HttpBodyPieces, ChunkedOnHttp11AndTheConnectionStays) {
    TestServer server;
    const auto port = server.start(make_pieces_app());
    Client client(port);
    auto many = client.request(get("/many"));
    EXPECT_EQ(many.result_int(), 200);
    EXPECT_EQ(many["content-type"], "application/json");
    EXPECT_EQ(many["transfer-encoding"], "chunked");
    EXPECT_EQ(many.count("content-length"), 0u);
    EXPECT_EQ(many.body(), CountingPieces::whole(40, 70'000));
    // Still in step on the same connection: a one-piece answer goes out whole, with its length.
    auto one = client.request(get("/one"));
    EXPECT_EQ(one["content-length"], "50");
    EXPECT_EQ(one.count("transfer-encoding"), 0u);
    EXPECT_EQ(one.body(), CountingPieces::whole(1, 50));
    // HEAD: the head of the chunked answer, no body, and the connection stays in step.
    auto head = client.request("HEAD /many HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(head["transfer-encoding"], "chunked");
    EXPECT_TRUE(head.body().empty());
    EXPECT_EQ(client.request(get("/one")).body(), CountingPieces::whole(1, 50));
}

TEST(HttpBodyPieces, Http10BodyEndsWithTheConnection) {
    TestServer server;
    const auto port = server.start(make_pieces_app());
    Client client(port);
    auto many = client.request("GET /many HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(many.count("transfer-encoding"), 0u);
    EXPECT_EQ(many.count("content-length"), 0u);
    EXPECT_EQ(many.body(), CountingPieces::whole(40, 70'000));
    EXPECT_TRUE(client.closed_without_bytes());
}

TEST(HttpBodyPieces, FailedPieceEndsTheConnectionWithoutTheBodysEnd) {
    TestServer server;
    const auto port = server.start(make_pieces_app());
    Client client(port);
    client.send(get("/broken"));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    bhttp::read(client.socket(), buffer, parser, ec);
    EXPECT_TRUE(ec == bhttp::error::partial_message || ec == asio::error::connection_reset) << ec.message();
    EXPECT_FALSE(parser.is_done());
}

}  // namespace
}  // namespace corvantis::http
