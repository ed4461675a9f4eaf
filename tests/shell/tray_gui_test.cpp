// The tray icon of the real gateway binary on a private X display with a real tray host
// (trayer): the icon is shown, the menu opens the panel and ends the gateway in order, and the
// gateway outlives its tray host.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "build_dirs.h"
#include "gateway_run.h"
#include "platform/process.h"
#include "platform/run_command.h"
#include "private_display.h"

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;

// A process of the test's own that ends with the test (or with the test process).
struct Child {
    std::optional<platform::Process> process;
    ~Child() {
        if (process) process->terminate();
    }
};

class TrayGui : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = xvfb_.display();
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        start_tray_host();
    }

    void start_tray_host() {
        platform::ProcessOptions trayer;
        trayer.program = "trayer";
        trayer.args = {"--edge",        "top",      "--align", "right",         "--widthtype",
                       "request",       "--height", "32",      "--SetDockType", "true",
                       "--transparent", "false",    "--tint",  "0x333333"};
        trayer.env = {{"DISPLAY", display_}};
        trayer.out = trayer.err = platform::ChildStream::null;
        trayer.kill_with_parent = true;
        trayer_.process = platform::Process::start(trayer);
        ASSERT_TRUE(trayer_.process);
        // The host is up once its panel window exists.
        ASSERT_TRUE(eventually(
            [&] {
                return x({"xwininfo", "-root", "-children"}).find("(\"panel\" \"trayer\")") !=
                       std::string::npos;
            },
            20s));
    }

    std::string x(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
        return platform::run_command(argv, 20s).out;
    }

    // A screenshot kept beside the test for looking at, and the box of the logo's teal in it
    // ("WxH+X+Y"), empty when there is none.
    std::string screenshot(const std::string& name) {
        const std::string file = test::in_binary_dir("tests/shell/" + name);
        xvfb_.screenshot(file);
        std::string box = platform::run_command({"convert", file, "-fill", "black", "+opaque",
                                                 "#0D9488", "-format", "%@", "info:"},
                                                20s)
                              .out;
        return box.rfind("0x0", 0) == 0 ? std::string() : box;
    }

    // The centre of a "WxH+X+Y" box.
    static std::pair<int, int> centre(const std::string& box) {
        int w = 0, h = 0, left = 0, top = 0;
        char c;
        std::istringstream in(box);
        in >> w >> c >> h >> c >> left >> c >> top;
        return {left + w / 2, top + h / 2};
    }

    // Opens the icon's menu and chooses an item with the keyboard ("Down" = first, "Up" = last).
    void choose(const std::string& box, const std::string& key) {
        const auto [cx, cy] = centre(box);
        x({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "3"});
        std::this_thread::sleep_for(500ms);  // the menu maps and grabs the keyboard
        screenshot("tray_menu.png");
        x({"xdotool", "key", key, "Return"});
    }

    fs::path data_dir() const {
        return dir_.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    }
    std::string log() const { return read_file(gateway_log_path(dir_.path())); }

    test::PrivateDisplay xvfb_{"640x200x24"};
    Child trayer_;
    std::string display_;
    TempDir dir_;
};

TEST_F(TrayGui, TheMenuOpensThePanelAndEndsTheGatewayInOrder) {
    auto started = start_gateway(
        dir_.path(), 28000,
        [&](int port) {
            write_file(data_dir() / "settings.json",
                       "{\"scp_port\": " + std::to_string(port) + "}");
        },
        {"--skip-whatsapp", "--no-autostart"},
        {{"DISPLAY", display_},
         {"QT_QPA_PLATFORM", ""},
         {"LSAN_OPTIONS", "suppressions=" + (test::source_dir() / "tests/shell/lsan_desktop.supp").string()}});
    ASSERT_TRUE(started.run && started.run->wait(0ms) == std::nullopt) << log();
    GatewayRun& gateway = *started.run;
    ASSERT_TRUE(eventually(
        [&] { return log().find("System tray icon started") != std::string::npos; }, 20s))
        << log() << gateway.err();
    EXPECT_NE(log().find(" - INFO - System tray icon started (ZOVIK_SCP  :" +
                         std::to_string(started.port) + ")\n"),
              std::string::npos);
    EXPECT_TRUE(eventually(
        [&] {
            return gateway.out().find("Running in the system tray (next to the clock).\n") !=
                   std::string::npos;
        },
        5s));

    std::string box;
    ASSERT_TRUE(eventually([&] { return !(box = screenshot("tray_icon.png")).empty(); }, 10s));

    // The tooltip's second line says what WhatsApp is doing, in the language the panel saved.
    EXPECT_NE(log().find(" - INFO - Tray tooltip line: WhatsApp: not started\n"), std::string::npos)
        << log();
    write_file(data_dir() / "settings.json",
               "{\"scp_port\": " + std::to_string(started.port) + ", \"language\": \"ar\"}");
    EXPECT_TRUE(eventually(
        [&] {
            return log().find(" - INFO - Tray tooltip line: واتساب: لم يبدأ\n") !=
                   std::string::npos;
        },
        10s))
        << log();
    {
        const auto [cx, cy] = centre(box);
        x({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy)});
        std::this_thread::sleep_for(1500ms);  // the tooltip shows after a hover pause
        screenshot("tray_tooltip.png");
        x({"xdotool", "mousemove", "10", "150"});
    }

    // The program-name item starts the panel: a separate --ui process, which takes the panel lock.
    choose(box, "Down");
    ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / "ui.pid"); }, 20s)) << log();
    EXPECT_NE(read_file(data_dir() / "ui.pid"), std::to_string(gateway.pid()));
    EXPECT_NE(log().find("Control panel started (page dashboard, pid "), std::string::npos);
    // The panel opens a real window, which takes the keyboard: end it before the menu is used
    // again.
    ASSERT_TRUE(eventually(
        [&] { return log().find("Control panel window drawn") != std::string::npos; }, 20s))
        << log();
    ::kill(static_cast<pid_t>(std::stol(read_file(data_dir() / "ui.pid"))), SIGTERM);

    // The tray host goes away and comes back: the gateway keeps running and its icon returns.
    trayer_.process->terminate();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(gateway.wait(0ms), std::nullopt);
    start_tray_host();
    ASSERT_TRUE(
        eventually([&] { return !(box = screenshot("tray_icon_again.png")).empty(); }, 10s));

    // The exit item ends the gateway with the ordered shutdown and status 0.
    choose(box, "Up");
    ASSERT_EQ(gateway.wait(20s), 0) << gateway.err();
    const std::string text = log();
    const auto watcher = text.find(" - INFO - Temp folder watcher stopped.\n");
    const auto scp = text.find(" - INFO - DICOM Print SCP stopped.\n");
    ASSERT_NE(watcher, std::string::npos) << text;
    ASSERT_NE(scp, std::string::npos) << text;
    EXPECT_LT(watcher, scp);
    EXPECT_EQ(text.find("Keyboard interrupt received"), std::string::npos);
}

}  // namespace
}  // namespace zovik::e2e
