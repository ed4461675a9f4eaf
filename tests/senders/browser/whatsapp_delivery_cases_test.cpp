// What the engine reports about a send against the ways the real page behaves: a file counts as
// sent only when its own bubble shows the sent tick, only in the chat of the requested number, and
// the engine keeps (or gets back) its session through logouts, other windows, crashes and dialogs.
// One case per behaviour of the local page; each checks the send's answer and its reason, what
// the chat received and the state the engine reported.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "engine_rig.h"
#include "platform/process.h"
#include "private_display.h"

namespace zovik::test {
namespace {

using testing::FakeWhatsAppOptions;
using testing::UploadMode;

const std::string PHONE = "201001234567";
const std::string OTHER = "966501234567";

// The renderer processes of a browser (killing them crashes its tabs).
std::vector<long> renderers(long browser) {
    std::vector<long> out;
    for (long pid : descendants(browser)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find("--type=renderer") != std::string::npos) out.push_back(pid);
    }
    return out;
}


struct Ctx {
    FakeWhatsAppWeb& fake;
    EngineRig& rig;
    std::filesystem::path jpg, pdf;
    bool send(const std::string& phone, const std::filesystem::path& file,
              const std::string& caption = "Film of Ahmed") {
        return rig.engine->send_file(phone, file.string(), caption);
    }
};

struct Case {
    std::string name;
    FakeWhatsAppOptions page;
    // Before the engine starts (the page's switches, the engine's timings).
    std::function<void(FakeWhatsAppWeb&, EngineRig&)> arrange;
    bool linked = true;  // the phone is linked before the start
    // The send under test (after whatever it needs first); its answer is checked below.
    std::function<bool(Ctx&)> act;
    bool ok;
    std::string error;    // the logged reason of a failed send
    size_t files_received;  // files the chat received, in all
    std::string state;    // the engine's last reported state
    std::function<void(Ctx&)> also;  // further checks of the case
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case CASES[] = {
    {"UploadAfterPreviewCloses", {},
     [](FakeWhatsAppWeb& f, EngineRig&) { f.set_upload(UploadMode::after_close, 1500ms); }, true,
     [](Ctx& c) {
         bool s = c.send(PHONE, c.jpg);
         // Answered only once the file is on the server.
         EXPECT_EQ(c.fake.received().size(), 1u);
         return s;
     },
     true, "", 1, "linked",
     [](Ctx& c) {
         ASSERT_FALSE(c.fake.received().empty());
         EXPECT_EQ(c.fake.received()[0].caption, "Film of Ahmed");
     }},

    {"PhoneOffline", {},
     [](FakeWhatsAppWeb& f, EngineRig& r) {
         f.set_upload(UploadMode::offline);
         r.options.timings.upload_base = 1500ms;
     },
     true, [](Ctx& c) { return c.send(PHONE, c.pdf); }, false,
     "WhatsApp did not confirm the upload (phone offline?)", 0, "linked", nullptr},

    {"SlowUploadThenStop", {},
     [](FakeWhatsAppWeb& f, EngineRig&) { f.set_upload(UploadMode::after_close, 60s); }, true,
     [](Ctx& c) {
         std::thread stopper([&] {
             wait_until([&] { return c.rig.log_count("WhatsApp opening chat") > 0; }, 20s);
             wait_until([&] { return c.fake.attach_clicks() > 0; }, 20s);
             std::this_thread::sleep_for(1500ms);  // the preview has closed, the bubble waits
             c.rig.engine->stop();
         });
         bool s = c.send(PHONE, c.jpg);
         stopper.join();
         return s;
     },
     false, "WhatsApp stopped before the upload was confirmed", 0, "not_started", nullptr},

    {"LeaveSiteDialog", {},
     [](FakeWhatsAppWeb& f, EngineRig& r) {
         f.set_leave_dialog(true);
         f.set_upload(UploadMode::offline);
         r.options.timings.upload_base = 1500ms;
     },
     true,
     [](Ctx& c) {
         // The first file never leaves the phone; the next number's address leaves the page,
         // which asks "Leave site?" for the upload it still holds.
         EXPECT_FALSE(c.send(PHONE, c.jpg));
         c.fake.set_upload(UploadMode::after_close);
         return c.send(OTHER, c.pdf);
     },
     true, "", 1, "linked",
     [](Ctx& c) {
         EXPECT_TRUE(c.rig.logs().contains("WhatsApp page dialog (beforeunload)"))
             << c.rig.logs().dump();
         ASSERT_FALSE(c.fake.received().empty());
         EXPECT_EQ(c.fake.received()[0].phone, OTHER);
     }},

    {"NativeFileChooser", {},
     [](FakeWhatsAppWeb& f, EngineRig&) { f.set_native_chooser(true); }, true,
     [](Ctx& c) { return c.send(PHONE, c.pdf); }, true, "", 1, "linked",
     [](Ctx& c) {
         // The file went into the input the page opened its chooser for.
         ASSERT_FALSE(c.fake.received().empty());
         EXPECT_EQ(c.fake.received()[0].input, "chooser");
         EXPECT_EQ(c.fake.received()[0].file_name, "film.pdf");
     }},

    {"LogoutMidRun", {}, nullptr, true,
     [](Ctx& c) {
         c.fake.log_out();
         EXPECT_TRUE(wait_until([&] { return !c.rig.events("logged_out").empty(); }, 20s));
         const auto qr_before = c.rig.events("qr").size();
         const auto t0 = std::chrono::steady_clock::now();
         bool s = c.send(PHONE, c.jpg);
         EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // at once, not a login wait
         EXPECT_TRUE(wait_until([&] { return c.rig.events("qr").size() > qr_before; }, 10s));
         EXPECT_FALSE(c.rig.engine->logged_in());
         return s;
     },
     false, "WhatsApp was logged out: scan the QR code again", 0, "logged_out",
     [](Ctx& c) {
         // Scanned again: linked, and the next send goes out.
         c.fake.link_phone();
         ASSERT_TRUE(wait_until([&] { return c.rig.engine->logged_in(); }, 20s));
         EXPECT_TRUE(c.send(PHONE, c.jpg)) << c.rig.logs().dump();
         EXPECT_EQ(c.rig.state(), "linked");
     }},

    {"UseHere", {}, nullptr, true,
     [](Ctx& c) {
         c.fake.open_elsewhere();
         EXPECT_TRUE(wait_until([&] { return c.fake.use_here_clicks() == 1; }, 20s));
         EXPECT_TRUE(c.send(PHONE, c.jpg)) << c.rig.logs().dump();
         // Taken away again: reported, not fought over.
         c.fake.open_elsewhere();
         EXPECT_TRUE(wait_until([&] { return c.rig.state() == "other_window"; }, 20s));
         return c.send(PHONE, c.jpg);
     },
     false, "WhatsApp is open in another window", 1, "other_window",
     [](Ctx& c) { EXPECT_EQ(c.fake.use_here_clicks(), 1); }},

    {"WrongSearchHit", {},
     [](FakeWhatsAppWeb& f, EngineRig&) {
         f.add_chat(PHONE);
         f.set_wrong_search_hit("999" + PHONE);
     },
     true, [](Ctx& c) { return c.send(PHONE, c.jpg); }, false, "WhatsApp opened another chat", 0,
     "linked", [](Ctx& c) { EXPECT_EQ(c.fake.attach_clicks(), 0); }},

    {"RendererCrash", {}, nullptr, true,
     [](Ctx& c) {
         const long browser = c.rig.engine->browser_pid();
         const auto tabs = renderers(browser);
         EXPECT_FALSE(tabs.empty());
         for (long pid : tabs) ::kill(static_cast<pid_t>(pid), SIGKILL);
         EXPECT_TRUE(wait_until([&] { return c.rig.state() == "crashed"; }, 20s));
         EXPECT_TRUE(wait_until([&] { return c.rig.state() == "linked"; }, 30s))
             << c.rig.logs().dump();
         EXPECT_EQ(c.rig.engine->browser_pid(), browser);  // the tab was reloaded, not the browser
         return c.send(PHONE, c.jpg);
     },
     true, "", 1, "linked", nullptr},

    {"BrowserKilledAfterThePreviewClosed", {},
     [](FakeWhatsAppWeb& f, EngineRig& r) {
         f.set_upload(UploadMode::after_close, 2500ms);
         r.options.timings.restart_pause_percent = 10;
     },
     true,
     [](Ctx& c) {
         const long browser = c.rig.engine->browser_pid();
         std::thread killer([&] {
             wait_until([&] { return c.fake.attach_clicks() > 0; }, 20s);
             std::this_thread::sleep_for(1200ms);  // the bubble waits for its upload
             ::kill(static_cast<pid_t>(browser), SIGKILL);
         });
         bool s = c.send(PHONE, c.jpg);
         killer.join();
         EXPECT_NE(c.rig.engine->browser_pid(), browser);
         EXPECT_TRUE(c.rig.logs().contains("sending " + c.jpg.string() + " again"));
         return s;
     },
     true, "", 1, "linked",
     [](Ctx& c) {
         const auto states = c.rig.events("state");
         EXPECT_TRUE(std::any_of(states.begin(), states.end(),
                                 [](const EngineJson& e) { return e["state"] == "crashed"; }));
     }},

    {"UnscannedFirstStart", {},
     [](FakeWhatsAppWeb&, EngineRig& r) { r.options.timings.login_wait = 60s; }, false,
     [](Ctx& c) {
         // The start has ended long before its login wait, waiting for the scan.
         EXPECT_EQ(c.rig.state(), "waiting_for_qr");
         EXPECT_FALSE(c.rig.engine->logged_in());
         EXPECT_FALSE(c.rig.engine->start_error());
         c.fake.link_phone();
         EXPECT_TRUE(wait_until([&] { return c.rig.engine->logged_in(); }, 20s));
         return c.send(PHONE, c.jpg);
     },
     true, "", 1, "linked", nullptr},

    {"ArabicInvalidNumberPopup", {.language = "ar"},
     [](FakeWhatsAppWeb& f, EngineRig&) { f.mark_unknown(PHONE); }, true,
     [](Ctx& c) {
         const auto t0 = std::chrono::steady_clock::now();
         bool s = c.send(PHONE, c.jpg);
         EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);  // the popup, not the box wait
         return s;
     },
     false, "WhatsApp number is not valid: " + PHONE, 0, "linked",
     [](Ctx& c) { EXPECT_EQ(c.fake.attach_clicks(), 0); }},
};

class WhatsAppDeliveryCase : public ::testing::TestWithParam<Case> {};

TEST_P(WhatsAppDeliveryCase, AnswersWhatThePageReallyDid) {
    ZOVIK_REQUIRE_BROWSER();
    const Case& k = GetParam();
    FakeWhatsAppWeb fake(k.page);
    EngineRig rig(fake);
    rig.options.timings.upload_base = 10s;
    if (k.arrange) k.arrange(fake, rig);
    const auto t0 = std::chrono::steady_clock::now();
    if (k.linked) {
        rig.boot_linked();
    } else {
        rig.boot();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    }
    Ctx c{fake, rig, rig.file("film.jpg", binary_content(30000, 3)),
          rig.file("film.pdf", "%PDF-1.4\n" + binary_content(9000, 5))};
    EXPECT_EQ(k.act(c), k.ok) << rig.logs().dump();
    if (!k.error.empty()) {
        EXPECT_TRUE(rig.logs().contains(k.error)) << rig.logs().dump();
    }
    std::size_t files = 0;
    for (const auto& r : fake.received()) files += r.kind == "file";
    EXPECT_EQ(files, k.files_received);
    for (const auto& r : fake.received()) EXPECT_TRUE(r.phone == PHONE || r.phone == OTHER);
    EXPECT_EQ(rig.state(), k.state);
    if (k.also) k.also(c);
}

INSTANTIATE_TEST_SUITE_P(Page, WhatsAppDeliveryCase, ::testing::ValuesIn(CASES), case_name);

}  // namespace
}  // namespace zovik::test
