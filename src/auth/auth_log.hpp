// Debug events of the access rule under the target "corvantis::auth". Messages and request facts
// only: secrets and header values are never passed here.
#pragma once

#include <string_view>

namespace corvantis::auth {

void log_failure(std::string_view message);
void log_access(std::string_view message, std::string_view method, std::string_view path,
                std::string_view role);

}  // namespace corvantis::auth
