// Every page of the Windows build's control panel under Wine, drawn by Wine's X11 driver on a
// private Xvfb with OpenGL, in English light and Arabic dark: the panel must draw its window and
// keep running, and the screen must show a page, not one flat colour. A screenshot of each is kept
// (ZOVIK_SCREENSHOT_DIR, else the test's folder) for a person to look at. Wine offers the Linux
// fonts to Windows programs, the colour emoji font among them, so text that needs a fallback font
// (the country flags, the token field's eye) meets a font a stock Windows would not have.
// Runs when ZOVIK_WINDOWS_GATEWAY names the .exe and ZOVIK_WINE_DISPLAY_PREFIX a Wine prefix of the
// test's own (made on first use; the lane's prefix uses the null display driver).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/run_command.h"
#include "private_display.h"
#include "records/contacts_db.h"

namespace zovik::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number of different colours of a binary PPM (P6) right of its first tenth and below it, where
// the page lies (most of the header and the navigation rail are left out); 0 when unreadable.
std::size_t page_colours(const fs::path& ppm) {
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();
    if (magic != "P6" || width <= 0 || height <= 0 || maxval != 255) return 0;
    std::string pixels(static_cast<std::size_t>(width) * height * 3, '\0');
    if (!in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()))) return 0;
    std::set<std::uint32_t> colours;
    for (int y = height / 10; y < height; ++y)
        for (int x = width / 10; x < width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(pixels.data()) +
                            (static_cast<std::size_t>(y) * width + x) * 3;
            colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
        }
    return colours.size();
}

struct Look {
    const char* page;
    const char* lang;
    const char* theme;
};

class WinePanelTest : public ::testing::TestWithParam<Look> {
  protected:
    static void SetUpTestSuite() {
        exe_ = env_or_empty("ZOVIK_WINDOWS_GATEWAY");
        prefix_ = env_or_empty("ZOVIK_WINE_DISPLAY_PREFIX");
        if (exe_.empty() || prefix_.empty()) return;
        // Wine turns arguments, environment and file names into UTF-16 through the Unix locale.
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::setenv("WINEPREFIX", prefix_.c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=,winemenubuilder.exe=d", 1);
        display_ = new test::PrivateDisplay("1280x1024x24");
        // The prefix is made (or brought up to date) before the first page is timed.
        fs::create_directories(prefix_);
        platform::run_command({"wine", "cmd", "/c", "exit"}, std::chrono::seconds(300));
    }
    static void TearDownTestSuite() {
        if (!prefix_.empty()) platform::run_command({"wineserver", "-k"}, std::chrono::seconds(30));
        delete display_;
        display_ = nullptr;
    }

    static inline std::string exe_;
    static inline std::string prefix_;
    static inline test::PrivateDisplay* display_ = nullptr;
};

TEST_P(WinePanelTest, PageIsDrawnAndThePanelKeepsRunning) {
    if (exe_.empty() || prefix_.empty())
        GTEST_SKIP() << "ZOVIK_WINDOWS_GATEWAY and ZOVIK_WINE_DISPLAY_PREFIX are not set (run by "
                        "the Windows lane)";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    ASSERT_FALSE(display_->display().empty()) << "no Xvfb display";
    const Look look = GetParam();
    const std::string name = std::string(look.page) + "_" + look.lang + "_" + look.theme;

    const std::string user = env_or_empty("USER");
    ASSERT_FALSE(user.empty()) << "USER names the prefix's Windows user";
    const fs::path data = fs::path(prefix_) / "drive_c" / "users" / user / "AppData" / "Local" /
                          "ZOVIK DICOM Gateway";
    fs::remove_all(data);
    fs::create_directories(data);
    {
        std::ofstream(data / "settings.json")
            << nlohmann::json{{"language", look.lang}, {"theme_mode", look.theme}}.dump();
        ContactsDB db(data / "contacts.db");
        db.set_default(db.add_contact("د. أمل حسن", "+201001234567", "whatsapp").id);
        db.add_contact("Dr Zaid Al-Harbi", "+966501234567", "both", true, "555000111");
        db.add_contact("Radiology group", "-100123456", "telegram");
    }

    const fs::path out_dir = env_or_empty("ZOVIK_SCREENSHOT_DIR").empty()
                                 ? fs::current_path() / "wine_panel_screenshots"
                                 : fs::path(env_or_empty("ZOVIK_SCREENSHOT_DIR"));
    fs::create_directories(out_dir);
    const fs::path err_file = out_dir / (name + ".stderr.txt");

    platform::ProcessOptions o;
    o.program = "wine";
    o.args = {exe_, "--ui", "--page", look.page};
    // Direct3D 11 stays blank under Wine; OpenGL draws.
    o.env = {{"QSG_RHI_BACKEND", "opengl"}, {"DISPLAY", display_->display()}};
    o.out = platform::ChildStream::null;
    o.err_file = err_file;  // the panel's log lines and Wine's messages
    o.kill_with_parent = true;
    auto panel = platform::Process::start(o);
    ASSERT_TRUE(panel) << "wine could not be started";

    // The panel logs its first drawn frame, which holds the whole page; a crash shows as Wine's
    // "Unhandled ..." line (the process then waits for a debugger) or as the process ending.
    bool drawn = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = read_file(err_file);
        drawn = log.find("Control panel window drawn") != std::string::npos;
        if (drawn || log.find("Unhandled") != std::string::npos || panel->wait(500ms)) break;
    }
    const std::string errors = read_file(err_file);
    EXPECT_TRUE(drawn) << name << ": the panel did not draw its window\n" << errors.substr(0, 3000);
    if (drawn) {
        const fs::path ppm = out_dir / (name + ".ppm");
        const auto shot = platform::run_command(
            {"import", "-display", display_->display(), "-window", "root", "-depth", "8", ppm.string()},
            std::chrono::seconds(30));
        ASSERT_EQ(shot.exit_code, 0) << name << ": no screenshot";
        EXPECT_TRUE(display_->screenshot(out_dir / (name + ".png"))) << name;
        EXPECT_GT(page_colours(ppm), 20u) << name << ": the page area is flat";
        fs::remove(ppm);
        EXPECT_TRUE(panel->running()) << name << ": the panel ended after drawing\n" << errors;
        EXPECT_EQ(errors.find("Unhandled"), std::string::npos) << errors;
    }
    // Every process of the test's own prefix ends (the panel, or a crashed one waiting for a
    // debugger).
    platform::run_command({"wineserver", "-k"}, std::chrono::seconds(30));
    panel->wait(30s);
    if (panel->running()) panel->terminate();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, WinePanelTest,
    ::testing::Values(Look{"dashboard", "en", "light"}, Look{"dashboard", "ar", "dark"},
                      Look{"settings", "en", "light"}, Look{"settings", "ar", "dark"},
                      Look{"contacts", "en", "light"}, Look{"contacts", "ar", "dark"},
                      Look{"logs", "en", "light"}, Look{"logs", "ar", "dark"},
                      Look{"reports", "en", "light"}, Look{"reports", "ar", "dark"},
                      Look{"support", "en", "light"}, Look{"support", "ar", "dark"}),
    [](const auto& info) {
        return std::string(info.param.page) + "_" + info.param.lang + "_" + info.param.theme;
    });

}  // namespace
}  // namespace zovik::e2e
