#include "platform/env.h"
#include "senders/browser.h"

namespace zovik::cdp {

std::vector<std::filesystem::path> standard_browser_locations() {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path chrome =
        std::filesystem::path("Google") / "Chrome" / "Application" / "chrome.exe";
    const std::filesystem::path edge =
        std::filesystem::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
    std::vector<std::filesystem::path> roots;
    // For a 32-bit process ProgramFiles names the x86 folder, and only ProgramW6432 gives the
    // 64-bit one. Two variables may name the same folder, which merely has find_browser look there
    // twice.
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
        if (auto v = platform::get_env(var); v && !v->empty()) roots.emplace_back(*v);
    }
    auto local = platform::local_app_data();
    for (const auto& r : roots) out.push_back(r / chrome);
    if (local) out.push_back(*local / chrome);
    // Edge comes with Windows 10 and 11, so it is the last resort that is nearly always there.
    for (const auto& r : roots) out.push_back(r / edge);
    if (local) out.push_back(*local / edge);
    return out;
}

std::vector<std::string> devtools_pipe_switches() {
    // The pipe handles do not exist yet, so the text holds placeholders for extra pipes 0 and 1.
    return {"--remote-debugging-pipe", "--remote-debugging-io-pipes={pipe:0},{pipe:1}"};
}

bool browser_needs_no_sandbox() { return false; }

// A Windows session always has a desktop, and the profile lock names no computer.
std::string browser_start_obstacle(const std::filesystem::path&, bool) { return {}; }

}  // namespace zovik::cdp
