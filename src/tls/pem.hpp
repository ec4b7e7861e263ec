// PEM scanner: walks "-----BEGIN X-----" ... "-----END X-----" sections and decodes their bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::tls {

using DerBytes = std::vector<std::uint8_t>;

struct PemSection {
    std::string label;  // e.g. "CERTIFICATE", "PRIVATE KEY"
    DerBytes der;
};

// Reads sections one at a time, so a caller can stop after the one it wants. Text outside sections
// is ignored; a section without its END line, an END line of another label or a body that is not
// Base64 is an error (a one-line text); after an error the reader is at the end of the text.
class PemReader {
  public:
    explicit PemReader(std::string_view text) : text_(text) {}
    // The next section, nothing at the end of the text, or the error.
    std::expected<std::optional<PemSection>, std::string> next();

  private:
    std::optional<std::string_view> next_line();
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace corvantis::tls
