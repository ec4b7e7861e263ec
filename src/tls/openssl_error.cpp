// The oldest error of OpenSSL's per-thread error queue as one line of text; the queue is cleared.
#include "tls/openssl_error.hpp"

#include <openssl/err.h>

namespace corvantis::tls {

std::string take_openssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace corvantis::tls
