// Why a browser could not start, in words a person can act on: no display, a profile locked by a
// browser on another computer, and what the browser itself said before it ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "senders/browser.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for one scope.
class EnvOverride {
  public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvOverride() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A "browser" that prints what a browser without an X server prints and ends.
fs::path failing_browser(const fs::path& dir) {
    const fs::path exe = dir / "chromium";
    test::write_file(exe, "#!/bin/sh\necho '[1:1:ERROR:ozone_platform_x11.cc] Missing X server or $DISPLAY' >&2\n"
                          "echo 'The platform failed to initialize.  Exiting.' >&2\nexit 1\n");
    ::chmod(exe.c_str(), 0755);
    return exe;
}

TEST(BrowserStart, TheStartErrorSaysWhatStandsInTheWay) {
    test::TempDir dir;
    cdp::BrowserLaunch launch;
    launch.executable = failing_browser(dir.path());
    launch.profile_dir = dir.path() / "profile";
    launch.start_timeout = std::chrono::seconds(10);
    std::string error;
    {
        EnvOverride display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
        EXPECT_FALSE(cdp::Browser::launch(launch, &error));
        EXPECT_EQ(error,
                  "No display for the WhatsApp browser window: neither DISPLAY nor "
                  "WAYLAND_DISPLAY is set (start the gateway in the desktop session)");
    }
    EnvOverride display("DISPLAY", ":987");
    // What the browser wrote before it ended is in the error, not a guess about the profile.
    error.clear();
    EXPECT_FALSE(cdp::Browser::launch(launch, &error));
    EXPECT_NE(error.find("Missing X server or $DISPLAY"), std::string::npos) << error;
    EXPECT_NE(error.find("The platform failed to initialize"), std::string::npos) << error;

    // A lock left by a browser on another computer is named with that computer.
    fs::create_symlink("radiology-pc-7-4242", launch.profile_dir / "SingletonLock");
    error.clear();
    EXPECT_FALSE(cdp::Browser::launch(launch, &error));
    EXPECT_NE(error.find("is in use by a browser on another computer (radiology-pc-7)"),
              std::string::npos)
        << error;
    // One of this computer is the browser's own business.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    fs::remove(launch.profile_dir / "SingletonLock");
    fs::create_symlink(std::string(host) + "-4242", launch.profile_dir / "SingletonLock");
    error.clear();
    EXPECT_FALSE(cdp::Browser::launch(launch, &error));
    EXPECT_NE(error.find("Missing X server"), std::string::npos) << error;
}

}  // namespace
}  // namespace zovik
