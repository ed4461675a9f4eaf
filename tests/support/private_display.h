#pragma once
// Browser tests: a private Xvfb display for the test process (the server picks a free display
// number itself, so parallel tests never collide), screenshots of it, and the process tree of a
// child, read from /proc.
//
// Other X servers start and stop beside it (other test runs, other users' desktops): one that
// ends on the same number, or clears what it takes for a stale socket, removes the socket file
// in /tmp/.X11-unix. Clients reach the server through its abstract socket all the same, but an
// X server that resets (after its last client leaves) makes that file again and from then on
// leaves some new clients unanswered. The display never resets (-noreset), and is checked
// through the abstract socket first, as X clients connect.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/run_command.h"

namespace zovik::test {

class PrivateDisplay {
  public:
    // Starts Xvfb with one screen of `screen` (WxHxDepth) and points DISPLAY at it; `display()`
    // is empty when that failed. A server whose socket cannot be reached once it has given its
    // number (seen now and then with many displays starting and ending at once) is replaced by a
    // new one, up to three times.
    explicit PrivateDisplay(const std::string& screen = "1280x900x24") {
        for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) start(screen);
        if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
    }
    // The server is asked to end (it removes its socket) and killed if it does not.
    ~PrivateDisplay() {
        if (!server_) return;
        ::kill(static_cast<pid_t>(server_->pid()), SIGTERM);
        if (!server_->wait(std::chrono::seconds(5))) server_->terminate();
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    const std::string& display() const { return display_; }

    // Saves the whole screen as a PNG (ImageMagick's import); true when the file was written.
    bool screenshot(const std::filesystem::path& png) const {
        const auto r =
            platform::run_command({"import", "-display", display_, "-window", "root", png.string()},
                                  std::chrono::seconds(30));
        std::error_code ec;
        return r.exit_code == 0 && std::filesystem::file_size(png, ec) > 0;
    }

    // Saves the screen as <name>.png under ZOVIK_SCREENSHOT_DIR, so that a person can look at
    // what the browser showed; true when written or when no folder is set.
    bool keep_screenshot(const std::string& name) const {
        const char* dir = std::getenv("ZOVIK_SCREENSHOT_DIR");
        if (!dir || !*dir) return true;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return screenshot(std::filesystem::path(dir) / (name + ".png"));
    }

  private:
    void start(const std::string& screen) {
        platform::ProcessOptions o;
        o.program = "Xvfb";
        o.args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        o.out = platform::ChildStream::pipe;
        o.err = platform::ChildStream::null;
        o.kill_with_parent = true;
        auto p = platform::Process::start(o);
        if (!p) return;
        server_ = std::make_unique<platform::Process>(std::move(*p));
        std::string line;
        if (server_->read_line(line, std::chrono::seconds(20)) == platform::ReadStatus::line &&
            !line.empty() && reachable(line)) {
            display_ = ":" + line;
            return;
        }
        server_->terminate();
        server_.reset();
    }

    // True when a client can connect to display `number`: its abstract socket (tried first by
    // X clients on Linux) or else its socket file.
    static bool reachable(const std::string& number) {
        const std::string path = "/tmp/.X11-unix/X" + number;
        for (int i = 0; i < 50; ++i) {
            if (connects(path, true) || connects(path, false)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static bool connects(const std::string& path, bool abstract) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
        std::snprintf(addr.sun_path + offset, sizeof addr.sun_path - offset, "%s", path.c_str());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                   path.size() + (abstract ? 0 : 1));
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
        ::close(fd);
        return ok;
    }

    std::unique_ptr<platform::Process> server_;
    std::string display_;
};

// The parent process id of `pid`, or 0 when it is gone.
inline long parent_of(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    const auto close = content.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(content.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// True while the process exists and is not a zombie.
inline bool process_running(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return false;
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z' &&
           content[close + 2] != 'X';
}

// The command name of a process ("chromium", ...), empty when it is gone.
inline std::string process_name(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Every running descendant of `root` (children, their children, ...).
inline std::vector<long> descendants(long root) {
    std::vector<long> all;
    std::vector<long> frontier{root};
    while (!frontier.empty()) {
        const long parent = frontier.back();
        frontier.pop_back();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const long pid = std::stol(name);
            if (parent_of(pid) == parent && process_running(pid)) {
                all.push_back(pid);
                frontier.push_back(pid);
            }
        }
    }
    return all;
}

// The resident memory of a process in kB (VmRSS), 0 when it is gone.
inline long resident_kb(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// The proportional set size in kB (shared pages divided among their users), 0 when unknown.
inline long proportional_kb(long pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
    return 0;
}

}  // namespace zovik::test
