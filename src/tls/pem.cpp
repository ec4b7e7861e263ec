// PEM scanning and Base64 bodies.
#include "tls/pem.hpp"

#include <fmt/format.h>

#include "auth/base64.hpp"

namespace corvantis::tls {
namespace {

// Only ASCII white space counts here, unlike text::is_blank, which tests for Unicode white space.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The label of a "-----<kind> LABEL-----" line, or nothing when the line is not one.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view kind) {
    // The prefix includes its trailing space, so for BEGIN the line "-----BEGIN CERTIFICATE-----"
    // yields the label "CERTIFICATE".
    std::string prefix = fmt::format("-----{} ", kind);
    constexpr std::string_view suffix = "-----";
    // The size check keeps the prefix and suffix from sharing characters, so the substr length
    // never goes negative; an empty label between them is accepted.
    if (!line.starts_with(prefix) || line.size() < prefix.size() + suffix.size() || !line.ends_with(suffix)) {
        return std::nullopt;
    }
    return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

}  // namespace

std::optional<std::string_view> PemReader::next_line() {
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    // After a last line with no newline, pos_ becomes size()+1, which the >= check above still
    // treats as the end.
    pos_ = end + 1;
    // Trimming also strips the '\r' of CRLF line endings.
    return trim(line);
}

std::expected<std::optional<PemSection>, std::string> PemReader::next() {
    std::optional<std::string_view> label;
    while (!label) {
        auto line = next_line();
        // Running out of lines before any BEGIN line is the normal end: an empty optional, not an
        // error.
        if (!line) return std::optional<PemSection>{};
        label = boundary_label(*line, "BEGIN");
    }
    std::string body;
    while (true) {
        auto line = next_line();
        if (!line) {
            // Each error moves pos_ to the end, so every later next() returns nothing.
            pos_ = text_.size();
            return std::unexpected(fmt::format("section '{}' has no END line", *label));
        }
        if (auto end_label = boundary_label(*line, "END")) {
            if (*end_label != *label) {
                pos_ = text_.size();
                return std::unexpected(
                    fmt::format("END line of '{}' closes section '{}'", *end_label, *label));
            }
            break;
        }
        // Blanks inside the line are dropped as well, so the decoder sees only the Base64
        // characters.
        for (char c : *line) {
            if (!is_blank(c)) body.push_back(c);
        }
    }
    // Decoding starts only after the matching END line, so a missing or mismatched END line is
    // reported before any Base64 fault.
    auto decoded = auth::decode_base64(body, auth::Base64Padding::Required);
    if (!decoded) {
        pos_ = text_.size();
        return std::unexpected(fmt::format("section '{}' holds invalid base64", *label));
    }
    // The label views into text_, so it is copied into its own string.
    return PemSection{std::string(*label), DerBytes(decoded->begin(), decoded->end())};
}

}  // namespace corvantis::tls
