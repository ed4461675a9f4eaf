#pragma once
// The arguments of a helper program as UTF-8: on Windows split from the raw command line by
// CommandLineToArgvW (the rules the quoting must match), elsewhere argv itself.
#include <string>
#include <vector>

#include <cstdint>
#include <filesystem>

#include "utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

inline std::vector<std::string> helper_args(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; w && i < n; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(len > 0 ? static_cast<size_t>(len - 1) : 0, '\0');
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
        out.push_back(s);
    }
    LocalFree(w);
#else
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

inline std::string to_hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string from_hex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// True when descriptor / handle number `value` is open in this process on a file whose path
// contains `name`.
inline bool handle_open_on(const std::string& value, const std::string& name) {
    std::string target;
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value)));
    wchar_t buf[1024];
    DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, 0);
    if (n > 0 && n < 1024) target = path_utf8(std::filesystem::path(std::wstring(buf, n)));
#else
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + value).c_str(), buf, sizeof buf);
    if (n > 0) target.assign(buf, static_cast<size_t>(n));
#endif
    return !target.empty() && target.find(name) != std::string::npos;
}
