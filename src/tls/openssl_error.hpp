// The text of OpenSSL's pending error, for one-line messages.
#pragma once

#include <string>

namespace corvantis::tls {

// The oldest error on this thread's OpenSSL error queue ("unknown error" when there is none);
// the queue is cleared.
std::string take_openssl_error();

}  // namespace corvantis::tls
