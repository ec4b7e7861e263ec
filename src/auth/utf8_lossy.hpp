// Text helpers for decoded credentials: lossy UTF-8 reading and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::auth {

// Copies `bytes`, replacing each maximal invalid UTF-8 subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (encoded as UTF-8) from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace corvantis::auth
