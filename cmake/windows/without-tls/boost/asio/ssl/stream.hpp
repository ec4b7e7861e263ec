// A TLS stream for a build without TLS: reads and writes pass to the next layer, and the handshake
// and the shutdown fail with "operation not supported". It is never made at run time: a listener
// holds no TLS configuration on this build.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "context.hpp"

namespace boost::asio::ssl {

class stream_base {
  public:
    enum handshake_type { client, server };
};

template <class NextLayer>
class stream : public stream_base {
  public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    stream(NextLayer&& next, context&) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    template <class Token>
    auto async_handshake(handshake_type, Token&& token) {
        return fail(std::forward<Token>(token));
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return fail(std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    template <class Token>
    auto fail(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                boost::asio::post(next_.get_executor(), [handler = std::move(handler)]() mutable {
                    std::move(handler)(
                        boost::system::error_code(boost::asio::error::operation_not_supported));
                });
            },
            token);
    }

    NextLayer next_;
};

}  // namespace boost::asio::ssl
