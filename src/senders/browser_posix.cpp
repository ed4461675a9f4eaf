#include <unistd.h>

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

}  // namespace zovik::cdp
