// The logon entry as a start of the real gateway leaves it: written, removed when the setting
// `autostart_enabled` is off, and left alone when the desktop hid it.
#include <gtest/gtest.h>

#include <csignal>

#include "gateway_run.h"

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;

class AutostartE2E : public ::testing::Test {
  protected:
    fs::path data_dir() const {
        return dir_.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    }
    fs::path entry() const {
        return dir_.path() / "home" / ".config" / "autostart" / "zovik-dicom-gateway.desktop";
    }
    // Starts and stops the gateway once with `settings` (a JSON object's members).
    void run_once(const std::string& settings) {
        auto run = start_gateway(
            dir_.path(), 28500,
            [&](int port) {
                write_file(data_dir() / "settings.json",
                           "{\"scp_port\": " + std::to_string(port) + settings + "}");
            },
            {"--no-tray", "--skip-whatsapp", "--skip-admin"},
            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        ASSERT_TRUE(run.run && run.run->wait(0ms) == std::nullopt) << log();
        run.run->signal(SIGINT);
        EXPECT_EQ(run.run->wait(20s), 0);
    }
    std::string log() const { return read_file(gateway_log_path(dir_.path())); }

    TempDir dir_;
};

TEST_F(AutostartE2E, TheSettingSwitchesTheEntryOffAndOn) {
    run_once("");
    ASSERT_TRUE(fs::exists(entry())) << log();

    run_once(", \"autostart_enabled\": false");
    EXPECT_FALSE(fs::exists(entry())) << log();
    EXPECT_NE(log().find("Auto-start removed (entry: " + entry().string() + ")"), std::string::npos)
        << log();
    run_once(", \"autostart_enabled\": false");  // stays off: nothing written again
    EXPECT_FALSE(fs::exists(entry()));

    run_once(", \"autostart_enabled\": true");
    EXPECT_TRUE(fs::exists(entry())) << log();
}

// A desktop's own switch turns an entry off with Hidden=true: the next start keeps it so.
TEST_F(AutostartE2E, AnEntryTheDesktopHidIsLeftAlone) {
    const std::string hidden =
        "[Desktop Entry]\nType=Application\nName=ZOVIK DICOM Gateway\nExec=/old/place\n"
        "Hidden=true\n";
    write_file(entry(), hidden);
    run_once("");
    EXPECT_EQ(read_file(entry()), hidden);
    EXPECT_NE(log().find("Auto-start left off: the desktop hid its entry"), std::string::npos)
        << log();
}

}  // namespace
}  // namespace zovik::e2e
