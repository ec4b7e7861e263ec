// What a fuzz target does when an invariant breaks: say which one, show the input, and abort so
// libFuzzer keeps the input as a crash file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvantis::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) noexcept {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what, std::string_view input) {
    std::fprintf(stderr, "invariant broken: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
                 static_cast<int>(input.size() > 4096 ? 4096 : input.size()), input.data());
    std::abort();
}

#define CORVANTIS_FUZZ_CHECK(condition, input)                                                   \
    do {                                                                                          \
        if (!(condition)) ::corvantis::fuzz::broken(#condition, (input));                         \
    } while (false)

}  // namespace corvantis::fuzz
