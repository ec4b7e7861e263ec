// Windows back end of the machine and process facts.
#ifdef _WIN32
#include "platform/system_info.hpp"

#include <fmt/format.h>
#include <windows.h>

#include <bit>
#include <cstdlib>

#include "platform/std_output.hpp"
#include "platform/win32/win_text.hpp"

namespace corvantis::platform {

namespace {
constexpr unsigned kFallbackProcessors = 8;
}  // namespace

// Counts the set bits of the process affinity mask, so a mask of 0b1011 gives 3; if the mask
// cannot be read or is zero, the system's processor count is used, and kFallbackProcessors when
// that is zero too.
unsigned processor_count() noexcept {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors == 0 ? kFallbackProcessors : info.dwNumberOfProcessors;
}

std::optional<std::string> host_name() {
    DWORD size = 0;
    // Called with no buffer only to learn the length, which then includes the terminating null;
    // the second call overwrites size with the characters copied without it, so the resize drops
    // that null.
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return std::nullopt;
    name.resize(size);
    if (name.empty()) return std::nullopt;
    return win32::to_utf8(name);
}

std::filesystem::path program_data_dir() {
    // An unset or empty ProgramData falls back to the fixed location below.
    const wchar_t* value = _wgetenv(L"ProgramData");
    if (value != nullptr && *value != L'\0') return std::filesystem::path(value);
    return std::filesystem::path(L"C:\\ProgramData");
}

// Failure is never returned: the message goes to stderr and the process aborts.
void set_environment(const char* name, const char* value) {
    // The C runtime's copy (getenv) and the process environment (child processes) both change.
    if (_putenv_s(name, value) != 0) {
        write_stderr(fmt::format("fatal: cannot set the environment variable {}\n", name));
        std::abort();
    }
}

}  // namespace corvantis::platform

#endif
