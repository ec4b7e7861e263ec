// The configuration template printed by `--config` without a value, and the check that warns
// about secrets still holding their template values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvantis::config {

struct ValidatedConfig;

inline constexpr std::string_view kTemplateSenderSecret = "plumvoxgandy";
inline constexpr std::string_view kTemplateReaderSecret = "brickmoaty";
inline constexpr std::string_view kTemplateMcpSecret = "junoplaxw";

// The whole template, without the final line feed; `series_inflight` is the value printed.
std::string config_template(unsigned long long series_inflight);

// Writes the template (with this machine's processor count) and a line feed to standard output.
// False when standard output could not take all of it.
bool print_config_template();

// The auth keys whose secrets equal their template values, in the order sender, reader, MCP.
std::vector<std::string> template_default_secrets(const ValidatedConfig& config);

}  // namespace corvantis::config
