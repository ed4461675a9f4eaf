#include "shell/tray.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "shell/panel_launch.h"
#include "shell_test_support.h"

using namespace zovik;
using namespace zovik::shell;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

TEST(TrayController, StatusTooltipAndMenu) {
    TrayController tray(5104, "ZOVIK_SCP", {});
    EXPECT_EQ(tray.status_text(), "ZOVIK_SCP  :5104");
    EXPECT_EQ(tray.tooltip(), "ZOVIK DICOM Gateway (ZOVIK_SCP  :5104)");
    const auto& items = tray.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].text, "ZOVIK DICOM Gateway");
    EXPECT_TRUE(items[0].is_default);
    EXPECT_TRUE(items[1].separator);
    EXPECT_EQ(items[2].text, "إغلاق");
    EXPECT_FALSE(items[2].is_default || items[2].separator);
}

// The tooltip's second line says what WhatsApp is doing; the view is told when it changed.
TEST(TrayController, TheTooltipCarriesTheDetailLine) {
    TrayController tray(5104, "ZOVIK_SCP", {});
    EXPECT_TRUE(tray.set_detail("WhatsApp: starting…"));
    EXPECT_EQ(tray.tooltip(), "ZOVIK DICOM Gateway (ZOVIK_SCP  :5104)\nWhatsApp: starting…");
    EXPECT_FALSE(tray.set_detail("WhatsApp: starting…"));
    EXPECT_TRUE(tray.set_detail("واتساب: مرتبط"));
    EXPECT_EQ(tray.tooltip(), "ZOVIK DICOM Gateway (ZOVIK_SCP  :5104)\nواتساب: مرتبط");
    EXPECT_TRUE(tray.set_detail(""));
    EXPECT_EQ(tray.tooltip(), "ZOVIK DICOM Gateway (ZOVIK_SCP  :5104)");
}

TEST(TrayController, ItemsStartThePanelOrQuitInOrder) {
    std::vector<std::string> events;
    // The callbacks are given in a fixed order: open a page, quit notice, stop. All of them append
    // to one list, so the final comparison checks their order as well as their number.
    TrayController tray(104, "AE",
                        {[&](const std::string& page) { events.push_back("open " + page); },
                         [&] { events.push_back("on_quit"); }, [&] { events.push_back("stop"); }});
    tray.activate_default();
    // Item 0 is the default item, so this must do the same as activate_default(); hence "open
    // dashboard" appears twice in the list.
    tray.activate(0);
    tray.activate(1);  // the separator does nothing
    EXPECT_FALSE(tray.quit_requested());
    tray.activate(2);
    EXPECT_TRUE(tray.quit_requested());
    EXPECT_EQ(events,
              (std::vector<std::string>{"open dashboard", "open dashboard", "on_quit", "stop"}));
}

TEST(TrayController, FailuresOfTheActionsDoNotStopTheTray) {
    bool stopped = false;
    // The quit notice throws while the stop callback only sets a flag: if the exception got past
    // the notice, stop would be skipped and the gateway would go on running.
    TrayController tray(1, "AE",
                        {[](const std::string&) { throw std::runtime_error("no such program"); },
                         [] { throw std::runtime_error("boom"); }, [&] { stopped = true; }});
    test::LogCapture log("tray");
    EXPECT_NO_THROW(tray.activate_default());
    EXPECT_NO_THROW(tray.activate(2));
    EXPECT_TRUE(stopped);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "error|Could not open the control panel: no such program");
    // The exception's text follows after a line break inside the same log entry. LogCapture strips
    // line ends only at the end of an entry, so both parts are found in lines[1].
    EXPECT_EQ(lines[1].rfind("error|Tray quit callback failed\n", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("boom"), std::string::npos);
}

namespace {

class PanelLaunch : public TempDirTest {
  protected:
    void TearDown() override {
        for (const char* v : {"SHELL_RECORD_FILE", "SHELL_RECORD_LINGER_MS"})
            platform::unset_env(v);
        TempDirTest::TearDown();
    }
};

}  // namespace

// The panel is started with its arguments and environment in the program folder, on its own: not
// our child, in a session of its own, still running after the call returned.
TEST_F(PanelLaunch, StartsADetachedPanelWithItsArguments) {
    const auto record = dir_ / "record.txt";
    platform::set_env("SHELL_RECORD_FILE", record.string());
    // The helper writes its record first and then stays for 1.5 seconds. Without this it would
    // exit at once, and the process_alive check below could find it gone.
    platform::set_env("SHELL_RECORD_LINGER_MS", "1500");
    const long pid = _start_panel(helper_program("shell_record_args"), "logs", dir_);
    ASSERT_GT(pid, 0);
    const auto got = test::wait_for_record(record, 20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, (std::vector<std::string>{"--ui", "--skip-admin", "--no-autostart",
                                                   "--page", "logs"}));
    EXPECT_EQ(got->values.at("cwd"), dir_.string());
    EXPECT_EQ(got->values.at("ZOVIK_SKIP_ADMIN"), "1");
    EXPECT_EQ(got->values.at("ZOVIK_UI_PAGE"), "logs");
    // A process inherits its parent's session unless it starts a new one, so a different id shows
    // that the panel was detached.
    EXPECT_NE(got->values.at("session"), std::to_string(::getsid(0)));
    EXPECT_TRUE(platform::process_alive(pid));
    // For a running child waitpid with WNOHANG would return 0, and for an ended one its pid; -1
    // with ECHILD means that the process has another parent. errno is read next, before another
    // call can change it.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);  // not our child
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(PanelLaunch, AProgramThatCannotStartIsReported) {
    EXPECT_THROW(_start_panel(dir_ / "missing-program", "dashboard", dir_), std::runtime_error);
}
