// The level filter: reading directives and deciding per target.
#include <algorithm>
#include <array>
#include <cctype>

#include "logging/log.hpp"
#include "text/ascii.hpp"

namespace corvantis::logging {
namespace {

// The index of "off" in the name table. It is above every level, so a directive with this
// threshold enables nothing.
constexpr std::uint8_t kOff = 5;

std::string_view trim(std::string_view s) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The threshold is the table index, compared with the Level's numeric value in enabled. Matching
// ignores case, so "WARN" gives 3.
std::optional<std::uint8_t> parse_threshold(std::string_view text) noexcept {
    static constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info",
                                                               "warn",  "error", "off"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (text::equals_ignoring_ascii_case(text, kNames[i])) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

// Targets must be non-empty and use only letters, digits, '_' and ':'. "a::b" passes; "a-b" and ""
// fail.
bool is_target(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
    });
}

// `target` is `prefix` itself or lies below it ("a::b" covers "a::b::c", not "a::bc").
bool covers(std::string_view prefix, std::string_view target) noexcept {
    if (!target.starts_with(prefix)) return false;
    // An empty prefix, which is a bare level directive, covers every target. For "a::b" against
    // "a::bc", the remainder "c" does not start with "::", so it is not covered.
    return prefix.empty() || target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

// The default filter is one catch-all directive at Info.
Filter::Filter() : directives_{{std::string(), static_cast<std::uint8_t>(Level::Info)}} {
    min_threshold_ = static_cast<std::uint8_t>(Level::Info);
}

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    // Starts with no directives. A string without a bare level therefore leaves uncovered targets
    // disabled.
    filter.directives_.clear();
    while (true) {
        const std::size_t comma = directives.find(',');
        const std::string_view item = trim(directives.substr(0, comma));
        // Empty items, from ",," or a trailing comma, are skipped.
        if (!item.empty()) {
            std::string_view target;
            std::string_view level = item;
            // An item without '=' is a bare level with an empty target. "corvantis::listen=debug"
            // yields that target with threshold 1.
            if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
                target = trim(item.substr(0, eq));
                level = trim(item.substr(eq + 1));
                // Only an item with '=' has its target checked, so "=debug" fails on its empty
                // target.
                if (!is_target(target)) return std::nullopt;
            }
            const auto threshold = parse_threshold(level);
            if (!threshold) return std::nullopt;
            // A later directive for the same target replaces the earlier one.
            auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                     [&](const Directive& d) { return d.target == target; });
            if (same != filter.directives_.end()) {
                same->threshold = *threshold;
            } else {
                filter.directives_.push_back({std::string(target), *threshold});
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    // A string of only commas or blanks is rejected rather than producing a filter that disables
    // everything.
    if (filter.directives_.empty()) return std::nullopt;
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // min_threshold_ is the lowest threshold. "warn,corvantis::listen=debug" gives 1, so enabled
    // rejects Trace at once.
    filter.min_threshold_ = kOff;
    for (const Directive& d : filter.directives_)
        filter.min_threshold_ = std::min(filter.min_threshold_, d.threshold);
    return filter;
}

Filter Filter::parse_or_info(const char* directives) {
    if (directives == nullptr) return Filter();
    // Any parse failure falls back to Info silently; the bad string is not reported.
    return parse(directives).value_or(Filter());
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const auto wanted = static_cast<std::uint8_t>(level);
    if (wanted < min_threshold_) return false;
    // Longest target first, so the first directive that covers the target is the one that wins.
    for (const Directive& d : directives_) {
        if (covers(d.target, target)) return wanted >= d.threshold;
    }
    // Reached only when no catch-all directive was given and none covers the target.
    return false;
}

std::optional<Level> Filter::max_level() const noexcept {
    // Everything is off, as with "off" or "a=off,b=off", so no level can pass.
    if (min_threshold_ >= kOff) return std::nullopt;
    return static_cast<Level>(min_threshold_);
}

}  // namespace corvantis::logging
