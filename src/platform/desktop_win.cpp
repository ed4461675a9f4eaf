// Windows desktop calls: IsUserAnAdmin and ShellExecuteW (shell32), the console window
// (kernel32) and the top-level window search (user32).
#include "platform/desktop.h"

// windows.h (through win_util.h) must come before the shell headers.
// clang-format off
#include "platform/win_util.h"
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include <vector>

namespace zovik::platform {

bool is_user_an_admin() { return IsUserAnAdmin() != FALSE; }

ShellExecuteResult shell_execute_runas(const std::filesystem::path& program,
                                       const std::string& parameters,
                                       const std::filesystem::path& working_dir) {
    const std::wstring params = win::to_wide(parameters);
    HINSTANCE r =
        ShellExecuteW(nullptr, L"runas", program.wstring().c_str(), params.c_str(),
                      working_dir.empty() ? nullptr : working_dir.wstring().c_str(), SW_SHOWNORMAL);
    ShellExecuteResult out;
    // Set even when the start fails: here the call is always made, and a failure shows in the code
    // instead.
    out.called = true;
    out.code = static_cast<long long>(reinterpret_cast<INT_PTR>(r));
    // A declined UAC prompt, for example, gives code 5, so the error text is filled.
    if (out.code <= 32) out.error = win::error_text(GetLastError());
    return out;
}

ConsoleWindow hide_own_console_window() {
    HWND console = GetConsoleWindow();
    if (!console) return ConsoleWindow::none;
    // Only the count matters, not the ids: with 10 attached processes the call returns 10 without
    // filling the array, which still means shared.
    DWORD ids[8];
    // A console opened by a command prompt is shared with it and must stay visible.
    if (GetConsoleProcessList(ids, 8) > 1) return ConsoleWindow::shared;
    ShowWindow(console, SW_HIDE);
    return ConsoleWindow::hidden;
}

bool set_app_user_model_id(const std::string& id) {
    return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(win::to_wide(id).c_str()));
}

namespace {

std::wstring upper(std::wstring s) {
    if (!s.empty()) CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

std::wstring trimmed(std::wstring s) {
    const wchar_t* ws = L" \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    // Without this return, substr would throw on a title of blanks only.
    if (b == std::wstring::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

struct Search {
    std::wstring needle;  // upper case
    HWND found = nullptr;
};

// Called by EnumWindows for one window at a time; TRUE moves on to the next, and the result
// travels back through the Search that param points to.
BOOL CALLBACK visit(HWND hwnd, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    if (!IsWindowVisible(hwnd)) return TRUE;
    // Longer titles are cut to 511 characters, so a needle beyond that is not found.
    wchar_t buf[512];
    const int n = GetWindowTextW(hwnd, buf, 512);
    const std::wstring title = trimmed(std::wstring(buf, n > 0 ? static_cast<size_t>(n) : 0));
    if (title.empty()) return TRUE;
    if (upper(title).find(search->needle) == std::wstring::npos) return TRUE;
    search->found = hwnd;
    return FALSE;  // ends the walk
}

// True means a window was found, not that it came forward: Windows may refuse SetForegroundWindow
// to a background process.
bool bring_forward(HWND hwnd) {
    ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
    return true;
}

}  // namespace

bool focus_window_with_title_containing(const std::string& needle) {
    Search search{upper(win::to_wide(needle)), nullptr};
    // An empty needle is found at position 0 of any title, so it would pick an arbitrary window.
    if (search.needle.empty()) return false;
    // The return value is no guide, since EnumWindows also returns FALSE when visit stops it on a
    // match; search.found decides.
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    return search.found && bring_forward(search.found);
}

bool focus_window_titled(const std::string& title) {
    // Unlike visit, this neither trims the title nor skips hidden windows.
    HWND hwnd = FindWindowW(nullptr, win::to_wide(title).c_str());
    return hwnd && bring_forward(hwnd);
}

}  // namespace zovik::platform
