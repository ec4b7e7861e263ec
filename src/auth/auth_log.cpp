// Debug events of the access rule under "corvantis::auth".
#include "auth/auth_log.hpp"

#include "logging/log.hpp"

namespace corvantis::auth {
namespace {
constexpr std::string_view kTarget = "corvantis::auth";
}

void log_failure(std::string_view message) {
    CV_DEBUG(kTarget, message);
}

void log_access(std::string_view message, std::string_view method, std::string_view path,
                std::string_view role) {
    CV_DEBUG(kTarget, message, {"method", method}, {"path", path}, {"role", role});
}

}  // namespace corvantis::auth
