// Windows back end of the random source: ProcessPrng, the generator the system's own libraries
// use, which never fails once loaded; BCryptGenRandom where bcryptprimitives.dll lacks it.
#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <algorithm>

#include "platform/random.hpp"

namespace corvantis::platform {

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn load_process_prng() noexcept {
    const HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return nullptr;
    // The module stays loaded for the life of the process.
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
}

}  // namespace

bool try_fill_random(std::span<std::byte> out) noexcept {
    static const ProcessPrngFn process_prng = load_process_prng();
    auto* bytes = reinterpret_cast<PUCHAR>(out.data());
    if (process_prng != nullptr) return process_prng(bytes, out.size()) != FALSE;
    std::size_t done = 0;
    while (done < out.size()) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x7FFFFFFF));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += chunk;
    }
    return true;
}

}  // namespace corvantis::platform

#endif
