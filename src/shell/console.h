#pragma once
// Console-less starts: the executable to use for them, the one-time relaunch of a development
// launch without a console, and hiding a console window the process owns alone.
#include <filesystem>
#include <string>
#include <vector>

namespace zovik::shell {

// The environment variable that marks the console-less copy, so that it never relaunches again.
inline constexpr const char* WINDOWLESS_MARKER = "ZOVIK_WINDOWLESS";

// The console-less variant of `exe` on Windows: "<stem>w.exe" beside a console "<stem>.exe" when
// that file exists (the installed program has both); `exe` itself in every other case.
std::filesystem::path _windowless_variant(const std::filesystem::path& exe, bool windows);

// The executable for starts without a console window (logon, shortcuts, the tray's panel).
std::filesystem::path windowless_executable();

// Returns when no relaunch is needed (not Windows, packaged build, marker set, or no console-less
// variant); otherwise starts that variant with `args` (the arguments after the program name) and
// the marker set, in the program folder, and ends this process with status 0.
void relaunch_without_console(const std::vector<std::string>& args);

// Hides the console window when the process has one that no other process shares.
void hide_console_window();

}  // namespace zovik::shell
