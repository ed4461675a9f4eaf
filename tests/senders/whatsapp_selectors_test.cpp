// Selector defaults and the selectors file, browser discovery, and an engine that finds no browser.
#include "senders/whatsapp_selectors.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "senders/browser.h"
#include "senders/whatsapp_engine.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

namespace fs = std::filesystem;

// Each test has its own empty temporary folder, and file() only names the selectors file in it:
// until a test writes that file, the loader meets the missing-file case. The captured lines have
// the form level|text, so a check can include the level or leave it out.
class WhatsAppSelectorsTest : public ::testing::Test {
  protected:
    // The variable belongs to the whole process, not to the fixture. Left set, its address would
    // override web_url in the tests that run later.
    void TearDown() override { platform::unset_env(WHATSAPP_WEB_URL_ENV); }
    fs::path file() const { return dir_.path() / WHATSAPP_SELECTORS_FILE; }
    test::TempDir dir_;
    test::ModuleLogCapture logs_{{"whatsapp_selectors"}, "%l|%v", 100};
};

TEST_F(WhatsAppSelectorsTest, FileOverridesValidMembersAndLogsTheRest) {
    // Three members with usable values (a text, a list, an address with its placeholder), three
    // refused for a number, an empty text and a null, and one name the loader does not know.
    test::write_file(file(), R"({
        "attach_button": "span[data-testid='clip']",
        "document_choice": ["li[data-kind='doc']"],
        "chat_url": "https://example.invalid/chat/{phone}",
        "send_icon": 7,
        "caption_box": "",
        "sent_status": null,
        "favourite_colour": "blue"
    })");
    // Refused members are compared with a default-constructed object, so changing a built-in
    // selector does not break this test.
    const WhatsAppSelectors defaults;
    const auto s = load_whatsapp_selectors(dir_.path());
    EXPECT_EQ(s.attach_button, "span[data-testid='clip']");
    EXPECT_EQ(s.document_choice, std::vector<std::string>{"li[data-kind='doc']"});
    // {phone} is replaced by the number wherever the template puts it, here as the last part of
    // the path.
    EXPECT_EQ(s.chat_address("966501234567"), "https://example.invalid/chat/966501234567");
    EXPECT_EQ(s.send_icon, defaults.send_icon);
    EXPECT_EQ(s.caption_box, defaults.caption_box);
    EXPECT_EQ(s.sent_status, defaults.sent_status);
    for (const char* line : {"member send_icon is not a non-empty text; ignored",
                             "member caption_box is not a non-empty text; ignored",
                             "member sent_status is not a non-empty text; ignored",
                             "unknown member favourite_colour ignored"})
        EXPECT_TRUE(logs_.contains(line)) << line << "\n" << logs_.dump();
    // The summary names just the three members taken over, so a refused one cannot pass for
    // loaded.
    EXPECT_TRUE(logs_.contains("info|WhatsApp selectors loaded from " + file().string() +
                               " (attach_button, document_choice, chat_url)"))
        << logs_.dump();
}

TEST_F(WhatsAppSelectorsTest, DefaultsWhenTheFileIsMissingOrNotJson) {
    const WhatsAppSelectors defaults;
    // The empty content stands for "no file" and has to come first: nothing deletes the file
    // between rounds, so after the second round it always exists.
    for (const std::string& content :
         {std::string(), std::string("{not json"), std::string("[1, 2]")}) {
        if (!content.empty()) test::write_file(file(), content);
        const auto s = load_whatsapp_selectors(dir_.path());
        EXPECT_EQ(s.attach_button, defaults.attach_button) << content;
        EXPECT_EQ(s.web_url, "https://web.whatsapp.com/");
        EXPECT_EQ(s.chat_address("123"), "https://web.whatsapp.com/send?phone=123");
    }
    EXPECT_TRUE(
        logs_.contains("WhatsApp selectors: built-in defaults (no " + file().string() + ")"));
    // "[1, 2]" parses as JSON but has no members to read, so it is treated like broken text:
    // warning and defaults.
    EXPECT_TRUE(logs_.contains("warning|WhatsApp selectors file " + file().string() +
                               " is not a JSON object"));
    // A chat address without the number would open the wrong page: refused.
    test::write_file(file(), R"({"chat_url": "https://example.invalid/chat"})");
    EXPECT_EQ(load_whatsapp_selectors(dir_.path()).chat_url, defaults.chat_url);
}

TEST_F(WhatsAppSelectorsTest, EnvironmentAddressBeatsTheFileAndCarriesTheChatRoute) {
    test::write_file(file(), R"({"web_url": "https://file.invalid/"})");
    platform::set_env(WHATSAPP_WEB_URL_ENV, "http://127.0.0.1:4567");
    const auto s = load_whatsapp_selectors(dir_.path());
    EXPECT_EQ(s.web_url, "http://127.0.0.1:4567");
    // The base has no closing slash here, while the default web address has one; both end up with
    // exactly one slash before "send".
    EXPECT_EQ(s.chat_address("201001234567"), "http://127.0.0.1:4567/send?phone=201001234567");
}

TEST(BrowserDiscovery, ConfiguredPathFirstThenTheStandardPlacesInOrder) {
    test::TempDir dir;
    // One-byte files are enough to be found, so the search does not depend on a browser that
    // really runs.
    const auto chrome = dir.path() / "chrome", edge = dir.path() / "msedge";
    test::write_file(chrome, "x");
    test::write_file(edge, "x");
    const auto missing = dir.path() / "nothing";
    std::string error;
    // The list is tried in order: the missing path and the plain folder are passed over, then edge
    // wins because it stands before chrome.
    EXPECT_EQ(cdp::find_browser({}, {missing, dir.path(), edge, chrome}, &error), edge);
    EXPECT_EQ(cdp::find_browser(chrome, {edge}, &error), chrome);
    // A configured path that does not exist ends the search. The usable edge is not taken instead,
    // and the error names the path that was set.
    EXPECT_FALSE(cdp::find_browser(missing, {edge}, &error));
    EXPECT_NE(error.find(missing.string()), std::string::npos) << error;
    EXPECT_NE(error.find(cdp::BROWSER_INSTALL_HINT), std::string::npos) << error;
    // Emptied so that the exact comparison below cannot be influenced by the text of the failed
    // call before it.
    error.clear();
    EXPECT_FALSE(cdp::find_browser({}, {missing, dir.path()}, &error));
    EXPECT_EQ(error,
              "No browser for WhatsApp Web was found: install Chromium, Chrome or Edge, or set "
              "whatsapp_browser_path");
}

TEST(WhatsAppEngineStart, NoBrowserEndsTheStartAtOnceWithTheHint) {
    test::TempDir dir;
    test::ModuleLogCapture logs({"whatsapp_engine"}, "%l|%v", 100);
    WhatsAppEngineOptions o;
    o.profile_dir = dir.path() / "session";
    o.qr_path = dir.path() / "qr.png";
    o.selectors_dir = dir.path();
    o.browser_path = dir.path() / "no-such-browser";
    o.timings.boot_pause = std::chrono::milliseconds(0);
    _WhatsAppEngine engine(o, [](const EngineJson&) {});
    const auto t0 = std::chrono::steady_clock::now();
    engine.boot();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    ASSERT_TRUE(engine.start_error());
    EXPECT_NE(engine.start_error()->find(cdp::BROWSER_INSTALL_HINT), std::string::npos);
    EXPECT_FALSE(engine.logged_in());
    EXPECT_TRUE(fs::is_directory(o.profile_dir));
    EXPECT_TRUE(logs.contains(
        "error|WhatsApp client.start() failed: The browser set in whatsapp_browser_path"));
    // Without a page every send fails; stop is harmless.
    const auto f = dir.path() / "a.jpg";
    test::write_file(f, "x");
    EXPECT_FALSE(engine.send_file("966501234567", f.string(), ""));
    EXPECT_TRUE(logs.contains("error|WhatsApp page is not ready"));
    engine.stop();
    engine.stop();
    EXPECT_FALSE(engine.send_text("966501234567", "x"));
}

}  // namespace
}  // namespace zovik
