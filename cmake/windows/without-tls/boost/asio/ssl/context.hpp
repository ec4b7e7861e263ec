// A TLS configuration for a build without TLS: the type exists so that the transport code compiles,
// but no value of it is ever made (configuration validation refuses every TLS setting).
#pragma once

namespace boost::asio::ssl {

class context {
  public:
    context() = delete;
};

}  // namespace boost::asio::ssl
