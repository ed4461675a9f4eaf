/*
 * Converts text between UTF-8 and the UTF-16 that wide Windows calls take, turns error codes and
 * console output into UTF-8 text, and closes kernel handles automatically. Conversions ask the
 * system for the needed length first and then fill a string of that size. Both error_text and
 * console_bytes_to_utf8 pass their wide text through to_utf8. Handle has a single owner at a time:
 * moving or releasing it leaves the source empty.
 */
#pragma once
// Helpers shared by the Windows sources of the platform layer (included only by *_win.cpp).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace zovik::platform::win {

inline std::wstring to_wide(std::string_view s) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty input is answered here. The
    // length is passed explicitly, so the view needs no terminator.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string to_utf8(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                            nullptr);
    return s;
}

// The system's text for an error code, in UTF-8, without the trailing line break.
inline std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the text and stores its address in buf, hence the cast and the
    // LocalFree below. Inserts are ignored because no arguments are supplied for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    std::string s = to_utf8(w);
    // A code without system text still gives a message, such as "error 12345".
    if (s.empty()) s = "error " + std::to_string(code);
    return s;
}

inline bool valid_utf8(std::string_view s) {
    // MB_ERR_INVALID_CHARS makes malformed input fail with 0 instead of being converted with
    // replacement characters.
    return s.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                            static_cast<int>(s.size()), nullptr, 0) > 0;
}

// Output of console programs arrives in the OEM code page unless the program wrote UTF-8.
inline std::string console_bytes_to_utf8(const std::string& bytes) {
    if (valid_utf8(bytes)) return bytes;
    int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return bytes;
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return to_utf8(w);
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    // Both values count as empty because CreateFileW reports failure with INVALID_HANDLE_VALUE,
    // while calls such as CreateJobObjectW return null.
    explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    // The old handle is closed before the new one is stored, so h must not be the handle already
    // held.
    void reset(HANDLE h = nullptr) {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace zovik::platform::win
