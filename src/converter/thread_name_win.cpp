/*
 * Names the calling thread on Windows by turning the UTF-8 name into UTF-16; a name that cannot be
 * converted is silently ignored.
 */
#include <windows.h>

#include <string>

#include "converter/thread_name.h"

namespace zovik {

void set_current_thread_name(const std::string& name) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (n <= 0) return;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), n);
    SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace zovik
