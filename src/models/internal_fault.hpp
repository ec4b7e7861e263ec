// The exception that marks a broken internal invariant. Outside input never raises it; the actor,
// dispatcher and request boundaries catch it, answer with a storage error and keep serving.
#pragma once

#include <stdexcept>
#include <string>

namespace corvantis::models {

class InternalFault : public std::logic_error {
  public:
    explicit InternalFault(const std::string& message) : std::logic_error(message) {}
};

}  // namespace corvantis::models
