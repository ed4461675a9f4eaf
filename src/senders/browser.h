#pragma once
// Finding and starting the browser that shows WhatsApp Web: Chromium or Chrome on Linux, Chrome
// or Edge on Windows, from their standard install locations unless a path is configured; started
// with a persistent profile and the DevTools protocol on its pipes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "senders/cdp.h"

namespace zovik::cdp {

// The end of the start error when no browser could be found.
inline constexpr const char* BROWSER_INSTALL_HINT =
    "install Chromium, Chrome or Edge, or set whatsapp_browser_path";

// The standard install locations of this system's browsers, most preferred first (OS-specific).
std::vector<std::filesystem::path> standard_browser_locations();
// The switches that put the DevTools protocol on extra pipes 0 (commands) and 1 (replies).
std::vector<std::string> devtools_pipe_switches();
// True when the browser refuses to start without --no-sandbox (running as root on Linux).
bool browser_needs_no_sandbox();
// Why a visible browser on this profile cannot start here, found before launching it: no display
// to show its window on, or a profile locked by a browser on another computer. Empty when none.
std::string browser_start_obstacle(const std::filesystem::path& profile_dir, bool headless);

// `configured` when it is not empty (it must name an existing file), else the first standard
// location that exists. Absent with `error` set when there is none.
std::optional<std::filesystem::path> find_browser(
    const std::filesystem::path& configured, const std::vector<std::filesystem::path>& candidates,
    std::string* error);

// The file in the profile folder that takes the browser's standard error.
inline constexpr const char* BROWSER_STDERR_FILE = "browser-stderr.log";

struct BrowserLaunch {
    std::filesystem::path executable;
    std::filesystem::path profile_dir;  // --user-data-dir, kept between runs
    bool headless = false;
    std::vector<std::string> extra_args;
    milliseconds start_timeout{30000};  // until the browser answers its first command
};

class Browser {
  public:
    // Starts the browser and waits until it answers; nullptr with `error` set when it could not
    // be started or ended at once (for example a profile already in use by another browser).
    static std::unique_ptr<Browser> launch(const BrowserLaunch& options, std::string* error);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    Connection& connection() { return *connection_; }
    long pid() const { return process_.pid(); }
    bool running() { return process_.running(); }
    // Asks the browser to close, then ends it if it does not within `grace`.
    void close(milliseconds grace = std::chrono::seconds(5));

  private:
    explicit Browser(platform::Process process);
    platform::Process process_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace zovik::cdp
