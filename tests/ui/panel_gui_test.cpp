// The control panel of the real binary on a private X display: Home in English light and in
// Arabic dark (screenshots kept beside the test for looking at), and a second start that hands
// its page to the open panel and ends.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "build_dirs.h"
#include "gateway_run.h"
#include "platform/process.h"
#include "platform/run_command.h"
#include "private_display.h"
#include "records/contacts_db.h"
#include "records/jobs_db.h"

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;

// A box "WxH+X+Y" as numbers.
struct Box {
    int w = 0, h = 0, x = 0, y = 0;
};

class PanelGui : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = xvfb_.display();
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    }

    fs::path data_dir() const {
        return dir_.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    }
    std::string log() const { return read_file(gateway_log_path(dir_.path())); }

    std::string x(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
        return platform::run_command(argv, 20s).out;
    }

    std::unique_ptr<GatewayRun> start_panel(const std::string& settings,
                                            std::vector<std::string> args = {"--ui"},
                                            const std::string& tag = "") {
        if (!settings.empty()) write_file(data_dir() / "settings.json", settings);
        return std::make_unique<GatewayRun>(dir_.path(), std::move(args),
                                            std::vector<std::pair<std::string, std::string>>{
                                                {"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}},
                                            tag);
    }

    // The panel's top-level windows, found by their exact title.
    int window_count() {
        std::istringstream ids(
            x({"xdotool", "search", "--onlyvisible", "--name", "^ZOVIK DICOM Gateway$"}));
        int n = 0;
        for (std::string id; ids >> id;) ++n;
        return n;
    }

    // A screenshot of the whole display, kept under the build folder.
    std::string screenshot(const std::string& name) {
        const std::string file = test::in_binary_dir("tests/ui/" + name);
        xvfb_.screenshot(file);
        return file;
    }

    // The bounding box of the logo's teal in the screenshot.
    static Box teal_box(const std::string& file) {
        const std::string out = platform::run_command({"convert", file, "-fill", "black", "+opaque",
                                                       "#0D9488", "-format", "%@", "info:"},
                                                      20s)
                                    .out;
        Box b;
        char c;
        std::istringstream in(out);
        in >> b.w >> c >> b.h >> b.x >> b.y;
        return b;
    }

    // Mean brightness (0..1) of a region of the screenshot.
    static double brightness(const std::string& file, const std::string& region) {
        const std::string out =
            platform::run_command({"convert", file, "-crop", region, "-colorspace", "Gray",
                                   "-format", "%[fx:mean]", "info:"},
                                  20s)
                .out;
        return std::stod(out.empty() ? "-1" : out);
    }

    // Waits until the panel shows its window and has drawn Home (the logo's teal is on screen).
    std::string wait_for_home(GatewayRun& panel, const std::string& name) {
        std::string file;
        const bool drawn = eventually(
            [&] {
                if (panel.wait(0ms)) return true;
                if (window_count() != 1) return false;
                file = screenshot(name);
                return teal_box(file).w > 100;  // the page's 100 px logo, not only the rail's
            },
            30s);
        EXPECT_TRUE(drawn && !panel.wait(0ms)) << panel.err() << log();
        std::this_thread::sleep_for(300ms);  // one more frame for the last texts
        return screenshot(name);
    }

    test::PrivateDisplay xvfb_{"1280x800x24"};
    std::string display_;
    TempDir dir_;
};

TEST_F(PanelGui, HomeInEnglishLightAndArabicDark) {
    const struct {
        const char* settings;
        const char* shot;
        bool dark;
        bool rail_on_right;
    } cases[] = {
        {"{\"language\": \"en\", \"theme_mode\": \"light\"}", "home_en_light.png", false, false},
        {"{\"language\": \"ar\", \"theme_mode\": \"dark\"}", "home_ar_dark.png", true, true},
    };
    for (const auto& c : cases) {
        auto panel = start_panel(c.settings);
        const std::string file = wait_for_home(*panel, c.shot);
        // The window is 1180 x 760 at the origin; its page area sits beside the rail.
        const double page =
            brightness(file, c.rail_on_right ? "900x600+40+120" : "900x600+200+120");
        if (c.dark) {
            EXPECT_LT(page, 0.35) << c.shot;
        } else {
            EXPECT_GT(page, 0.8) << c.shot;
        }
        // The rail's logo (44 px) and the page's (100 px): both on the rail's side in Arabic.
        const Box logos = teal_box(file);
        if (c.rail_on_right) {
            EXPECT_GT(logos.x, 590) << c.shot;
        } else {
            EXPECT_LT(logos.x + logos.w, 590) << c.shot;
        }
        panel->signal(SIGTERM);
        panel->wait(10s);
    }
}

TEST_F(PanelGui, ASecondStartShowsItsPageInTheOpenPanelAndEnds) {
    auto first = start_panel("{\"language\": \"en\"}");
    wait_for_home(*first, "second_start_before.png");
    const std::string pid = read_file(data_dir() / "ui.pid");
    EXPECT_EQ(pid, std::to_string(first->pid()));

    auto second = start_panel("", {"--ui", "--page", "settings"}, "-second");
    ASSERT_EQ(second->wait(20s), 0) << second->err();
    EXPECT_TRUE(eventually(
        [&] {
            return log().find("Navigate request: showing the settings page") != std::string::npos;
        },
        5s))
        << log();
    EXPECT_FALSE(fs::exists(data_dir() / "ui_navigate.json"));
    EXPECT_EQ(window_count(), 1);
    EXPECT_EQ(read_file(data_dir() / "ui.pid"), pid);
    // The window leaves Home for the Settings page, which is not built yet: the placeholder has
    // no 100 px logo. (On a loaded machine the new frame can take a while.)
    EXPECT_TRUE(
        eventually([&] { return teal_box(screenshot("second_start_after.png")).w < 100; }, 10s));

    // Closing the window ends the first panel; a new start then opens its own window.
    first->signal(SIGTERM);
    first->wait(10s);
    auto third = start_panel("", {"--ui"}, "-third");
    wait_for_home(*third, "after_close.png");
    EXPECT_EQ(read_file(data_dir() / "ui.pid"), std::to_string(third->pid()));
    third->signal(SIGTERM);
    third->wait(10s);
}

// The Job log, Reports and Support pages on a seeded jobs database, in English light and Arabic
// dark; the screenshots are kept under the build folder for looking at.
TEST_F(PanelGui, JobLogReportsAndSupportPagesDrawInBothLanguages) {
    fs::create_directories(data_dir());
    {
        JobsDB jobs(data_dir() / "jobs.db");
        const struct {
            const char* name;
            const char* status;
            bool printed, wa, tg;
        } made[] = {{"محمد عبد الله", "sent", true, true, false},
                    {"Maria Lopez", "print_failed", false, false, false},
                    {"Jean Dupont", "sent", false, true, true},
                    {"", "pending", false, false, false}};
        for (int i = 0; i < 12; ++i) {
            const auto& m = made[i % 4];
            jobs.add_job({.patient_name = m.name,
                          .patient_id = "P" + std::to_string(100 + i),
                          .jpg_path = "/nowhere/a.jpg",
                          .pdf_path = i % 3 ? "/nowhere/a.pdf" : "",
                          .status = m.status,
                          .printed = m.printed,
                          .whatsapp_sent = m.wa,
                          .telegram_sent = m.tg});
        }
        ContactsDB contacts(data_dir() / "contacts.db");
        const auto lab = contacts.add_contact("Lab", "+201001234567", "both", true, "123456789");
        contacts.set_default(lab.id);
    }
    const struct {
        const char* settings;
        const char* suffix;
        bool dark;
    } looks[] = {{"{\"language\": \"en\", \"theme_mode\": \"light\"}", "en_light", false},
                 {"{\"language\": \"ar\", \"theme_mode\": \"dark\"}", "ar_dark", true}};
    for (const auto& look : looks) {
        for (const char* page : {"logs", "reports", "support"}) {
            const std::string shot = std::string(page) + "_" + look.suffix + ".png";
            auto panel = start_panel(look.settings, {"--ui", "--page", page}, std::string("-") + page);
            ASSERT_TRUE(eventually([&] { return panel->wait(0ms) || window_count() == 1; }, 30s))
                << panel->err();
            ASSERT_FALSE(panel->wait(0ms)) << panel->err() << log();
            std::this_thread::sleep_for(1500ms);  // the page is built and drawn
            // Drawn: the rail's logo is on screen and the page has its theme's brightness (a
            // window not drawn yet is black, which a dark page must not pass for).
            double area = -1;
            EXPECT_TRUE(eventually(
                [&] {
                    const std::string file = screenshot(shot);
                    area = brightness(file, "700x400+300+200");
                    return teal_box(file).w > 0 &&
                           (look.dark ? area > 0.05 && area < 0.4 : area > 0.75);
                },
                20s))
                << shot << ": brightness " << area;
            EXPECT_EQ(panel->err().find("qrc:/"), std::string::npos) << panel->err();  // no QML errors
            panel->signal(SIGTERM);
            panel->wait(10s);
        }
    }
}


// At a scale factor of 1.5 on a 1280x800 screen the window still fits the screen, and the size
// the operator left it at comes back at the next start.
TEST_F(PanelGui, TheWindowFitsTheScreenAndKeepsItsSize) {
    write_file(data_dir() / "settings.json", "{\"language\": \"en\"}");
    auto scaled = std::make_unique<GatewayRun>(
        dir_.path(), std::vector<std::string>{"--ui"},
        std::vector<std::pair<std::string, std::string>>{
            {"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"QT_SCALE_FACTOR", "1.5"}},
        "-scaled");
    ASSERT_TRUE(eventually([&] { return scaled->wait(0ms) || window_count() == 1; }, 30s))
        << scaled->err();
    Box box;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string geometry = x({"xdotool", "search", "--onlyvisible", "--name",
                                            "^ZOVIK DICOM Gateway$", "getwindowgeometry"});
            const auto at = geometry.find("Geometry: ");
            if (at == std::string::npos) return false;
            char c;
            std::istringstream in(geometry.substr(at + 10));
            in >> box.w >> c >> box.h;
            return box.w > 0;
        },
        10s));
    EXPECT_LE(box.w, 1280);
    EXPECT_LE(box.h, 800);
    scaled->signal(SIGTERM);
    scaled->wait(10s);

    // The operator makes the window 1000x640; the next start opens it so.
    auto first = start_panel("", {"--ui"}, "-resized");
    ASSERT_TRUE(eventually([&] { return first->wait(0ms) || window_count() == 1; }, 30s));
    x({"xdotool", "search", "--onlyvisible", "--name", "^ZOVIK DICOM Gateway$", "windowsize",
       "1000", "640"});
    EXPECT_TRUE(eventually(
        [&] { return read_file(data_dir() / "settings.json").find("\"window_width\": 1000") !=
                     std::string::npos; },
        10s))
        << read_file(data_dir() / "settings.json");
    first->signal(SIGTERM);
    first->wait(10s);
    auto sized = start_panel("", {"--ui"}, "-sized");
    ASSERT_TRUE(eventually([&] { return sized->wait(0ms) || window_count() == 1; }, 30s));
    EXPECT_TRUE(eventually(
        [&] {
            return x({"xdotool", "search", "--onlyvisible", "--name", "^ZOVIK DICOM Gateway$",
                      "getwindowgeometry"})
                       .find("Geometry: 1000x640") != std::string::npos;
        },
        10s));
    sized->signal(SIGTERM);
    sized->wait(10s);
}
}  // namespace
}  // namespace zovik::e2e
