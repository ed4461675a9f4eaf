#pragma once
// Start at logon: the Windows logon task (schtasks) and, on Linux desktops, an XDG autostart
// entry. With the setting `autostart_enabled` on, registered or refreshed on every gateway start
// (an entry the desktop hid stays as it is); off, removed, and later starts leave it alone.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zovik::shell {

inline constexpr const char* TASK_NAME = "ZOVIK DICOM Gateway";

// Registers or refreshes the logon start (`enabled`) or removes it (not `enabled`): the scheduled
// task on Windows, the XDG autostart entry elsewhere. Nothing when ZOVIK_SKIP_AUTOSTART is
// switched on. Never fails: problems are logged.
void ensure_windows_autostart(bool enabled = true);

// Deletes the logon start (for uninstallation; the gateway never calls it).
void remove_windows_autostart();

// The task's launch command: the executable in double quotes, no arguments (the task starts the
// gateway with no options whatever options this start had).
std::string _autostart_launch_command(const std::filesystem::path& executable);

// schtasks.exe by its full path in the system folder on Windows ("schtasks" elsewhere).
std::string _schtasks_program();

// Runs `schtasks` (/Create ... /F) for the task and logs the outcome.
void _register_logon_task(const std::string& schtasks, const std::string& task_name,
                          const std::string& launch_command, std::chrono::milliseconds timeout);
// Runs `schtasks` (/Delete ... /F); true when a task was deleted (false also when there was none).
bool _delete_logon_task(const std::string& schtasks, const std::string& task_name,
                        std::chrono::milliseconds timeout);

// ~/.config/autostart/zovik-dicom-gateway.desktop under `home`.
std::filesystem::path _xdg_autostart_path(const std::filesystem::path& home);

// The entry's text; absent when the path cannot be written in an Exec line (control characters).
std::optional<std::string> _xdg_autostart_entry(const std::filesystem::path& executable);

// Writes the entry whole (temporary file and rename) and logs the outcome.
bool _write_xdg_autostart(const std::filesystem::path& entry_path,
                          const std::filesystem::path& executable);

// True when an entry's text switches it off the way desktops do: Hidden=true, or
// X-GNOME-Autostart-enabled=false, in its [Desktop Entry] group.
bool _xdg_entry_switched_off(const std::string& entry_text);

// The Linux side of ensure_windows_autostart: writes the entry unless the desktop switched it
// off, or removes it.
void _apply_xdg_autostart(const std::filesystem::path& entry_path,
                          const std::filesystem::path& executable, bool enabled);

}  // namespace zovik::shell
