#include "senders/telegram_inbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_bot_api.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run_command.h"
#include "records/contacts_db.h"
#include "senders/telegram_sender.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;

Json private_message(long long chat_id, const std::string& first, const std::string& last = "") {
    Json chat{{"id", chat_id}, {"type", "private"}, {"first_name", first}};
    if (!last.empty()) chat["last_name"] = last;
    return Json{{"message", {{"message_id", 1}, {"chat", chat}, {"text", "/start zovik"}}}};
}

Json with_id(Json update, long long id) {
    update["update_id"] = id;
    return update;
}

Json group_message(long long chat_id, const std::string& title) {
    return Json{
        {"message",
         {{"message_id", 2}, {"chat", {{"id", chat_id}, {"type", "group"}, {"title", title}}}}}};
}

class InboxTest : public ::testing::Test {
  protected:
    TelegramInboxOptions options() {
        TelegramInboxOptions o;
        o.data_dir = dir.path();
        o.contacts_db_path = dir / "contacts.db";
        o.api.base_url = fake.base_url();
        o.opener = [this](const std::string& url) {
            std::lock_guard lock(opened_mutex);
            opened.push_back(url);
            return true;
        };
        o.conflict_pause = 100ms;
        o.retry_wait = 50ms;
        o.error_wait = 50ms;
        o.wait_floor = 300ms;
        o.wait_poll = 20ms;
        return o;
    }
    std::unique_ptr<TelegramInbox> make_inbox() {
        return std::make_unique<TelegramInbox>(options());
    }

    Json bind() { return TelegramInbox(options()).load_bind(); }
    std::size_t opened_count() {
        std::lock_guard lock(opened_mutex);
        return opened.size();
    }

    test::TempDir dir;
    FakeBotApi fake;
    ManualResetEvent stop;
    std::mutex opened_mutex;
    std::vector<std::string> opened;
};

TEST_F(InboxTest, BindFileDefaultsAndMerge) {
    auto inbox = make_inbox();
    EXPECT_EQ(inbox->bound_chat_id(), "");
    EXPECT_EQ(inbox->bot_username(), "DERUVEDUZURiv");
    EXPECT_EQ(inbox->bot_start_url(), "https://t.me/DERUVEDUZURiv?start=zovik");

    test::write_file(dir / TELEGRAM_BIND_FILE, "[1,2]");
    EXPECT_EQ(inbox->load_bind(), Json::object());
    inbox->save_bind(Json{{"bot_username", "@ClinicBot"}, {"chat_id", " 42 "}});
    inbox->save_bind(Json{{"offset", 7}});
    EXPECT_EQ(inbox->load_bind(),
              (Json{{"bot_username", "@ClinicBot"}, {"chat_id", " 42 "}, {"offset", 7}}));
    EXPECT_EQ(inbox->bot_username(), "ClinicBot");
    EXPECT_EQ(inbox->bound_chat_id(), "42");
    EXPECT_EQ(inbox->bot_start_url(), "https://t.me/ClinicBot?start=zovik");
    EXPECT_EQ(
        test::read_file(dir / TELEGRAM_BIND_FILE),
        "{\n  \"bot_username\": \"@ClinicBot\",\n  \"chat_id\": \" 42 \",\n  \"offset\": 7\n}");
}

TEST(InboxFiles, UnwritableFilesAreWarnedAboutAndNothingStops) {
    test::TempDir dir;
    test::write_file(dir / "not_a_folder", "x");
    TelegramInboxOptions o;
    o.data_dir = dir / "not_a_folder" / "data";
    o.contacts_db_path = dir / "contacts.db";
    TelegramInbox inbox(o);
    test::LogCapture logs;
    inbox._remember_chat(CapturedChat{"555000111", "Amal", "private"});
    EXPECT_TRUE(logs.contains("warning|Could not save Telegram bind state")) << logs.text();
    EXPECT_TRUE(logs.contains("warning|Could not save Telegram chat ids")) << logs.text();
    EXPECT_EQ(inbox.bound_chat_id(), "");
}

TEST(InboxExtractChat, Members) {
    const Json chat_member{
        {"my_chat_member",
         {{"chat", {{"id", -100500}, {"type", "supergroup"}, {"title", "Ward"}}}}}};
    const struct {
        Json update;
        std::optional<CapturedChat> chat;
    } cases[] = {
        {private_message(11, "Amal", "Saleh"), CapturedChat{"11", "Amal Saleh", "private"}},
        {Json{{"edited_message", {{"chat", {{"id", 12}, {"last_name", "Only"}}}}}},
         CapturedChat{"12", "Only", "private"}},
        {chat_member, CapturedChat{"-100500", "Ward", "supergroup"}},
        {group_message(-13, "Lab"), CapturedChat{"-13", "Lab", "group"}},
        {Json{{"message", {{"chat", {{"id", 14}, {"type", "private"}, {"username", "u14"}}}}}},
         CapturedChat{"14", "u14", "private"}},
        {Json{{"message", {{"chat", {{"id", 15}, {"type", ""}}}}}},
         CapturedChat{"15", "15", "private"}},
        {Json{{"channel_post", {{"chat", {{"id", -100}, {"type", "channel"}, {"title", "News"}}}}}},
         std::nullopt},
        {Json{{"message", {{"chat", {{"id", -101}, {"type", "channel"}}}}}}, std::nullopt},
        {Json{{"message", {{"chat", {{"type", "private"}}}}}}, std::nullopt},  // no id
        {Json{{"message", "text"}, {"edited_message", {{"chat", {{"id", 16}}}}}},
         CapturedChat{"16", "16", "private"}},
        {Json{{"update_id", 1}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TelegramInbox::_extract_chat(c.update), c.chat) << c.update.dump();
}

TEST(InboxPayload, GetUpdates) {
    EXPECT_EQ(TelegramInbox::_get_updates_payload(0, 25), (Json{{"timeout", 25}, {"limit", 100}}));
    EXPECT_EQ(TelegramInbox::_get_updates_payload(1001, 25),
              (Json{{"timeout", 25}, {"limit", 100}, {"offset", 1001}}));
}

TEST_F(InboxTest, PollerBindsAPrivateChatAndThanksIt) {
    auto inbox = make_inbox();
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    EXPECT_TRUE(inbox->poller_alive());
    EXPECT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));  // the same poller, no second one
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));
    EXPECT_TRUE(test::has_thread_named("TelegramInbox"));
    EXPECT_EQ(test::read_file(dir / TELEGRAM_INBOX_LOCK_FILE),
              std::to_string(platform::current_process_id()));
    EXPECT_EQ(fake.calls("deleteWebhook").at(0).params, (Json{{"drop_pending_updates", false}}));
    EXPECT_EQ(bind()["bot_username"], "ZovikTestBot");

    fake.push_update(with_id(private_message(555000111, "Amal", "Saleh"), 1000));
    ASSERT_TRUE(test::wait_until([&] { return inbox->bound_chat_id() == "555000111"; }));
    ASSERT_TRUE(fake.wait_for_calls("sendMessage", 1, 10s));
    const auto thanks = fake.calls("sendMessage").at(0).params;
    EXPECT_EQ(thanks["chat_id"], "555000111");
    EXPECT_EQ(thanks["text"], "ZOVIK DICOM Gateway linked. You can send from the program now.");
    EXPECT_EQ(bind()["chat_name"], "Amal Saleh");
    ASSERT_TRUE(test::wait_until([&] { return bind().value("offset", 0) == 1001; }));

    // A group while a private chat is bound: thanked and saved, but the binding stays.
    fake.push_update(group_message(-4001, "Radiology"));
    ASSERT_TRUE(fake.wait_for_calls("sendMessage", 2, 10s));
    ASSERT_TRUE(test::wait_until([&] { return _load_saved_chats(dir.path()).size() == 2; }));
    EXPECT_EQ(inbox->bound_chat_id(), "555000111");
    EXPECT_EQ(_load_saved_chats(dir.path()),
              (std::vector<SavedChat>{{"555000111", "Amal Saleh"}, {"-4001", "Radiology"}}));

    // A second private chat takes over; the first, writing again, moves to the end of the saved
    // chats.
    fake.push_update(private_message(555000222, "Omar"));
    ASSERT_TRUE(test::wait_until([&] { return inbox->bound_chat_id() == "555000222"; }));
    fake.push_update(private_message(555000111, "Amal", "Saleh"));
    ASSERT_TRUE(test::wait_until([&] { return inbox->bound_chat_id() == "555000111"; }));
    ASSERT_TRUE(test::wait_until([&] {
        const auto chats = _load_saved_chats(dir.path());
        return !chats.empty() && chats.back().id == "555000111";
    }));
    EXPECT_EQ(_load_saved_chats(dir.path()),
              (std::vector<SavedChat>{
                  {"-4001", "Radiology"}, {"555000222", "Omar"}, {"555000111", "Amal Saleh"}}));
}

TEST_F(InboxTest, GroupBindsOnlyWhenNothingIsBoundAndChannelsNever) {
    auto inbox = make_inbox();
    inbox->_remember_chat(CapturedChat{"-4001", "Radiology", "group"});
    EXPECT_EQ(inbox->bound_chat_id(), "-4001");
    EXPECT_TRUE(fake.calls("sendMessage").empty());  // no token given: no thanks
    inbox->_remember_chat(CapturedChat{"-4002", "Lab", "supergroup"});
    EXPECT_EQ(inbox->bound_chat_id(), "-4001");

    // Through the poller, channel posts capture nothing, yet their updates are consumed.
    TelegramInbox other(TelegramInboxOptions{options()});
    test::write_file(dir / TELEGRAM_BIND_FILE, "{}");
    fake.push_update(
        Json{{"update_id", 2000},
             {"channel_post", {{"chat", {{"id", -100}, {"type", "channel"}, {"title", "News"}}}}}});
    fake.push_update(
        Json{{"update_id", 2001}, {"message", {{"chat", {{"id", -101}, {"type", "channel"}}}}}});
    ASSERT_TRUE(other.start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(test::wait_until([&] { return other.load_bind().value("offset", 0) == 2002; }));
    EXPECT_EQ(other.bound_chat_id(), "");
    EXPECT_TRUE(fake.calls("sendMessage").empty());
}

TEST_F(InboxTest, ContactsWithoutAChatGetTheCapturedOne) {
    ContactsDB db(dir / "contacts.db");
    const Contact a = db.add_contact("Dr A", "+201001234567", "both");
    const Contact b = db.add_contact("Dr B", "+201001234568", "both");
    db.deactivate(b.id);  // inactive contacts are linked too
    const Contact named = db.add_contact("Clinic", "@clinic_user", "telegram");
    const Contact wa = db.add_contact("WA only", "+201001234569", "whatsapp");

    auto inbox = make_inbox();
    test::LogCapture logs;
    inbox->_remember_chat(CapturedChat{"555000111", "Amal", "private"}, FAKE_BOT_TOKEN);
    EXPECT_EQ(db.get_contact(a.id)->telegram_chat_id, "555000111");
    EXPECT_EQ(db.get_contact(b.id)->telegram_chat_id, "555000111");
    EXPECT_EQ(db.get_contact(named.id)->telegram_target(), "@clinic_user");
    EXPECT_EQ(db.get_contact(wa.id)->telegram_chat_id, "");
    EXPECT_TRUE(logs.contains("info|Telegram linked Dr A -> chat 555000111 (Amal)"));
    EXPECT_EQ(fake.calls("sendMessage").size(), 1u);

    // Once linked, a later chat leaves them alone.
    inbox->_remember_chat(CapturedChat{"555000999", "Other", "private"});
    EXPECT_EQ(db.get_contact(a.id)->telegram_chat_id, "555000111");
}

TEST_F(InboxTest, ConfirmationAndContactFailuresAreIndependent) {
    fake.fail("sendMessage", FakeFailure::forbidden);  // an answer with ok false passes silently
    test::write_file(dir / "contacts.db",
                     "this is not a database file, just some bytes that SQLite rejects");
    auto inbox = make_inbox();
    test::LogCapture logs;
    inbox->_remember_chat(CapturedChat{"555000111", "Amal", "private"}, FAKE_BOT_TOKEN);
    EXPECT_EQ(inbox->bound_chat_id(), "555000111");
    EXPECT_EQ(_load_saved_chats(dir.path()).size(), 1u);
    EXPECT_FALSE(logs.contains("Could not send Telegram link confirmation"));
    EXPECT_TRUE(logs.contains("error|Could not store Telegram chat on contacts")) << logs.text();
}

TEST_F(InboxTest, OffsetSurvivesARestart) {
    fake.push_update(with_id(private_message(555000111, "Amal"), 3000));
    {
        auto first = make_inbox();
        ASSERT_TRUE(first->start_inbox(FAKE_BOT_TOKEN, stop));
        ASSERT_TRUE(test::wait_until([&] { return bind().value("offset", 0) == 3001; }));
    }  // the poller ends with its object and releases the lock
    const std::size_t before = fake.calls("getUpdates").size();
    auto second = make_inbox();
    ASSERT_TRUE(second->start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", before + 1, 10s));
    EXPECT_EQ(fake.calls("getUpdates").at(before).params,
              (Json{{"timeout", 25}, {"limit", 100}, {"offset", 3001}}));
    EXPECT_EQ(fake.calls("sendMessage").size(), 1u);  // the update is not taken twice
}

TEST_F(InboxTest, ConflictIsLoggedAndPollingGoesOn) {
    fake.fail("getUpdates", FakeFailure::conflict);
    test::LogCapture logs;
    auto inbox = make_inbox();
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 3, 10s));
    stop.set();
    ASSERT_TRUE(test::wait_until([&] { return !inbox->poller_alive(); }));
    EXPECT_TRUE(
        logs.contains("warning|Telegram inbox: Conflict: terminated by other getUpdates request"))
        << logs.text();
    EXPECT_TRUE(logs.contains("info|Telegram inbox listening for /start"));
    EXPECT_FALSE(bind().contains("offset"));  // a failed pass stores nothing
}

TEST_F(InboxTest, FailedPollsAreLoggedAndRetried) {
    // An answer that is not JSON, then no answer in time.
    fake.fail("getUpdates", FakeFailure::not_json);
    TelegramInboxOptions o = options();
    o.get_updates_timeout = 300ms;
    test::LogCapture logs;
    TelegramInbox inbox(o);
    ASSERT_TRUE(inbox.start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 2, 10s));
    fake.fail("getUpdates", FakeFailure::none);
    fake.delay("getUpdates", 5s);
    const std::size_t before = fake.calls("getUpdates").size();
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", before + 2, 20s));
    stop.set();
    ASSERT_TRUE(test::wait_until([&] { return !inbox.poller_alive(); }, 20s));
    EXPECT_TRUE(logs.contains("warning|Telegram inbox: <html><body>Bad Gateway</body></html>"))
        << logs.text();
    EXPECT_TRUE(logs.contains("error|Telegram inbox poll error")) << logs.text();
    EXPECT_FALSE(logs.contains(FAKE_BOT_TOKEN));
}

TEST_F(InboxTest, ReleasedStopSignalEndsThePollerWithoutLookingAtItAgain) {
    auto inbox = make_inbox();
    auto gateway_stop = std::make_unique<ManualResetEvent>();
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, *gateway_stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));  // now inside a 25 s long poll
    gateway_stop->set();
    inbox->release_stop_signal();
    gateway_stop.reset();  // the poller must not touch it any more (ASan would tell)
    EXPECT_TRUE(test::wait_until([&] { return !inbox->poller_alive(); }, 5s));
    EXPECT_EQ(fake.calls("getUpdates").size(), 1u);
}

TEST_F(InboxTest, SimultaneousStartsInOneProcessMakeOnePoller) {
    test::LogCapture logs;  // outlives the poller
    auto inbox = make_inbox();
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            inbox->ensure_inbox(FAKE_BOT_TOKEN);
        });
    }
    go = true;
    for (auto& t : callers) t.join();
    EXPECT_TRUE(inbox->poller_alive());
    EXPECT_FALSE(logs.contains("already running in another process")) << logs.text();
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));
    EXPECT_EQ(fake.calls("deleteWebhook").size(), 1u);
}

TEST_F(InboxTest, NoTokenStartsNothing) {
    auto inbox = make_inbox();
    test::LogCapture logs;
    EXPECT_FALSE(inbox->start_inbox("", stop));
    inbox->ensure_inbox("");
    EXPECT_FALSE(inbox->poller_alive());
    EXPECT_TRUE(logs.contains("warning|Telegram inbox not started (missing bot token)."));
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / TELEGRAM_INBOX_LOCK_FILE));
}

TEST_F(InboxTest, RefreshBotIdentity) {
    auto inbox = make_inbox();
    test::LogCapture logs;
    EXPECT_EQ(inbox->refresh_bot_identity(FAKE_BOT_TOKEN), "ZovikTestBot");
    EXPECT_EQ(inbox->bot_username(), "ZovikTestBot");
    EXPECT_TRUE(logs.contains("info|Telegram bot identity @ZovikTestBot"));
    inbox->save_bind(Json{{"bot_username", "Kept"}});
    EXPECT_EQ(inbox->refresh_bot_identity("987654321:BBWrongTokenWrongTokenWrong_xyz"), "");
    EXPECT_EQ(inbox->bot_username(), "Kept");
}

TEST_F(InboxTest, WaitForChatAndTheStartLink) {
    auto inbox = make_inbox();
    inbox->refresh_bot_identity(FAKE_BOT_TOKEN);
    // Nothing bound: waits at least the floor although 0.05 s were asked, opening the link once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(inbox->wait_for_chat(FAKE_BOT_TOKEN, 0.05), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(inbox->poller_alive());
    ASSERT_EQ(opened_count(), 1u);
    EXPECT_EQ(opened[0], "https://t.me/ZovikTestBot?start=zovik");
    inbox->open_bot_for_link();  // within 8 s of the last opening
    EXPECT_EQ(opened_count(), 1u);

    // A chat written meanwhile is returned as soon as the poller binds it.
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        fake.push_update(private_message(555000111, "Amal"));
    });
    EXPECT_EQ(inbox->wait_for_chat(FAKE_BOT_TOKEN, 20), "555000111");
    writer.join();

    // Bound already: at once, nothing opened.
    auto other = std::make_unique<TelegramInbox>(options());
    EXPECT_EQ(other->wait_for_chat(FAKE_BOT_TOKEN, 90), "555000111");
    EXPECT_EQ(opened_count(), 1u);
    EXPECT_FALSE(other->poller_alive());
}

constexpr const char* CHILD_DIR_ENV = "ZOVIK_TEST_INBOX_CHILD_DIR";
constexpr const char* CHILD_URL_ENV = "ZOVIK_TEST_INBOX_CHILD_URL";

TEST_F(InboxTest, SecondProcessGetsNoPollerButSeesTheBinding) {
    auto inbox = make_inbox();
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));
    ::setenv(CHILD_DIR_ENV, dir.path().c_str(), 1);
    ::setenv(CHILD_URL_ENV, fake.base_url().c_str(), 1);
    platform::CommandResult child;
    std::thread runner([&] {
        child = platform::run_command(
            {platform::executable_path().string(), "--gtest_filter=InboxSecondProcess.Child"}, 60s);
    });
    const bool waiting =
        test::wait_until([&] { return std::filesystem::exists(dir / "child_waiting"); }, 30s);
    if (waiting) fake.push_update(private_message(555000111, "Amal"));
    runner.join();
    ::unsetenv(CHILD_DIR_ENV);
    ::unsetenv(CHILD_URL_ENV);
    ASSERT_TRUE(waiting) << child.out << child.err;
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

// Runs only as the second process of the test above.
TEST(InboxSecondProcess, Child) {
    const auto dir = platform::get_env(CHILD_DIR_ENV);
    const auto url = platform::get_env(CHILD_URL_ENV);
    if (!dir || !url) GTEST_SKIP() << "started by SecondProcessGetsNoPollerButSeesTheBinding";
    TelegramInboxOptions o;
    o.data_dir = *dir;
    o.contacts_db_path = std::filesystem::path(*dir) / "contacts.db";
    o.api.base_url = *url;
    o.opener = [](const std::string&) { return true; };
    o.wait_poll = 20ms;
    TelegramInbox inbox(o);
    ManualResetEvent stop;
    test::LogCapture logs;
    EXPECT_FALSE(inbox.start_inbox(FAKE_BOT_TOKEN, stop));
    EXPECT_TRUE(logs.contains("info|Telegram inbox already running in another process"));
    test::write_file(std::filesystem::path(*dir) / "child_waiting", "1");
    EXPECT_EQ(inbox.wait_for_chat(FAKE_BOT_TOKEN, 30), "555000111");
    EXPECT_FALSE(inbox.poller_alive());
}

}  // namespace
}  // namespace zovik
