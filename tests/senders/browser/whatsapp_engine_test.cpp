// The engine against the local WhatsApp Web page in real Chromium: linking by QR, the stored
// login, the send path for JPG and PDF with captions, and the failures a send can meet.
#include "senders/whatsapp_engine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <thread>

#include "engine_rig.h"
#include "platform/process.h"

namespace zovik::test {
namespace {

using testing::FakeWhatsAppOptions;
using testing::PreviewMode;

const std::string PHONE = "966501234567";
const std::string OTHER = "201009876543";

TEST(WhatsAppEngine, LinksByQrKeepsTheLoginAndStartsADeadBrowserAgain) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppOptions fo;
    fo.qr_rotation = 300ms;
    FakeWhatsAppWeb fake(fo);
    TempDir profile("zovik_wa_profile");
    {
        EngineRig rig(fake, profile.path());
        std::thread linker([&] {
            // The phone is linked only after the page has shown two different QR codes.
            wait_until([&] { return rig.events("qr").size() >= 2; }, 20s);
            fake.link_phone();
        });
        rig.boot();
        linker.join();
        ASSERT_TRUE(wait_until([&] { return rig.engine->logged_in(); }, 20s)) << rig.logs().dump();
        EXPECT_FALSE(rig.engine->start_error());
        ASSERT_GE(rig.events("qr").size(), 2u);
        EXPECT_EQ(rig.events("qr")[0]["path"], rig.options.qr_path.string());
        const std::string qr = read_file(rig.options.qr_path);
        ASSERT_TRUE(qr.starts_with("data:image/png;base64,"));
        EXPECT_TRUE(base64_decode(qr.substr(qr.find(',') + 1)).starts_with("\x89PNG\r\n\x1a\n"));
        EXPECT_FALSE(rig.events("logged_in").empty());
        EXPECT_TRUE(rig.logs().contains("WhatsApp authentication required. Scan QR at: " +
                                        std::filesystem::absolute(rig.options.qr_path).string()));
        EXPECT_TRUE(rig.logs().contains("WhatsApp logged in successfully."));
        const auto console = rig.console();
        EXPECT_NE(std::find(console.begin(), console.end(),
                            "WhatsApp QR code saved to: " +
                                std::filesystem::absolute(rig.options.qr_path).string()),
                  console.end());
        EXPECT_NE(
            std::find(console.begin(), console.end(), "WhatsApp session linked successfully."),
            console.end());
        const long pid = rig.engine->browser_pid();
        ASSERT_GT(pid, 0);
        rig.engine->stop();
        EXPECT_FALSE(platform::process_alive(pid));
        EXPECT_EQ(rig.engine->browser_pid(), -1);
    }
    // A new engine on the same profile comes back linked without a QR code.
    EngineRig rig(fake, profile.path());
    rig.boot();
    ASSERT_TRUE(rig.engine->logged_in()) << rig.logs().dump();
    EXPECT_TRUE(rig.logs().contains("WhatsApp already logged in (persistent session)."));
    EXPECT_TRUE(rig.events("qr").empty());
    ASSERT_EQ(rig.events("logged_in").size(), 1u);

    // The browser dies: it is started again on the same profile after a pause.
    const long pid = rig.engine->browser_pid();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return rig.state() == "crashed"; }, 20s)) << rig.logs().dump();
    EXPECT_TRUE(rig.logs().contains("WhatsApp browser ended; starting it again in 1000 ms"));
    ASSERT_TRUE(wait_until(
        [&] { return rig.engine->browser_pid() > 0 && rig.engine->browser_pid() != pid; }, 30s))
        << rig.logs().dump();
    EXPECT_FALSE(platform::process_alive(pid));
}

// The session folder marks a login only while the page shows one: no marker on the QR page (the
// browser profile and its lock files are there all the same), the marker from the chat list on,
// and gone again once the phone logs the session out. It is there before the state is reported.
TEST(WhatsAppEngine, TheSessionFolderMarksALoginOnlyWhileThePageShowsOne) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppWeb fake;
    EngineRig rig(fake);
    const std::filesystem::path marker = rig.options.profile_dir / WHATSAPP_LINKED_MARKER;
    rig.boot();
    ASSERT_TRUE(wait_until([&] { return rig.state() == "waiting_for_qr"; }, 20s))
        << rig.logs().dump();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::is_empty(rig.options.profile_dir));

    fake.link_phone();
    ASSERT_TRUE(wait_until([&] { return rig.state() == "linked"; }, 20s)) << rig.logs().dump();
    EXPECT_TRUE(std::filesystem::is_regular_file(marker));

    fake.log_out();
    ASSERT_TRUE(wait_until([&] { return rig.state() == "logged_out"; }, 20s)) << rig.logs().dump();
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A stored session whose chats appear only after the start-up has stopped waiting for them (a
// slow machine, a large account) is still reported as logged in, once, as a stored session.
TEST(WhatsAppEngine, AStoredSessionSlowerThanTheStartUpWaitIsStillReported) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppWeb fake;
    TempDir profile("zovik_wa_profile");
    {
        EngineRig first(fake, profile.path());
        first.boot_linked();
    }
    EngineRig rig(fake, profile.path());
    rig.options.timings.boot_pause = std::chrono::milliseconds(0);
    rig.options.timings.login_wait = std::chrono::milliseconds(1);  // over before the page loads
    rig.boot();
    ASSERT_TRUE(wait_until([&] { return rig.engine->logged_in(); }, 30s)) << rig.logs().dump();
    ASSERT_TRUE(wait_until([&] { return !rig.events("logged_in").empty(); }, 5s));
    std::this_thread::sleep_for(500ms);  // a second report would come from the next page look
    EXPECT_EQ(rig.events("logged_in").size(), 1u);
    EXPECT_TRUE(rig.logs().contains("WhatsApp already logged in (persistent session)."));
    EXPECT_TRUE(rig.events("qr").empty());
}

TEST(WhatsAppEngine, SendsJpgAndPdfWithCaptionsThroughTheChatSearch) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppWeb fake;
    fake.add_chat(PHONE);
    fake.add_chat(OTHER);
    EngineRig rig(fake);
    rig.boot_linked();
    const std::string jpg_bytes = binary_content(40000, 7),
                      pdf_bytes = "%PDF-1.4\n" + binary_content(9000, 3);
    const auto jpg = rig.file("Ahmed_20261221_1010_ab12.jpg", jpg_bytes);
    const auto pdf = rig.file("Ahmed_20261221_1010_ab12.PDF", pdf_bytes);

    ASSERT_TRUE(rig.engine->send_file("+" + PHONE, jpg.string(), "CT chest")) << rig.logs().dump();
    EXPECT_EQ(fake.document_clicks("Document"), 0);  // a JPG never touches the menu
    // The next file is for another chat: the search must leave the first one.
    ASSERT_TRUE(rig.engine->send_file(OTHER, pdf.string(), "CT chest")) << rig.logs().dump();

    const auto got = fake.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].phone, PHONE);
    EXPECT_EQ(got[1].phone, OTHER);
    EXPECT_EQ(got[0].file_name, jpg.filename().string());
    EXPECT_EQ(got[0].bytes, jpg_bytes);
    EXPECT_EQ(got[0].caption, "CT chest");
    EXPECT_EQ(got[0].input, "media");
    EXPECT_EQ(got[1].file_name, pdf.filename().string());
    EXPECT_EQ(got[1].bytes, pdf_bytes);
    EXPECT_EQ(got[1].caption, "CT chest");
    EXPECT_EQ(got[1].input, "document");
    EXPECT_EQ(fake.document_clicks("Document"), 1);
    EXPECT_EQ(fake.attach_clicks(), 2);
    // The search box opened the chat both times: no second opening by address.
    EXPECT_EQ(fake.url_opens(), 0);
    // The preview's last send icon was clicked through its button, never the decoy or the icon.
    EXPECT_EQ(fake.stray_send_clicks(), 0);
    EXPECT_TRUE(
        rig.logs().contains("WhatsApp opening chat " + OTHER + " for file " + pdf.string()));
    EXPECT_TRUE(rig.logs().contains("WhatsApp file sent to " + PHONE + ": " + jpg.string()));

    // The command loop: answers by id, refuses unknown operations, ends on "stop".
    std::deque<EngineJson> commands = {
        {{"op", "send_text"}, {"id", "a1"}, {"chat", PHONE}, {"message", "Report ready"}},
        {{"op", "reboot"}, {"id", "b2"}},
        {{"op", "stop"}},
    };
    const long pid = rig.engine->browser_pid();
    rig.engine->serve([&]() -> std::optional<EngineJson> {
        if (commands.empty()) return std::nullopt;
        auto c = commands.front();
        commands.pop_front();
        return c;
    });
    const auto results = rig.events("result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], (EngineJson{{"type", "result"}, {"id", "a1"}, {"ok", true}}));
    EXPECT_EQ(results[1], (EngineJson{{"type", "result"}, {"id", "b2"}, {"ok", false}}));
    EXPECT_EQ(fake.received().back().caption, "Report ready");
    EXPECT_EQ(fake.received().back().kind, "text");
    EXPECT_EQ(fake.received().back().phone, PHONE);
    EXPECT_FALSE(platform::process_alive(pid));
}

TEST(WhatsAppEngine, ArabicPageGetsPdfAsDocumentByAddressWithArabicCaption) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppOptions fo;
    fo.language = "ar";
    FakeWhatsAppWeb fake(fo);
    EngineRig rig(fake);
    rig.boot_linked();
    const std::string caption = "تقرير المريض: أحمد — صورة الصدر";
    const auto pdf = rig.file("report.pdf", "%PDF-1.4\n" + binary_content(5000, 9));
    // Not in the chat list: the search finds nothing and the chat opens by its address.
    ASSERT_TRUE(rig.engine->send_file(PHONE, pdf.string(), caption)) << rig.logs().dump();
    EXPECT_EQ(fake.url_opens(), 1);
    EXPECT_EQ(fake.document_clicks("مستند"), 1);
    ASSERT_EQ(fake.received().size(), 1u);
    EXPECT_EQ(fake.received()[0].caption, caption);
    EXPECT_EQ(fake.received()[0].input, "document");
    EXPECT_EQ(fake.received()[0].phone, PHONE);
    ASSERT_TRUE(rig.engine->send_text(PHONE, "مرحبا " + caption));
    EXPECT_EQ(fake.received().back().caption, "مرحبا " + caption);
    EXPECT_EQ(fake.received().back().phone, PHONE);
}

TEST(WhatsAppEngine, UnknownNumberFailsBeforeAttachingAndAPageWithoutAttachButtonStillSends) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppWeb fake;
    fake.mark_unknown("15550001111");
    EngineRig rig(fake);
    rig.boot_linked();
    const auto jpg = rig.file("a.jpg", binary_content(2000, 2));
    EXPECT_FALSE(rig.engine->send_file("+15550001111", jpg.string(), "x"));
    EXPECT_TRUE(rig.logs().contains("WhatsApp number is not valid: 15550001111"))
        << rig.logs().dump();
    EXPECT_EQ(fake.attach_clicks(), 0);
    EXPECT_TRUE(fake.received().empty());
    // The warning was closed: the next number, opened from the chat list, is not taken for invalid.
    fake.add_chat(PHONE);
    ASSERT_TRUE(rig.engine->send_file(PHONE, jpg.string(), "")) << rig.logs().dump();
    EXPECT_EQ(rig.log_count("WhatsApp number is not valid"), 1);
    ASSERT_EQ(fake.received().size(), 1u);
    EXPECT_EQ(fake.received()[0].phone, PHONE);

    FakeWhatsAppOptions fo;
    fo.attach_button = false;
    fake.set_options(fo);  // taken when the chat's address reloads the page
    const auto pdf = rig.file("b.pdf", "%PDF-1.4 b");
    ASSERT_TRUE(rig.engine->send_file("201001234567", pdf.string(), "")) << rig.logs().dump();
    EXPECT_EQ(fake.attach_clicks(), 1);
    ASSERT_EQ(fake.received().size(), 2u);
    EXPECT_EQ(fake.received()[1].file_name, "b.pdf");
    EXPECT_EQ(fake.received()[1].phone, "201001234567");
}

TEST(WhatsAppEngine,
     PreviewThatNeverShowsOrSticksFailsAndOneWithoutCaptionBoxGetsTheCaptionAsText) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppWeb fake;
    fake.add_chat(PHONE);
    EngineRig rig(fake);
    rig.boot_linked();
    const auto jpg = rig.file("a.jpg", binary_content(3000, 5));
    // A first message leaves a sent mark in the chat; it must not confirm a later send.
    ASSERT_TRUE(rig.engine->send_file(PHONE, jpg.string(), "")) << rig.logs().dump();
    const struct {
        PreviewMode mode;
        std::string line;
    } failures[] = {
        {PreviewMode::never, "WhatsApp media preview/send button did not appear"},
        {PreviewMode::sticks, "WhatsApp file stayed in preview; message was not sent"},
    };
    for (const auto& f : failures) {
        fake.set_preview(f.mode);
        EXPECT_FALSE(rig.engine->send_file(PHONE, jpg.string(), "")) << f.line;
        EXPECT_TRUE(rig.logs().contains(f.line)) << rig.logs().dump();
    }
    EXPECT_EQ(fake.received().size(), 1u);

    fake.set_preview(PreviewMode::no_caption);
    ASSERT_TRUE(rig.engine->send_file(PHONE, jpg.string(), "Caption after the file"))
        << rig.logs().dump();
    const auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& message : got) EXPECT_EQ(message.phone, PHONE);
    EXPECT_EQ(got[1].kind, "file");
    EXPECT_EQ(got[1].caption, "");
    EXPECT_EQ(got[2].kind, "text");
    EXPECT_EQ(got[2].caption, "Caption after the file");
}

TEST(WhatsAppEngine, BrowserDyingDuringASendFailsThatSendPromptly) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppWeb fake;
    fake.add_chat(PHONE);
    fake.set_preview(PreviewMode::never);
    EngineRig rig(fake);
    rig.options.timings.preview_looks = 100000;  // only the browser's end can stop the wait
    rig.options.timings.resend_wait = 0ms;       // no second try on the restarted browser
    rig.boot_linked();
    const auto jpg = rig.file("a.jpg", binary_content(1000, 4));
    const long pid = rig.engine->browser_pid();
    std::thread killer([&] {
        wait_until([&] { return fake.attach_clicks() == 1; }, 20s);
        std::this_thread::sleep_for(300ms);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.engine->send_file(PHONE, jpg.string(), ""));
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    // Where the send was when the browser went decides the failure's text, not whether it comes.
    EXPECT_TRUE(rig.logs().contains("WhatsApp async send_file error: ")) << rig.logs().dump();
}

TEST(WhatsAppEngine, SelectorsFileFollowsAChangedPage) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppOptions fo;
    fo.attach_attribute = "data-testid";
    FakeWhatsAppWeb fake(fo);
    fake.add_chat(PHONE);
    EngineRig rig(fake);
    std::ofstream(rig.dir() / "whatsapp_selectors.json")
        << R"({"attach_button": "span[data-testid='attach-menu-plus']", "caption_box": "div[[x]",
              "colour": "green"})";
    rig.boot_linked();
    EXPECT_TRUE(rig.logs().contains("WhatsApp selectors loaded from " +
                                    (rig.dir() / "whatsapp_selectors.json").string()));
    EXPECT_TRUE(rig.logs().contains("unknown member colour ignored"));
    EXPECT_TRUE(rig.logs().contains("WhatsApp selector caption_box is not valid: div[[x]"))
        << rig.logs().dump();
    const auto pdf = rig.file("c.pdf", "%PDF-1.4 c");
    ASSERT_TRUE(rig.engine->send_file(PHONE, pdf.string(), "")) << rig.logs().dump();
    EXPECT_EQ(fake.attach_clicks(), 1);
    ASSERT_EQ(fake.received().size(), 1u);
    EXPECT_EQ(fake.received()[0].input, "document");
    EXPECT_EQ(fake.received()[0].phone, PHONE);
}

}  // namespace
}  // namespace zovik::test

namespace zovik::test {
namespace {

// A page element that never comes names the selectors-file member to override, and a QR code
// that cannot be read is reported once, not at every look.
TEST(WhatsAppEngine, SelectorFailuresNameTheirMember) {
    ZOVIK_REQUIRE_BROWSER();
    FakeWhatsAppWeb fake;
    fake.add_chat(PHONE);
    EngineRig rig(fake);
    rig.options.timings.open_chat_url = 2s;
    std::ofstream(rig.dir() / "whatsapp_selectors.json")
        << R"({"message_box": "div.never-there", "qr_canvas": "div[data-ref]"})";
    rig.boot();
    ASSERT_TRUE(wait_until([&] { return rig.log_count("WhatsApp QR code could not be captured") > 0; },
                           20s))
        << rig.logs().dump();
    fake.link_phone();
    ASSERT_TRUE(wait_until([&] { return rig.engine->logged_in(); }, 20s)) << rig.logs().dump();
    EXPECT_EQ(rig.log_count("WhatsApp QR code could not be captured (qr_canvas: div[data-ref])"), 1);

    const auto jpg = rig.file("a.jpg", binary_content(500, 1));
    EXPECT_FALSE(rig.engine->send_file(PHONE, jpg.string(), ""));
    EXPECT_TRUE(rig.logs().contains("message_box (div.never-there)")) << rig.logs().dump();
}

}  // namespace
}  // namespace zovik::test
