// The exception for a broken internal invariant. Outside input never raises it; the actor, dispatcher
// and request boundaries catch it, fail the one operation (a request gets 500) and keep serving.
#pragma once

#include <stdexcept>

namespace corvantis {

class InternalFault : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

}  // namespace corvantis
