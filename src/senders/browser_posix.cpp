#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "senders/browser.h"

namespace zovik::cdp {

std::vector<std::filesystem::path> standard_browser_locations() {
    // The real binaries before the wrapper scripts: a wrapper may not hand descriptors 3 and 4 on.
    return {"/usr/lib/chromium/chromium",
            "/usr/lib/chromium-browser/chromium-browser",
            "/opt/google/chrome/chrome",
            "/opt/chromium.org/chromium/chromium",
            "/usr/bin/chromium",
            "/usr/bin/chromium-browser",
            "/usr/bin/google-chrome-stable",
            "/usr/bin/google-chrome",
            "/snap/bin/chromium"};
}

std::vector<std::string> devtools_pipe_switches() { return {"--remote-debugging-pipe"}; }

bool browser_needs_no_sandbox() { return ::geteuid() == 0; }

std::string browser_start_obstacle(const std::filesystem::path& profile_dir, bool headless) {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (!headless && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        return "No display for the WhatsApp browser window: neither DISPLAY nor WAYLAND_DISPLAY is "
               "set (start the gateway in the desktop session)";
    // The browser's lock is a link to "<computer>-<process id>"; one from another computer (a
    // profile folder shared over the network) keeps every browser here out.
    std::error_code ec;
    const auto lock = profile_dir / "SingletonLock";
    const std::string target = std::filesystem::read_symlink(lock, ec).string();
    if (ec || target.empty()) return {};
    const auto dash = target.rfind('-');
    const std::string host = dash == std::string::npos ? target : target.substr(0, dash);
    char own[HOST_NAME_MAX + 1] = {};
    if (::gethostname(own, sizeof own - 1) != 0 || host == own) return {};
    return "The WhatsApp browser profile " + profile_dir.string() +
           " is in use by a browser on another computer (" + host + "); close it there, or delete " +
           lock.string() + " if that browser is gone";
}

}  // namespace zovik::cdp
