// --uninstall-service NAME: stops the service when it runs, removes its account's grants on the log
// and TLS directories and deletes it. Log and TLS files stay on disk.
#pragma once

#include <string>

#include "winsvc/install.hpp"

namespace corvantis::winsvc {

inline constexpr std::chrono::seconds kStopWaitLimit{30};
inline constexpr std::chrono::milliseconds kStopPollInterval{500};

CommandOutcome uninstall_service_core(Os& os, Clock& clock, const std::string& name);

}  // namespace corvantis::winsvc
