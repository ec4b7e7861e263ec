// Unicode white space and trimming by it.
#include "text/space.hpp"

#include "text/utf8.hpp"

namespace corvantis::text {
namespace {

// The start of the valid sequence that ends at `end`, or `end` when the bytes before it do not end
// with one. Only a lead byte can start a valid sequence, so at most one candidate matches.
std::size_t last_sequence_start(std::string_view text, std::size_t end) noexcept {
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const Sequence sequence = sequence_at(text, end - back);
        if (sequence.valid && sequence.length == back) return end - back;
    }
    return end;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Sequence sequence = sequence_at(text, begin);
        if (!sequence.valid || !is_white_space(sequence.code_point)) break;
        begin += sequence.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = last_sequence_start(text, end);
        if (start == end || start < begin) break;
        if (!is_white_space(sequence_at(text, start).code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept {
    return trim(text).empty();
}

std::optional<std::string> non_blank(std::optional<std::string> text) {
    if (!text || is_blank(*text)) return std::nullopt;
    return text;
}

}  // namespace corvantis::text
