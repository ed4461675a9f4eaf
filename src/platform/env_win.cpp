// Windows sources of the environment helpers (UTF-16 system calls, UTF-8 at the interface).
#include "platform/env.h"

#include "platform/win_util.h"

#include <shellapi.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace zovik::platform {

using win::to_utf8;
using win::to_wide;

// A missing variable gives nullopt, while one set to nothing gives an empty string.
std::optional<std::string> get_env(const std::string& name) {
    std::wstring wname = to_wide(name);
    // A return of zero does not say why, so the error code is cleared first; otherwise an old
    // ERROR_ENVVAR_NOT_FOUND could make a variable look unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The size query counts the terminator and the second call does not: for "abc" n is 4 and got
    // is 3. A got of n or more means the value grew in between, and the result is then empty.
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got < n ? got : 0);
    return to_utf8(value);
}

bool set_env(const std::string& name, const std::string& value) {
    std::wstring wname = to_wide(name), wvalue = to_wide(value);
    // Both the process block (children, GetEnvironmentVariableW) and the C runtime's copy (getenv).
    if (!SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) return false;
    // _wputenv_s takes an empty value as a removal, which would undo the empty variable just set.
    if (!wvalue.empty()) _wputenv_s(wname.c_str(), wvalue.c_str());
    return true;
}

bool unset_env(const std::string& name) {
    std::wstring wname = to_wide(name);
    _wputenv_s(wname.c_str(), L"");
    // The call above may already have taken the variable out of the process block, so "not found"
    // counts as success, as it does for a name that was never set.
    return SetEnvironmentVariableW(wname.c_str(), nullptr) || GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::filesystem::path executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // it whole; otherwise the buffer doubles, from 260 to 520 units and so on.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return out;
    // Starts at 1 because entry 0 is the program name.
    for (int i = 1; i < n; ++i) out.push_back(to_utf8(wide[i]));
    // The array and its strings are one block, freed once after the last string is converted.
    LocalFree(wide);
    return out;
}

namespace {

// Unlike get_env, this keeps the value in UTF-16 for building paths and reports an empty variable
// as absent.
std::optional<std::wstring> wide_env(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    if (got == 0 || got >= n) return std::nullopt;
    value.resize(got);
    return value;
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto p = wide_env(L"USERPROFILE"); p && !p->empty()) return *p;
    auto drive = wide_env(L"HOMEDRIVE"), path = wide_env(L"HOMEPATH");
    // Joined as plain text, since HOMEPATH starts with a backslash: "C:" and "\Users\x" give
    // "C:\Users\x".
    if (drive && path) return *drive + *path;
    return {};
}

std::filesystem::path system_temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    // Trailing separators are dropped, but never below three characters, so "C:\Temp\" becomes
    // "C:\Temp" while "C:\" stays a root.
    std::wstring p(buf, n);
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    return p;
}

std::optional<std::filesystem::path> local_app_data() {
    if (auto v = wide_env(L"LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
    auto home = home_dir();
    if (home.empty()) return std::nullopt;
    return home / L"AppData" / L"Local";
}

bool drive_d_exists() {
    // No error box for an empty removable drive.
    UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    DWORD attr = GetFileAttributesW(L"D:\\");
    // The error mode belongs to the whole process, so the previous one is put back at once.
    SetErrorMode(old);
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_windows() { return true; }

bool create_private_dirs(const std::filesystem::path& dir) {
    // Folders below the user's profile are private to the user through their inherited access
    // rules; nothing more is set here.
    if (dir.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The answer comes from what is on disk, not from ec of the creation, so a folder that already
    // existed counts as success.
    return std::filesystem::is_directory(dir, ec);
}

}  // namespace zovik::platform
