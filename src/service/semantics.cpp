#include "service/semantics.hpp"

namespace corvantis::service {
namespace {

constexpr std::string_view kDocument = "# Corvantis Data Semantics\n";

}  // namespace

std::string_view semantics_document() noexcept { return kDocument; }

}  // namespace corvantis::service
