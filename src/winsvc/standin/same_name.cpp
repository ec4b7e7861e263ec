// Names compared as Windows compares them: every character of both sides mapped to upper case one
// to one, then compared exactly. The table and the reasons for its choice of mappings come from
// tools/upper_case_table.py.
#ifndef _WIN32
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "text/utf8.hpp"
#include "winsvc/os.hpp"
#include "winsvc/standin/upper_case_runs.hpp"

namespace corvantis::winsvc {

namespace {

char32_t simple_upper(char32_t c) {
    // Beyond the Basic Multilingual Plane Windows sees two surrogate units, which have no case.
    if (c > 0xFFFF) return c;
    const auto* run =
        std::lower_bound(std::begin(standin::kUpperRuns), std::end(standin::kUpperRuns), c,
                         [](const standin::UpperRun& r, char32_t code) { return r.last < code; });
    if (run == std::end(standin::kUpperRuns) || c < run->first || (c - run->first) % run->step != 0) return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

// The upper case of the character at `at`, which moves past it.
char32_t upper_at(std::string_view text, std::size_t& at) {
    const text::Sequence sequence = text::sequence_at(text, at);
    at += sequence.length;
    return simple_upper(sequence.valid ? sequence.code_point : text::replacement_code_point);
}

}  // namespace

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (upper_at(a, i) != upper_at(b, j)) return false;
    }
    return i == a.size() && j == b.size();
}

}  // namespace corvantis::winsvc
#endif
