// UTF-8 validity and the Unicode white-space test used for optional texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::config {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// True when every character of `text` has the Unicode White_Space property (also for "").
// `text` must be valid UTF-8.
bool is_all_white_space(std::string_view text) noexcept;

// An optional text made only of white space counts as absent; a kept text is not trimmed.
std::optional<std::string> non_blank(std::optional<std::string> text);

}  // namespace corvantis::config
