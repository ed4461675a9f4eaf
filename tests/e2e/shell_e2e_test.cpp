// The real gateway binary as a desktop program: one gateway per data folder, the panel's lock and
// navigation files, the logon entry and the console loop without a display.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <csignal>

#include "build_dirs.h"
#include "gateway_run.h"

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int FIRST_PORT = 27000;

class ShellE2E : public ::testing::Test {
  protected:
    fs::path data_dir() const {
        return dir_.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    }
    fs::path autostart_entry() const {
        return dir_.path() / "home" / ".config" / "autostart" / "zovik-dicom-gateway.desktop";
    }
    StartedGateway start(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
        return start_gateway(
            dir_.path(), FIRST_PORT,
            [&](int port) {
                write_file(data_dir() / "settings.json",
                           "{\"scp_port\": " + std::to_string(port) + "}");
            },
            args, env);
    }
    std::string log() const { return read_file(gateway_log_path(dir_.path())); }

    TempDir dir_;
};

// The second copy finds the lock, asks the running panel for the dashboard, says so and ends with
// 0 without opening the port; a gateway killed outright leaves a lock file that blocks nothing.
TEST_F(ShellE2E, ASecondGatewayGivesWayAndAKilledOneBlocksNothing) {
    const std::vector<std::string> args = {"--no-tray", "--skip-whatsapp", "--no-autostart"};
    auto first = start(args);
    ASSERT_TRUE(first.run && first.run->wait(0ms) == std::nullopt) << log();
    // A live "panel": its process and its lock.
    const int panel_lock =
        ::open((data_dir() / "ui.singleton").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(panel_lock, 0);
    ASSERT_EQ(::flock(panel_lock, LOCK_EX | LOCK_NB), 0);
    write_file(data_dir() / "ui.pid", std::to_string(::getpid()));

    GatewayRun second(dir_.path(), args, {}, "-second");
    ASSERT_EQ(second.wait(20s), 0) << second.err();
    EXPECT_NE(second.out().find("The program is already running.\n"), std::string::npos)
        << second.out();
    EXPECT_EQ(second.out().find("DICOM SCP listening"), std::string::npos) << second.out();
    const std::string request = read_file(data_dir() / "ui_navigate.json");
    EXPECT_EQ(request.rfind("{\"page\": \"dashboard\", \"ts\": ", 0), 0u) << request;
    EXPECT_FALSE(fs::exists(autostart_entry()));  // --no-autostart

    first.run->signal(SIGKILL);
    ASSERT_EQ(first.run->wait(10s), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(data_dir() / "gateway.singleton"));
    const auto log_before = log().size();
    auto third = start(args);
    ASSERT_TRUE(third.run && third.run->wait(0ms) == std::nullopt) << log();
    EXPECT_NE(log().find("started successfully", log_before), std::string::npos);
    third.run->signal(SIGINT);
    EXPECT_EQ(third.run->wait(15s), 0);
    ::close(panel_lock);
}

// Without a display the tray gives way to the console loop with one line, and the gateway runs and
// stops as usual; the logon entry names this binary.
TEST_F(ShellE2E, WithoutADisplayTheConsoleLoopRuns) {
    // The start registers its logon entry, whatever the environment of the test run says.
    auto run = start({"--skip-whatsapp"},
                     {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"ZOVIK_SKIP_AUTOSTART", ""}});
    ASSERT_TRUE(run.run && run.run->wait(0ms) == std::nullopt) << log();
    ASSERT_TRUE(eventually([&] { return log().find("console loop") != std::string::npos; }, 10s))
        << log();
    EXPECT_NE(log().find(" - INFO - No display for a system tray icon; running the console loop "
                         "(Ctrl+C stops).\n"),
              std::string::npos)
        << log();
    run.run->signal(SIGINT);
    EXPECT_EQ(run.run->wait(15s), 0);
    EXPECT_NE(run.run->out().find("\nShutting down ZOVIK DICOM Gateway...\n"), std::string::npos);
    EXPECT_EQ(run.run->out().find("Running in the system tray"), std::string::npos);

    const std::string entry = read_file(autostart_entry());
    const std::string binary = fs::canonical(test::binary_dir() / "bin" / "zovik-dicom-gateway").string();
    EXPECT_NE(entry.find("\nExec=\"" + binary + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(log().find("Auto-start registered (entry: " + autostart_entry().string() + ")"),
              std::string::npos);
}

// --autostart (the installer's logon choice) writes autostart_enabled into the settings, keeping
// the other settings, and applies it to the logon entry; a settings file it cannot read is left
// alone and the run fails.
TEST_F(ShellE2E, TheLogonChoiceIsWrittenIntoTheSettings) {
    fs::create_directories(data_dir());
    write_file(data_dir() / "settings.json", "{\"ae_title\": \"KEEP_ME\"}");
    const struct {
        const char* value;
        const char* written;
        bool entry;
    } cases[] = {{"off", "\"autostart_enabled\": false", false},
                 {"on", "\"autostart_enabled\": true", true},
                 {"off", "\"autostart_enabled\": false", false}};
    int run = 0;
    for (const auto& c : cases) {
        GatewayRun choice(dir_.path(), {"--autostart", c.value}, {{"ZOVIK_SKIP_AUTOSTART", ""}},
                          "-autostart" + std::to_string(run++));
        ASSERT_EQ(choice.wait(20s), 0) << c.value << ": " << choice.err();
        const std::string settings = read_file(data_dir() / "settings.json");
        EXPECT_NE(settings.find(c.written), std::string::npos) << c.value << ": " << settings;
        EXPECT_NE(settings.find("\"ae_title\": \"KEEP_ME\""), std::string::npos) << settings;
        EXPECT_EQ(fs::exists(autostart_entry()), c.entry) << c.value;
        EXPECT_FALSE(fs::exists(data_dir() / "gateway.singleton")) << "no gateway was started";
    }

    write_file(data_dir() / "settings.json", "{broken");
    GatewayRun broken(dir_.path(), {"--autostart", "on"}, {}, "-autostart-broken");
    EXPECT_EQ(broken.wait(20s), 1);
    EXPECT_NE(broken.err().find("cannot be read"), std::string::npos) << broken.err();
    EXPECT_EQ(read_file(data_dir() / "settings.json"), "{broken");

    GatewayRun usage(dir_.path(), {"--autostart", "maybe"}, {}, "-autostart-usage");
    EXPECT_EQ(usage.wait(20s), 2);
}

// While another process holds the panel lock, the panel role hands the page to that panel and
// ends with 0 without opening a window (the window itself is tested in tests/ui).
TEST_F(ShellE2E, ThePanelRoleUsesThePanelLockAndTheRequestFile) {
    fs::create_directories(data_dir());
    const int held =
        ::open((data_dir() / "ui.singleton").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    write_file(data_dir() / "ui.pid", std::to_string(::getpid()));
    GatewayRun second(dir_.path(), {"--ui", "--page", "settings"}, {}, "-ui2");
    EXPECT_EQ(second.wait(20s), 0) << second.err();
    const std::string request = read_file(data_dir() / "ui_navigate.json");
    EXPECT_EQ(request.rfind("{\"page\": \"settings\", \"ts\": ", 0), 0u) << request;
    ::close(held);
}

}  // namespace
}  // namespace zovik::e2e
