// Windows opener: ShellExecuteW "open" (a return value above 32 means the shell accepted it).
#include "platform/opener.h"

#include "platform/win_util.h"

#include <objbase.h>
#include <shellapi.h>

namespace zovik::platform {

bool open_with_system(const std::string& target) {
    if (target.empty()) return false;
    std::wstring w = win::to_wide(target);
    // Some handlers are reached through COM; the shell asks callers to initialise it.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE r = ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    return reinterpret_cast<INT_PTR>(r) > 32;
}

}  // namespace zovik::platform
