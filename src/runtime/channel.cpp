// Non-template parts of the bounded channel.
#include "runtime/channel.hpp"

#include <stdexcept>

namespace corvantis::runtime::detail {

void check_channel_capacity(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("mpsc bounded channel requires buffer > 0");
}

}  // namespace corvantis::runtime::detail
