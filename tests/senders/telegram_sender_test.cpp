/*
 * Checks Telegram sending from address parsing and the saved chat file up to whole uploads against
 * a fake Bot API. The plain tests call the parsing and file helpers directly. The fixture tests
 * build a sender from shared settings, a rate limiter and the fake's URL, send a file, then
 * compare the boolean result, the sender's last error fields, the captured log and the requests
 * the fake recorded. Settings and fake failures must be in place before the send they affect, and
 * the error fields must be read before the next send changes them.
 */
#include "senders/telegram_sender.h"

#include <gtest/gtest.h>

#include "fake_bot_api.h"
#include "runtime/rate_limit.h"
#include "runtime/text.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;

// The order of the rules shows in the cases: trim, refuse empty text, refuse phone-like text, then
// take a 64-bit number, and otherwise keep the text as it is. "01001234567" has 11 digits and a
// leading zero and is refused as a phone, while "0123" is too short for one and becomes 123.
// "+12345" is neither phone-like nor taken as a number, so it stays text.
TEST(TelegramChatId, Rules) {
    const struct {
        std::string address;
        std::optional<ChatTarget> target;
        // Empty when there is a target; otherwise it names why the address was refused.
        std::string reason;
    } cases[] = {
        {"@clinic_bot_users", ChatTarget{std::string("@clinic_bot_users")}, ""},
        {"  @clinic  ", ChatTarget{std::string("@clinic")}, ""},
        {"-100123", ChatTarget{std::int64_t{-100123}}, ""},
        {"123456789", ChatTarget{std::int64_t{123456789}}, ""},
        {"+201001234567", std::nullopt, "phone"},
        {"01001234567", std::nullopt, "phone"},
        {"+20 100 123 4567", std::nullopt, "phone"},
        {"+12345", ChatTarget{std::string("+12345")}, ""},
        {"0123", ChatTarget{std::int64_t{123}}, ""},
        {"0123456789012345", ChatTarget{std::int64_t{123456789012345}},
         ""},  // 16 digits: not phone-like
        {"", std::nullopt, "empty"},
        {"   ", std::nullopt, "empty"},
        {"-", ChatTarget{std::string("-")}, ""},
        {"--123", ChatTarget{std::string("--123")}, ""},
        {"12a3", ChatTarget{std::string("12a3")}, ""},
        {"\xD9\xA1\xD9\xA2\xD9\xA3", ChatTarget{std::int64_t{123}}, ""},  // Arabic-Indic digits
        {"99999999999999999999", ChatTarget{std::string("99999999999999999999")},
         ""},  // beyond 64 bits
    };
    for (const auto& c : cases) {
        const ChatResolution r = _telegram_chat_id(c.address);
        EXPECT_EQ(r.target, c.target) << "'" << c.address << "'";
        EXPECT_EQ(r.reason, c.reason) << "'" << c.address << "'";
    }
}

// Loading does not report a bad file: missing, unparsable and wrongly shaped files give an empty
// list, so a caller cannot tell them from a file with no chats.
TEST(SavedChats, FileRules) {
    test::TempDir dir;
    EXPECT_TRUE(_load_saved_chats(dir.path()).empty());  // missing file

    const auto file = dir / TELEGRAM_CHATS_FILE;
    // The second and third texts are valid JSON but not an array. Even an object that looks like
    // one good entry is not accepted in place of the list.
    for (const std::string bad : {"not json", R"({"id":"1","name":"x"})", "42"}) {
        test::write_file(file, bad);
        EXPECT_TRUE(_load_saved_chats(dir.path()).empty()) << bad;
    }
    // One bad entry must not cost the good ones. The number 5 becomes the text "5" and, having an
    // empty name, is also shown as "5"; the entries with an empty id, no id or no object at all
    // are dropped.
    test::write_file(
        file,
        R"([{"id":"-1001","name":"Group"},{"id":5,"name":""},{"id":""},"x",{"name":"no id"}])");
    EXPECT_EQ(_load_saved_chats(dir.path()),
              (std::vector<SavedChat>{{"-1001", "Group"}, {"5", "5"}}));

    _save_chats({{"42", "د. أحمد"}, {"-7", "-7"}}, dir.path());
    EXPECT_EQ(test::read_file(file),
              "[\n  {\n    \"id\": \"42\",\n    \"name\": \"د. أحمد\"\n  },\n"
              "  {\n    \"id\": \"-7\",\n    \"name\": \"-7\"\n  }\n]");
}

// GoogleTest builds a new fixture for each test, so the recorded calls, the rate window and the
// settings do not carry over from one test to the next.
class TelegramSenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        photo = dir / "scan.jpg";
        // Arabic letters and a space in the name let the document test check that it reaches the
        // recipient unchanged.
        document = dir.path() / text::to_path("\u0623\u062D\u0645\u062F One_20260101.pdf");
        // The length is given by hand: 4 marker bytes plus the 11 characters of " jpeg bytes" make
        // 15. It must change together with the literal.
        test::write_file(photo, std::string("\xFF\xD8\xFF\xE0 jpeg bytes", 15));
        test::write_file(document, "%PDF-1.4 document");
        settings->set("telegram_bot_token", FAKE_BOT_TOKEN);
    }

    // With no argument the sender talks to the fake; a test that needs a dead endpoint passes its
    // own URL.
    TelegramSender make_sender(std::string base_url = {}) {
        TelegramSenderOptions o;
        o.api.base_url = base_url.empty() ? fake.base_url() : base_url;
        // Long enough that a normal local upload does not run into the send timeout; the timeout
        // tests build their own options with 300ms.
        o.send_wait = 10s;
        // The callback holds a pointer to the fixture, so a sender made here must not be used
        // after the test ends. Senders built in one test count against the same limiter.
        o.allow = [this](std::string_view key, int max_calls, double window) {
            return limiter.allow(key, max_calls, window);
        };
        return TelegramSender(settings, o);
    }

    test::TempDir dir;
    FakeBotApi fake;
    RateLimiter limiter;
    // Shared with the senders, so a value set after a sender was built is still seen by it.
    std::shared_ptr<LiveSettings> settings = std::make_shared<LiveSettings>();
    std::filesystem::path photo;
    std::filesystem::path document;
};

// A photo goes to a numeric id and a document to a public name, which covers both kinds of target
// on the wire.
TEST_F(TelegramSenderTest, PhotoAndDocumentReachTheBotApi) {
    TelegramSender sender = make_sender();
    ASSERT_TRUE(sender.send_photo("123456789", photo, "Patient X"));
    ASSERT_TRUE(sender.send_document("@clinic_users", document, ""));
    EXPECT_EQ(sender.last_error_code, "");
    EXPECT_EQ(sender.last_error, "");

    const auto photos = fake.calls("sendPhoto");
    // Stops the test here if the count is wrong, since photos[0] below would otherwise index an
    // empty list.
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_TRUE(photos[0].multipart);
    // The numeric id arrives as text, because it travels as a form field beside the file.
    EXPECT_EQ(photos[0].params["chat_id"], "123456789");
    EXPECT_EQ(photos[0].params["caption"], "Patient X");
    ASSERT_TRUE(photos[0].file);
    EXPECT_EQ(photos[0].file->field, "photo");
    EXPECT_EQ(photos[0].file->content, test::read_file(photo));

    const auto docs = fake.calls("sendDocument");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].params["chat_id"], "@clinic_users");
    EXPECT_FALSE(docs[0].params.contains("caption"));  // an empty caption is left out
    ASSERT_TRUE(docs[0].file);
    EXPECT_EQ(docs[0].file->filename,
              "\u0623\u062D\u0645\u062F One_20260101.pdf");  // the recipient sees its own name
    EXPECT_EQ(docs[0].file->content, "%PDF-1.4 document");
}

TEST_F(TelegramSenderTest, CaptionIsCutTo1024Characters) {
    TelegramSender sender = make_sender();
    std::string caption;
    // The x is not a hex digit, so it ends the \xA8 escape and stands as a letter of its own. Each
    // pair is 2 characters but 3 bytes.
    for (int i = 0; i < 1000; ++i) caption += "\xD8\xA8x";  // 2,000 characters, Arabic and Latin
    ASSERT_TRUE(sender.send_photo("123456789", photo, caption));
    const auto sent = fake.calls("sendPhoto").at(0).params["caption"].get<std::string>();
    std::string expected;
    // 512 pairs are 1024 characters and 1536 bytes. A cut at 1024 bytes would keep just 341 pairs
    // and one stray byte, so this fails if the limit is ever applied to bytes.
    for (int i = 0; i < 512; ++i) expected += "\xD8\xA8x";
    EXPECT_EQ(sent, expected);
}

// The Bot API counts caption length in UTF-16 code units: an emoji takes two.
TEST_F(TelegramSenderTest, CaptionIsCutTo1024Utf16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two units
    std::string full;
    for (int i = 0; i < 512; ++i) full += emoji;  // exactly 1024 units
    // In the last case the text is 1 + 512 * 2 = 1025 units. Cutting at 1024 would split the final
    // emoji's surrogate pair, so the whole emoji goes, 4 bytes in UTF-8, and 1 + 511 * 2 = 1023
    // units remain.
    const struct {
        std::string caption;
        std::string expected;
    } cases[] = {
        {full, full},
        {full + "x", full},                                   // 1025 units: the letter goes
        {"x" + full, "x" + full.substr(0, full.size() - 4)},  // never half an emoji
    };
    TelegramSender sender = make_sender();
    for (const auto& c : cases) {
        ASSERT_TRUE(sender.send_photo("123456789", photo, c.caption)) << sender.last_error;
        // The fake keeps the calls of earlier cases, so the newest one is at the back.
        const auto sent = fake.calls("sendPhoto").back().params["caption"].get<std::string>();
        EXPECT_EQ(sent, c.expected);
        // An upper bound and not an equality, since the case that drops a whole emoji ends at
        // 1023.
        EXPECT_LE(testing::utf16_units(sent), 1024u);
    }
}

// A refused token and an unreachable chat get fixed messages the user can act on. Not found and
// forbidden share one code because the remedy is the same. Other failures give tg_fail and pass on
// the server's own text, even when the body is not JSON.
TEST_F(TelegramSenderTest, FailureAnswersMapToCodes) {
    const std::string chat_msg =
        "Telegram chat not found. The contact must start the bot and you must save their numeric "
        "Chat ID.";
    const struct {
        FakeFailure failure;
        std::string code;
        std::string message;
    } cases[] = {
        {FakeFailure::unauthorized, "tg_token", "Invalid Telegram bot token."},
        {FakeFailure::chat_not_found, "tg_chat", chat_msg},
        {FakeFailure::forbidden, "tg_chat", chat_msg},
        {FakeFailure::server_error, "tg_fail", "Internal Server Error"},
        {FakeFailure::not_json, "tg_fail", "<html><body>Bad Gateway</body></html>"},
    };
    for (const auto& c : cases) {
        fake.fail("*", c.failure);
        TelegramSender sender = make_sender();
        // Made anew for each case, so a line logged by an earlier failure cannot satisfy the
        // checks below.
        test::LogCapture logs;
        EXPECT_FALSE(sender.send_document("123456789", document, "cap"));
        EXPECT_EQ(sender.last_error_code, c.code);
        EXPECT_EQ(sender.last_error, c.message);
        EXPECT_TRUE(logs.contains("error|Telegram send failed: ")) << logs.text();
        // Bot API URLs contain the token, so an error text that quotes the request URL would put
        // it in the log.
        EXPECT_FALSE(logs.contains(FAKE_BOT_TOKEN));
    }
    // A success clears both fields again.
    fake.fail("*", FakeFailure::none);
    TelegramSender sender = make_sender();
    // Set by hand to stand for an earlier failure; without the reset a caller would read a stale
    // error after a good send.
    sender.last_error_code = "tg_chat";
    sender.last_error = "old";
    EXPECT_TRUE(sender.send_photo("123456789", photo));
    EXPECT_EQ(sender.last_error_code, "");
    EXPECT_EQ(sender.last_error, "");
}

// This token has the right shape, so it passes the local check and the fake refuses it. The
// message says invalid, whereas a badly shaped token is reported as missing with no request made.
TEST_F(TelegramSenderTest, WrongTokenIsUnauthorized) {
    settings->set("telegram_bot_token", "987654321:BBWrongTokenWrongTokenWrong_xyz");
    TelegramSender sender = make_sender();
    EXPECT_FALSE(sender.send_photo("123456789", photo));
    EXPECT_EQ(sender.last_error_code, "tg_token");
    EXPECT_EQ(sender.last_error, "Invalid Telegram bot token.");
}

TEST_F(TelegramSenderTest, TransportFailureIsTgFailWithoutTheToken) {
    const test::HeldPort closed;  // refuses connects; no other process can take it meanwhile
    TelegramSender sender = make_sender("http://127.0.0.1:" + std::to_string(closed.port()));
    test::LogCapture logs;
    EXPECT_FALSE(sender.send_photo("123456789", photo));
    EXPECT_EQ(sender.last_error_code, "tg_fail");
    // The wording comes from the failed connection and can differ by system, so the test asks for
    // some text but not for a certain one.
    EXPECT_FALSE(sender.last_error.empty());
    EXPECT_EQ(sender.last_error.find(FAKE_BOT_TOKEN), std::string::npos) << sender.last_error;
    EXPECT_TRUE(logs.contains("Telegram send failed: "));
    EXPECT_FALSE(logs.contains(FAKE_BOT_TOKEN)) << logs.text();
}

TEST_F(TelegramSenderTest, RefusalsBeforeAnyRequest) {
    const struct {
        std::string address;
        bool token;
        std::string code;
        std::string message;
        // The log line adds the address in quotes for address refusals, which makes blanks
        // visible; the token refusal logs the bare message.
        std::string logged;
    } cases[] = {
        {"+201001234567", true, "tg_phone", "Telegram needs a numeric Chat ID, not a phone number.",
         "Telegram needs a numeric Chat ID, not a phone number. (address='+201001234567')"},
        {"   ", true, "tg_empty", "Telegram chat id is empty.",
         "Telegram chat id is empty. (address='   ')"},
        {"123456789", false, "tg_token", "Telegram bot token is missing.",
         "Telegram bot token is missing."},
    };
    for (const auto& c : cases) {
        // Text that is not shaped like a token counts as no token at all.
        settings->set("telegram_bot_token", c.token ? FAKE_BOT_TOKEN : "not a token");
        TelegramSender sender = make_sender();
        test::LogCapture logs;
        EXPECT_FALSE(sender.send_photo(c.address, photo));
        EXPECT_EQ(sender.last_error_code, c.code);
        EXPECT_EQ(sender.last_error, c.message);
        EXPECT_TRUE(logs.contains("error|" + c.logged)) << logs.text();
    }
    EXPECT_TRUE(fake.calls().empty());
    // None of them took a rate slot: twelve sends still pass.
    settings->set("telegram_bot_token", FAKE_BOT_TOKEN);
    TelegramSender sender = make_sender();
    // The limit is twelve, so if even one refusal above had used a slot, the send at i = 11 would
    // be the thirteenth and fail.
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(sender.send_photo("123456789", photo)) << i;
}

TEST_F(TelegramSenderTest, ThirteenthSendWithinAMinuteIsRefused) {
    TelegramSender sender = make_sender();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(sender.send_photo("123456789", photo)) << i;
    test::LogCapture logs;
    // A document after twelve photos is refused too, so both kinds of send draw on one count.
    EXPECT_FALSE(sender.send_document("123456789", document));
    EXPECT_EQ(sender.last_error_code, "rate");
    EXPECT_EQ(sender.last_error, "Too many Telegram sends. Wait a moment.");
    // Still twelve: the refused document did not reach the server.
    EXPECT_EQ(fake.calls().size(), 12u);
    EXPECT_EQ(logs.text(), "");  // a refusal is not logged
    // Another sender of the same process shares the window.
    TelegramSender other = make_sender();
    EXPECT_FALSE(other.send_photo("123456789", photo));
    EXPECT_EQ(other.last_error_code, "rate");
}

TEST_F(TelegramSenderTest, MissingFileMakesNoRequest) {
    TelegramSender sender = make_sender();
    test::LogCapture logs;
    EXPECT_FALSE(sender.send_photo("123456789", dir / "gone.jpg"));
    // With no earlier error on the sender, a missing file fills in the general code and message;
    // the path goes to the log alone.
    EXPECT_EQ(sender.last_error_code, "tg_fail");
    EXPECT_EQ(sender.last_error, "Telegram send failed.");
    EXPECT_TRUE(logs.contains("error|Telegram photo not found: " + (dir / "gone.jpg").string()));
    // An earlier failure's code and message stay when the file is missing.
    sender.last_error_code = "tg_chat";
    sender.last_error = "earlier";
    EXPECT_FALSE(sender.send_document("123456789", dir / "gone.pdf"));
    EXPECT_EQ(sender.last_error_code, "tg_chat");
    EXPECT_EQ(sender.last_error, "earlier");
    EXPECT_TRUE(logs.contains("Telegram document not found: "));
    EXPECT_TRUE(fake.calls().empty());
}

// The fake holds its answer for 1s while the sender waits 300ms, so the caller gets its timeout
// with the upload still under way. A timeout therefore does not mean the photo was not delivered,
// and sending again may deliver it twice.
TEST_F(TelegramSenderTest, SlowUploadTimesOutAndGoesOnWithoutItsSender) {
    fake.delay("sendPhoto", 1s);
    // Declared outside the block so that it still captures what the upload logs after the sender
    // is gone.
    test::LogCapture logs;
    {
        TelegramSenderOptions o;
        o.api.base_url = fake.base_url();
        o.send_wait = 300ms;
        o.allow = [this](std::string_view k, int m, double w) { return limiter.allow(k, m, w); };
        TelegramSender sender(settings, o);
        EXPECT_FALSE(sender.send_photo("123456789", photo));
        EXPECT_EQ(sender.last_error_code, "tg_timeout");
        EXPECT_EQ(sender.last_error, "Telegram send timed out.");
        EXPECT_TRUE(logs.contains("error|Telegram send timed out."));
        EXPECT_TRUE(test::has_thread_named("TelegramSend"));  // the upload's own thread
    }  // the sender and its options are gone while the upload still runs
    // The upload finishes on its own (the photo still arrives); under AddressSanitizer this also
    // shows that it touches nothing of the sender.
    EXPECT_TRUE(test::wait_until([&] { return logs.contains("info|Telegram photo sent to"); }))
        << logs.text();
}

// A server that answers one byte at a time keeps every pause short; the upload's overall
// deadline still ends its thread.
TEST_F(TelegramSenderTest, TrickledUploadThreadEndsAtItsDeadline) {
    fake.trickle("sendPhoto", 100ms);
    TelegramSenderOptions o;
    o.api.base_url = fake.base_url();
    o.send_wait = 300ms;
    // Two limits run side by side: the caller gives up after 300ms, and the upload itself must end
    // after 1s however steadily bytes arrive.
    o.upload_timeouts.total = 1s;
    o.allow = [this](std::string_view k, int m, double w) { return limiter.allow(k, m, w); };
    TelegramSender sender(settings, o);
    EXPECT_FALSE(sender.send_photo("123456789", photo));
    EXPECT_EQ(sender.last_error_code, "tg_timeout");
    // The thread must be seen alive first; otherwise the wait below would also pass if no upload
    // had started.
    ASSERT_TRUE(test::has_thread_named("TelegramSend"));
    // 5s leaves slack for a busy machine beyond the 1s deadline.
    EXPECT_TRUE(test::wait_until([] { return !test::has_thread_named("TelegramSend"); }, 5s));
    // An aborted answer shows that the upload closed the connection midway and did not simply
    // receive the last byte.
    EXPECT_TRUE(test::wait_until([&] { return fake.aborted_answers() == 1; }));
}

TEST_F(TelegramSenderTest, TokenIsReadFromTheSettingsAtEachSend) {
    // Built with an empty token, so a token seen later cannot have been kept from construction.
    settings->set("telegram_bot_token", "");
    TelegramSender sender = make_sender();
    EXPECT_FALSE(sender.is_configured());
    settings->set("telegram_bot_token", std::string("  ") + FAKE_BOT_TOKEN + " ");
    EXPECT_TRUE(sender.is_configured());
    // The blanks around the stored value are trimmed before use.
    EXPECT_EQ(sender.token, FAKE_BOT_TOKEN);
    EXPECT_TRUE(sender.send_photo("123456789", photo));
}

}  // namespace
}  // namespace zovik
