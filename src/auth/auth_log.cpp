// Debug events of the access rule.
#include "auth/auth_log.hpp"

namespace corvantis::auth {

void log_failure(std::string_view message) { (void)message; }

void log_access(std::string_view message, std::string_view method, std::string_view path,
                std::string_view role) {
    (void)message;
    (void)method;
    (void)path;
    (void)role;
}

}  // namespace corvantis::auth
