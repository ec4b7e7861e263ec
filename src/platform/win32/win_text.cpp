// UTF-16 conversions and error messages through the system's own converters and message tables.
#ifdef _WIN32
#include "platform/win32/win_text.hpp"

#include <fmt/format.h>
#include <windows.h>

namespace corvantis::platform::win32 {

// Measures with a null buffer first, then converts into a string of exactly that length; input is
// cut at INT_MAX units because the API takes an int length, and an empty input and a failed
// measure both give an empty result.
std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int length = static_cast<int>(std::min<std::size_t>(utf8.size(), 0x7FFFFFFF));
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), needed);
    return out;
}

// Same two-call pattern as to_wide, in the other direction.
std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int length = static_cast<int>(std::min<std::size_t>(wide.size(), 0x7FFFFFFF));
    const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

std::string error_text(unsigned long code) {
    wchar_t* text = nullptr;
    // FormatMessageW allocates the buffer itself, which LocalFree releases below; language 0 lets
    // the system choose the language.
    const DWORD got = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string message = got > 0 && text != nullptr ? to_utf8(std::wstring_view(text, got)) : std::string();
    if (text != nullptr) LocalFree(text);
    // System messages end with a full stop and a line break; the frame adds its own punctuation.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    // A code with no system message still yields text: 1234 gives "Unknown error 1234 (os error
    // 1234)".
    if (message.empty()) message = fmt::format("Unknown error {}", code);
    return fmt::format("{} (os error {})", message, code);
}

std::string last_error_text() {
    return error_text(GetLastError());
}

}  // namespace corvantis::platform::win32

#endif
