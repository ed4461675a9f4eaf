#pragma once
// The desktop around this process: administrator rights, the elevated relaunch, the console
// window and top-level windows found by title. Real calls on Windows; elsewhere the answers of a
// system without these notions.
#include <filesystem>
#include <string>

namespace zovik::platform {

// IsUserAnAdmin on Windows (false when the call fails); elsewhere whether the effective user is
// root.
bool is_user_an_admin();

struct ShellExecuteResult {
    bool called = false;  // false: the call itself could not be made (error says why)
    long long code = 0;   // ShellExecuteW's result; 32 or less means the start failed
    std::string error;
};

// ShellExecuteW with no owner window, the verb "runas" (the UAC prompt), the program, its
// parameters (one command line), the working folder and SW_SHOWNORMAL. Not available elsewhere.
ShellExecuteResult shell_execute_runas(const std::filesystem::path& program,
                                       const std::string& parameters,
                                       const std::filesystem::path& working_dir);

enum class ConsoleWindow {
    none,    // the process has no console window (always so off Windows)
    shared,  // other processes are attached to it (a command prompt): left visible
    hidden,  // hidden now; the console stays attached
};

// Hides the console window when this process is the only one attached to it.
ConsoleWindow hide_own_console_window();

// Sets the process's explicit application user model id (taskbar grouping, notification area);
// false when the call failed. Nothing off Windows.
bool set_app_user_model_id(const std::string& id);

// Restores and brings to the foreground the first visible top-level window, in z-order, whose
// trimmed title contains `needle` without regard to case. False when none was found (always off
// Windows).
bool focus_window_with_title_containing(const std::string& needle);

// Restores and brings to the foreground the top-level window whose title is exactly `title`.
bool focus_window_titled(const std::string& title);

}  // namespace zovik::platform
