#pragma once
// The tray icon on the desktop (Qt's QSystemTrayIcon) over the plain TrayController.
#include <filesystem>
#include <functional>
#include <string>

namespace zovik::shell {

enum class TrayOutcome {
    quit,         // the exit item was chosen
    interrupted,  // `interrupted` answered true (Ctrl+C, SIGTERM)
    unavailable,  // no display or no system tray: nothing was shown
};

struct TrayHooks {
    std::function<void()> on_quit;      // run first when the exit item is chosen
    std::function<bool()> interrupted;  // asked every 100 ms; true ends the loop
    std::function<void()> on_visible;   // run once the icon is shown
    // The tooltip's second line, asked when the icon is made and every 2 s after.
    std::function<std::string()> detail;
};

// Shows the icon with its menu and runs the event loop on the calling thread until the exit item
// or an interrupt. Returns `unavailable` at once, after one log line, when there is no display or
// the desktop has no system tray.
TrayOutcome run_tray(int port, const std::string& ae_title, TrayHooks hooks = {});

}  // namespace zovik::shell
