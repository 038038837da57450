#pragma once

// Text across the Win32 boundary: the program keeps UTF-8, Windows takes and gives UTF-16. Only
// wide (W) calls are made, since the narrow ones go through the ANSI code page and lose every
// character outside it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "core/handle.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::win32 {

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
inline std::wstring to_wide(std::string_view text) {
    if (text.empty())
        return {};
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              size);
    return out;
}

// UTF-16 to UTF-8; none when the text holds an unpaired surrogate, which no UTF-8 text can say.
inline std::optional<std::string> to_utf8_strict(std::wstring_view text) {
    if (text.empty())
        return std::string();
    const int size =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          out.data(), size, nullptr, nullptr);
    return out;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string to_utf8(std::wstring_view text) {
    if (text.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              size, nullptr, nullptr);
    return out;
}

// The system's message for an error code, in the user's language, without the line break
// FormatMessage ends it with.
inline std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty())
        return "error " + std::to_string(code);
    return to_utf8(text);
}

// The system's message for the calling thread's last error.
inline std::string last_error_text() {
    return error_text(::GetLastError());
}

// The message followed by " (os error N)", the form the update flow reports.
inline std::string error_text_with_number(DWORD code) {
    return error_text(code) + " (os error " + std::to_string(code) + ")";
}

inline void close_handle(HANDLE handle) {
    ::CloseHandle(handle);
}

// Owns a kernel handle and closes it on every path out.
class UniqueHandle : public Handle<HANDLE, close_handle> {
  public:
    // CreateFile and a few others say "none" with INVALID_HANDLE_VALUE rather than null.
    explicit UniqueHandle(HANDLE handle = nullptr) noexcept
        : Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
};

} // namespace velmora::win32
