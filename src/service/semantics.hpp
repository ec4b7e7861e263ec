// The data-semantics document: one Markdown text, built into the program, that says what the
// records mean and what every query computes. The HTTP route "/api/v1/semantics", the MCP
// server's initialize instructions and its get_semantics tool all hand out these same bytes.
#pragma once

#include <string_view>

namespace corvantis::service {

std::string_view semantics_document() noexcept;

}  // namespace corvantis::service
