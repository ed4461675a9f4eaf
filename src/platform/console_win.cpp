// Windows console output: WriteConsoleW on a real console (any text shows); for a redirected
// handle the text must fit the console's output code page, in which it is then written.
#include "platform/console.h"

#include "platform/win_util.h"

#include <cstdio>

namespace zovik::platform {

bool write_console_line(const std::string& utf8_line) {
    std::fflush(stdout);  // keep the order with anything written through stdio before
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return true;  // nowhere to write: nothing to fall back from
    std::wstring wide = win::to_wide(utf8_line);
    if (!utf8_line.empty() && wide.empty()) return false;  // not UTF-8 at all
    wide.push_back(L'\n');

    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        DWORD written = 0;
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return true;
    }

    UINT cp = GetConsoleOutputCP();
    if (cp == 0) cp = GetACP();  // no console at all: the system's ANSI code page
    std::string bytes;
    if (cp == CP_UTF8) {
        bytes = utf8_line + "\n";
    } else {
        BOOL used_default = FALSE;
        int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, &used_default);
        if (n <= 0) {
            // Code pages that take no flags: accept the text only when it comes back unchanged.
            n = WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
            if (n <= 0) return false;
            bytes.resize(static_cast<size_t>(n));
            WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), n,
                                nullptr, nullptr);
            int back = MultiByteToWideChar(cp, 0, bytes.data(), n, nullptr, 0);
            std::wstring round(static_cast<size_t>(back > 0 ? back : 0), L'\0');
            if (back > 0) MultiByteToWideChar(cp, 0, bytes.data(), n, round.data(), back);
            if (round != wide) return false;
        } else {
            if (used_default) return false;
            bytes.resize(static_cast<size_t>(n));
            WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                bytes.data(), n, nullptr, &used_default);
            if (used_default) return false;
        }
    }
    DWORD written = 0;
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    return true;
}

void use_utf8_console() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

void show_fatal_error(const std::string& message) {
    std::wstring text = win::to_wide(message);
    MessageBoxW(nullptr, text.c_str(), L"ZOVIK DICOM Gateway", MB_ICONERROR);
}

}  // namespace zovik::platform
