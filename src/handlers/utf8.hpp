// UTF-8 checks of request input: where the first invalid sequence starts and how long its maximal
// invalid subpart is, and the lossy repair that the query-string decoder applies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::handlers {

struct Utf8Error {
    std::size_t valid_up_to = 0;  // bytes of valid text before the fault
    std::optional<std::size_t>
        error_length;  // 1 to 3: the maximal invalid subpart; none: text ends inside a sequence
};

// The first fault of `text`, or nothing when it is valid UTF-8.
std::optional<Utf8Error> find_utf8_error(std::string_view text) noexcept;

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe_utf8_error(const Utf8Error& error);

// `bytes` with every maximal invalid subpart replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace corvantis::handlers
