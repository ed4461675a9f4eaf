/*
 * Drives the Telegram inbox against a local fake Bot API, from single chat records to two
 * processes sharing one data folder. A background poller takes updates and moves a stored offset
 * forward, while wait_for_chat publishes a one-time code and waits until a private /start with
 * that code binds a chat. The two meet in the bind file, so they may belong to different objects
 * or processes; a lock file decides which process polls. Tests wait for the stored offset, a
 * request count or a marker file before they check that something did or did not happen.
 */
#include "senders/telegram_inbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_bot_api.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run_command.h"
#include "records/contacts_db.h"
#include "runtime/sanitize.h"
#include "senders/telegram_sender.h"
#include "senders_test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;

// An update as it arrives for a private chat, without an update_id; with_id adds one where a test
// depends on the number. An empty last name is left out of the chat and not sent as empty text.
Json private_message(long long chat_id, const std::string& first, const std::string& last = "") {
    Json chat{{"id", chat_id}, {"type", "private"}, {"first_name", first}};
    if (!last.empty()) chat["last_name"] = last;
    return Json{{"message", {{"message_id", 1}, {"chat", chat}, {"text", "/start zovik"}}}};
}

// Takes the update by value, so the caller's copy stays unnumbered.
Json with_id(Json update, long long id) {
    update["update_id"] = id;
    return update;
}

Json group_message(long long chat_id, const std::string& title) {
    return Json{
        {"message",
         {{"message_id", 2}, {"chat", {{"id", chat_id}, {"type", "group"}, {"title", title}}}}}};
}

// Gives each test its own folder and fake bot. Inboxes are locals of the test body, so their
// pollers end before the stop event, the fake and the opened list they refer to.
class InboxTest : public ::testing::Test {
  protected:
    TelegramInboxOptions options() {
        TelegramInboxOptions o;
        o.data_dir = dir.path();
        o.contacts_db_path = dir / "contacts.db";
        o.api.base_url = fake.base_url();
        // Stands in for the desktop's opener and records what it was given. It runs on the thread
        // of the wait, so the list needs the mutex.
        o.opener = [this](const std::string& url) {
            std::lock_guard lock(opened_mutex);
            opened.push_back(url);
            return true;
        };
        // Short pauses let a retry happen within a test's time limit. The floor of 300 ms stays
        // well above the polling step of 20 ms, so a test can measure it.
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

    // Reads through a new inbox object each time, so the answer comes from the bind file and not
    // from the memory of the object under test.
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
    EXPECT_EQ(inbox->bot_username(), "");  // no built-in name: unknown until getMe answers
    EXPECT_EQ(inbox->bot_start_url(), "");

    // Valid JSON but not an object. It must read as an empty object, so that the next save can add
    // members to it.
    test::write_file(dir / TELEGRAM_BIND_FILE, "[1,2]");
    EXPECT_EQ(inbox->load_bind(), Json::object());
    // The file keeps the values exactly as given, with the @ and the blanks. Cleaning happens on
    // reading: bot_username() drops the @ and bound_chat_id() trims to 42.
    inbox->save_bind(Json{{"bot_username", "@ClinicBot"}, {"chat_id", " 42 "}});
    // Saving one member must leave the two others in place; callers such as the poller store just
    // their own part.
    inbox->save_bind(Json{{"offset", 7}});
    EXPECT_EQ(inbox->load_bind(),
              (Json{{"bot_username", "@ClinicBot"}, {"chat_id", " 42 "}, {"offset", 7}}));
    EXPECT_EQ(inbox->bot_username(), "ClinicBot");
    EXPECT_EQ(inbox->bound_chat_id(), "42");
    EXPECT_EQ(inbox->bot_start_url(), "https://t.me/ClinicBot?start=zovik");
    // Pins the layout on disk: indented by two, members in alphabetical order, no line break at
    // the end.
    EXPECT_EQ(
        test::read_file(dir / TELEGRAM_BIND_FILE),
        "{\n  \"bot_username\": \"@ClinicBot\",\n  \"chat_id\": \" 42 \",\n  \"offset\": 7\n}");
}

TEST(InboxFiles, UnwritableFilesAreWarnedAboutAndNothingStops) {
    test::TempDir dir;
    // A plain file where a folder is needed makes the save fail for every user, which permission
    // bits would not do for root.
    test::write_file(dir / "not_a_folder", "x");
    TelegramInboxOptions o;
    o.data_dir = dir / "not_a_folder" / "data";
    o.contacts_db_path = dir / "contacts.db";
    TelegramInbox inbox(o);
    test::LogCapture logs;
    // Must return normally although neither store can be written. Each failed store has its own
    // warning, and the chat does not count as bound.
    inbox._remember_chat(CapturedChat{"555000111", "Amal", "private"});
    EXPECT_TRUE(logs.contains("warning|Could not save Telegram bind state")) << logs.text();
    EXPECT_TRUE(logs.contains("warning|Could not save Telegram chat ids")) << logs.text();
    EXPECT_EQ(inbox.bound_chat_id(), "");
}

// Covers where a chat is looked for and how its name is chosen: the title, else first and last
// name, else the username, else the id itself. A missing or empty type counts as private.
TEST(InboxExtractChat, Members) {
    const Json chat_member{
        {"my_chat_member",
         {{"chat", {{"id", -100500}, {"type", "supergroup"}, {"title", "Ward"}}}}}};
    // Channels and chats without an id give nothing. In the row whose message is plain text, the
    // search goes on to edited_message and finds chat 16, so one malformed member does not hide a
    // good one.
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
    // Offset 0 means that none is stored yet and is left out of the request; 1001 is passed on as
    // it stands.
    EXPECT_EQ(TelegramInbox::_get_updates_payload(0, 25), (Json{{"timeout", 25}, {"limit", 100}}));
    EXPECT_EQ(TelegramInbox::_get_updates_payload(1001, 25),
              (Json{{"timeout", 25}, {"limit", 100}, {"offset", 1001}}));
}

// Both contacts lack a chat, so only the id passed in can tell them apart. Dr B staying empty
// through two remembered chats shows that a chat is not handed to whoever lacks one.
TEST_F(InboxTest, RememberedChatGoesOnlyToTheContactNamed) {
    ContactsDB db(dir / "contacts.db");
    const Contact a = db.add_contact("Dr A", "+201001234567", "both");
    const Contact b = db.add_contact("Dr B", "+201001234568", "both");
    auto inbox = make_inbox();
    test::LogCapture logs;
    inbox->_remember_chat(CapturedChat{"555000111", "Amal", "private"}, FAKE_BOT_TOKEN, a.id,
                          ChatLinker{"Amal", "amal_k"});
    EXPECT_EQ(db.get_contact(a.id)->telegram_chat_id, "555000111");
    EXPECT_EQ(db.get_contact(b.id)->telegram_chat_id, "");
    EXPECT_TRUE(logs.contains("info|Telegram linked Dr A -> chat 555000111 (Amal)"));
    EXPECT_EQ(inbox->linked_by("555000111"), (ChatLinker{"Amal", "amal_k"}));
    // One confirmation for the one chat that was remembered with a token.
    EXPECT_EQ(fake.calls("sendMessage").size(), 1u);
    // A link for no contact (a form not saved yet) changes no contact.
    inbox->_remember_chat(CapturedChat{"555000999", "Other", "private"});
    EXPECT_EQ(db.get_contact(b.id)->telegram_chat_id, "");
    EXPECT_EQ(inbox->linked_by("555000999"), (ChatLinker{"Other", ""}));
    // A contact deleted while its link waited is said, not recreated.
    inbox->_remember_chat(CapturedChat{"555000222", "Late", "private"}, "", 4242);
    EXPECT_TRUE(logs.contains("Telegram chat 555000222 not stored: contact #4242 no longer exists"));
}

TEST_F(InboxTest, ConfirmationAndContactFailuresAreIndependent) {
    fake.fail("sendMessage", FakeFailure::forbidden);  // an answer with ok false passes silently
    // Makes the contacts step fail while the folder stays writable. The binding and the saved chat
    // must still be stored, so a broken phone book costs only the link to the contact.
    test::write_file(dir / "contacts.db",
                     "this is not a database file, just some bytes that SQLite rejects");
    auto inbox = make_inbox();
    test::LogCapture logs;
    inbox->_remember_chat(CapturedChat{"555000111", "Amal", "private"}, FAKE_BOT_TOKEN, 1);
    EXPECT_EQ(inbox->bound_chat_id(), "555000111");
    EXPECT_EQ(_load_saved_chats(dir.path()).size(), 1u);
    EXPECT_FALSE(logs.contains("Could not send Telegram link confirmation"));
    EXPECT_TRUE(logs.contains("error|Could not store Telegram chat on contacts")) << logs.text();
}

TEST_F(InboxTest, OffsetSurvivesARestart) {
    // Telegram expects the last update id plus one, so taking update 3000 stores 3001.
    fake.push_update(with_id(private_message(555000111, "Amal"), 3000));
    {
        auto first = make_inbox();
        ASSERT_TRUE(first->start_inbox(FAKE_BOT_TOKEN, stop));
        ASSERT_TRUE(test::wait_until([&] { return bind().value("offset", 0) == 3001; }));
    }  // the poller ends with its object and releases the lock
    // The number of polls so far is also the index of the first poll made by the second object,
    // which is read below.
    const std::size_t before = fake.calls("getUpdates").size();
    auto second = make_inbox();
    ASSERT_TRUE(second->start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", before + 1, 10s));
    EXPECT_EQ(fake.calls("getUpdates").at(before).params,
              (Json{{"timeout", 25}, {"limit", 100}, {"offset", 3001}}));
    EXPECT_TRUE(fake.calls("sendMessage").empty());  // no link ran: nobody is told "linked"
}

TEST_F(InboxTest, ConflictIsLoggedAndPollingGoesOn) {
    fake.fail("getUpdates", FakeFailure::conflict);
    test::LogCapture logs;
    auto inbox = make_inbox();
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    // The conflict answer stays in force, so a third request proves that the poller tried again
    // after failing at least twice.
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 3, 10s));
    // The poller must have ended before the bind file is checked, or a pass still running could
    // write to it later.
    stop.set();
    ASSERT_TRUE(test::wait_until([&] { return !inbox->poller_alive(); }));
    EXPECT_TRUE(
        logs.contains("warning|Telegram inbox: Conflict: terminated by other getUpdates request"))
        << logs.text();
    EXPECT_TRUE(logs.contains("info|Telegram inbox listening for /start"));
    EXPECT_FALSE(bind().contains("offset"));  // a failed pass stores nothing
}

// Two kinds of failure in turn: an answer that cannot be parsed, logged as a warning with its
// text, and a request that runs out of time, logged as an error. The poller has to survive both.
TEST_F(InboxTest, FailedPollsAreLoggedAndRetried) {
    // An answer that is not JSON, then no answer in time.
    fake.fail("getUpdates", FakeFailure::not_json);
    TelegramInboxOptions o = options();
    // Far shorter than the 5 s delay set below, so a delayed request ends by timeout.
    o.get_updates_timeout = 300ms;
    test::LogCapture logs;
    TelegramInbox inbox(o);
    ASSERT_TRUE(inbox.start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 2, 10s));
    fake.fail("getUpdates", FakeFailure::none);
    fake.delay("getUpdates", 5s);
    const std::size_t before = fake.calls("getUpdates").size();
    // Two more requests are needed: the second can start only after the first has given up.
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", before + 2, 20s));
    stop.set();
    ASSERT_TRUE(test::wait_until([&] { return !inbox.poller_alive(); }, 20s));
    EXPECT_TRUE(logs.contains("warning|Telegram inbox: <html><body>Bad Gateway</body></html>"))
        << logs.text();
    EXPECT_TRUE(logs.contains("error|Telegram inbox poll error")) << logs.text();
    // The Bot API carries the token in the request address, so an error text that quotes the
    // address would put the token into the log.
    EXPECT_FALSE(logs.contains(FAKE_BOT_TOKEN));
}

// The stop event belongs to the caller and may be destroyed before the inbox. The order is the
// contract: set the event, release it, and only then destroy it.
TEST_F(InboxTest, ReleasedStopSignalEndsThePollerWithoutLookingAtItAgain) {
    auto inbox = make_inbox();
    auto gateway_stop = std::make_unique<ManualResetEvent>();
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, *gateway_stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));  // now inside a 25 s long poll
    gateway_stop->set();
    inbox->release_stop_signal();
    gateway_stop.reset();  // the poller must not touch it any more (ASan would tell)
    // Five seconds is much less than the 25 s long poll, so release_stop_signal has to cut the
    // request short; the single getUpdates call shows that no other was started.
    EXPECT_TRUE(test::wait_until([&] { return !inbox->poller_alive(); }, 5s));
    EXPECT_EQ(fake.calls("getUpdates").size(), 1u);
}

TEST_F(InboxTest, SimultaneousStartsInOneProcessMakeOnePoller) {
    test::LogCapture logs;  // outlives the poller
    auto inbox = make_inbox();
    // Holds the four threads back until all of them exist, so that their calls overlap instead of
    // running one after the other.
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
    // A thread that loses the race must see that its own process already polls, and not take the
    // lock for that of a stranger.
    EXPECT_FALSE(logs.contains("already running in another process")) << logs.text();
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));
    // The webhook is removed once per poller start, so one call means one poller.
    EXPECT_EQ(fake.calls("deleteWebhook").size(), 1u);
}

// The lock stays with the process after its poller stopped: a later start polls at once.
TEST_F(InboxTest, StoppedPollerStartsAgainWithTheLockItKept) {
    auto inbox = make_inbox();
    test::LogCapture logs;
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));
    stop.set();
    fake.push_update(testing::private_text_update(1, "x", "hello"));  // ends the long poll
    ASSERT_TRUE(test::wait_until([&] { return !inbox->poller_alive(); }));
    // The first event stays set, so the new poller needs one of its own to keep running.
    ManualResetEvent second_stop;
    EXPECT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, second_stop));
    EXPECT_TRUE(inbox->is_polling());
    // A second webhook removal shows that a new poller really started; is_polling() alone would
    // not tell it from the old one.
    ASSERT_TRUE(test::wait_until([&] { return fake.calls("deleteWebhook").size() == 2; }));
    EXPECT_FALSE(logs.contains("another process")) << logs.text();
}

TEST_F(InboxTest, NoTokenStartsNothing) {
    auto inbox = make_inbox();
    test::LogCapture logs;
    EXPECT_FALSE(inbox->start_inbox("", stop));
    inbox->ensure_inbox("");
    EXPECT_FALSE(inbox->poller_alive());
    EXPECT_TRUE(logs.contains("warning|Telegram inbox not started (missing bot token)."));
    EXPECT_TRUE(fake.calls().empty());
    // The token is looked at before the lock is touched, so a gateway without Telegram leaves no
    // lock file in the folder.
    EXPECT_FALSE(std::filesystem::exists(dir / TELEGRAM_INBOX_LOCK_FILE));
}

TEST_F(InboxTest, RefreshBotIdentity) {
    auto inbox = make_inbox();
    test::LogCapture logs;
    EXPECT_EQ(inbox->refresh_bot_identity(FAKE_BOT_TOKEN), "ZovikTestBot");
    EXPECT_EQ(inbox->bot_username(), "ZovikTestBot");
    // The id is stored as text although getMe answers with a number.
    EXPECT_EQ(bind()["bot_id"], "123456789");
    EXPECT_TRUE(logs.contains("info|Telegram bot identity @ZovikTestBot"));
    const BotIdentity refused =
        inbox->fetch_bot_identity("987654321:BBWrongTokenWrongTokenWrong_xyz");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Unauthorized");
    inbox->save_bind(Json{{"bot_username", "Kept"}});
    // A refused token returns no name and leaves the stored one alone, so a failed refresh does
    // not wipe what an earlier one learned.
    EXPECT_EQ(inbox->refresh_bot_identity("987654321:BBWrongTokenWrongTokenWrong_xyz"), "");
    EXPECT_EQ(inbox->bot_username(), "Kept");
}

// Runs wait_for_chat on its own thread, as the phone book does, and hands over its start link.
class LinkWait {
  public:
    LinkWait(TelegramInbox& inbox, double timeout_sec = 20,
             std::optional<std::int64_t> contact_id = std::nullopt) {
        // Copied into the thread, so the hooks do not depend on this constructor's stack. The
        // callback and the cancel pointer refer to members, which live until the destructor has
        // joined the thread.
        ChatWaitHooks hooks;
        hooks.contact_id = contact_id;
        hooks.on_link = [this](const std::string& url) {
            std::lock_guard lock(mutex_);
            url_ = url;
        };
        hooks.cancel = &cancel_;
        thread_ = std::thread([this, &inbox, timeout_sec, hooks] {
            // The result is written before done_ is set, and result() reads it only after seeing
            // done_ true. That order is what makes the plain string readable from the test's
            // thread.
            result_ = inbox.wait_for_chat(FAKE_BOT_TOKEN, timeout_sec, true, hooks);
            done_ = true;
        });
        test::wait_until([this] { return !url().empty(); });
    }
    ~LinkWait() {
        // Cancel comes before join; otherwise a test that never sends the code would sit here for
        // the full timeout.
        cancel_.set();
        thread_.join();
    }
    std::string url() {
        std::lock_guard lock(mutex_);
        return url_;
    }
    std::string code() {
        // Seven is the length of "?start=", so the text after it is the bare code. Call it only
        // when url() is filled.
        const std::string u = url();
        return u.substr(u.find("?start=") + 7);
    }
    // The chat id, or empty text when the wait ended without one or has not ended in time.
    std::string result(std::chrono::milliseconds timeout = 10s) {
        if (!test::wait_until([this] { return done_.load(); }, timeout)) return "";
        return result_;
    }
    bool done() const { return done_; }

  private:
    ManualResetEvent cancel_;
    std::mutex mutex_;
    std::string url_;
    std::string result_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// While the operator's link for one contact runs, nothing but a private "/start <its code>"
// binds, thanks, saves or links contacts, and then only that contact gets the chat (the others
// without a chat, an inactive one among them, stay without).
TEST_F(InboxTest, OnlyThePrivateStartWithTheLinkCodeBinds) {
    // Sets up three contacts without a chat, starts a wait for one of them, and feeds the poller
    // ten near misses before the real message.
    ContactsDB db(dir / "contacts.db");
    const Contact dr = db.add_contact("Dr A", "+201001234567", "both");
    const Contact other = db.add_contact("Dr B", "+201001234568", "both");
    const Contact inactive = db.add_contact("Dr C", "+201001234569", "both");
    db.deactivate(inactive.id);
    test::LogCapture logs;
    auto inbox = make_inbox();
    LinkWait wait(*inbox, 20, dr.id);
    const std::string code = wait.code();
    // Checked before use: an empty or short code would let the near misses below pass for the
    // wrong reason.
    ASSERT_EQ(code.size(), 32u) << wait.url();
    EXPECT_EQ(wait.url(), "https://t.me/ZovikTestBot?start=" + code);
    EXPECT_EQ(inbox->bot_start_url(), wait.url());
    ASSERT_TRUE(test::wait_until([&] { return opened_count() == 1; }));  // opened after on_link
    EXPECT_NE(test::read_file(std::filesystem::path(opened[0])).find(wait.url()), std::string::npos);

    // Each update differs from the real one in something that matters: no code, the general word
    // zovik, a wrong code, text after the code, a group or supergroup, an edited message, or a
    // change of membership. Several carry the right code, so the code alone is not enough.
    const Json ignored[] = {
        testing::private_text_update(666000111, "Stranger", "hello"),
        testing::private_text_update(666000111, "Stranger", "/start"),
        testing::private_text_update(666000111, "Stranger", "/start zovik"),
        testing::private_text_update(666000111, "Stranger", "/start 0123456789abcdef"),
        testing::private_text_update(666000111, "Stranger", "/start " + code + " extra"),
        testing::group_text_update(-4001, "Radiology", "/start " + code),
        testing::group_text_update(-100777, "Ward", "/start@ZovikTestBot " + code, "supergroup"),
        Json{{"edited_message",
              testing::private_text_update(666000111, "S", "/start " + code).at("message")}},
        testing::my_chat_member_update(666000222, "private", "kicked"),
        testing::my_chat_member_update(-4002, "group", "member"),
    };
    // Queued before the poller starts, while the wait is already running, so the ten are judged
    // with a live code in the bind file.
    for (const Json& update : ignored) fake.push_update(update);
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    // The fake numbers updates from 1000: all ten were taken once the offset reaches 1010.
    ASSERT_TRUE(test::wait_until([&] { return bind().value("offset", 0) == 1010; }));
    EXPECT_EQ(inbox->bound_chat_id(), "");
    // The wait must still be open; had it ended, the real message below could not complete it.
    EXPECT_FALSE(wait.done());
    EXPECT_TRUE(fake.calls("sendMessage").empty());
    EXPECT_TRUE(_load_saved_chats(dir.path()).empty());
    EXPECT_EQ(db.get_contact(dr.id)->telegram_chat_id, "");
    EXPECT_TRUE(logs.contains(
        "info|Telegram chat 666000222 left or blocked the bot (status kicked); nothing bound"))
        << logs.text();
    EXPECT_TRUE(logs.contains("info|Telegram inbox ignored chat 666000111 (Stranger)"));

    fake.push_update(testing::private_text_update(555000111, "Amal", "/start " + code));
    // The chat id comes back through the waiting thread, so poller and wait have both done their
    // part before the stored state is checked.
    EXPECT_EQ(wait.result(), "555000111");
    EXPECT_EQ(inbox->bound_chat_id(), "555000111");
    EXPECT_EQ(bind()["chat_name"], "Amal");
    // The code is removed together with the binding, which is what makes it good for one use. The
    // start link further down is the general one again for the same reason.
    EXPECT_FALSE(bind().contains("link_code"));
    ASSERT_EQ(fake.calls("sendMessage").size(), 1u);
    EXPECT_EQ(fake.calls("sendMessage")[0].params["chat_id"], "555000111");
    EXPECT_EQ(fake.calls("sendMessage")[0].params["text"], TELEGRAM_LINKED_TEXT);
    EXPECT_EQ(_load_saved_chats(dir.path()), (std::vector<SavedChat>{{"555000111", "Amal"}}));
    EXPECT_EQ(db.get_contact(dr.id)->telegram_chat_id, "555000111");
    EXPECT_EQ(db.get_contact(other.id)->telegram_chat_id, "");
    EXPECT_EQ(db.get_contact(inactive.id)->telegram_chat_id, "");
    EXPECT_EQ(inbox->linked_by("555000111"), (ChatLinker{"Amal", ""}));
    EXPECT_EQ(inbox->bot_start_url(), "https://t.me/ZovikTestBot?start=zovik");

    // The code was for one use: sent again by someone else, it moves nothing.
    fake.push_update(testing::private_text_update(666000111, "Stranger", "/start " + code));
    fake.push_update(testing::my_chat_member_update(555000111, "private", "kicked"));
    // The ten ignored updates took 1000 to 1009, the real one 1010, and the two just pushed 1011
    // and 1012, so 1013 means that both were handled.
    ASSERT_TRUE(test::wait_until([&] { return bind().value("offset", 0) == 1013; }));
    // Sender 555000111 is the bound chat itself and has just blocked the bot; even that leaves the
    // binding as it is.
    EXPECT_EQ(inbox->bound_chat_id(), "555000111");
    EXPECT_EQ(fake.calls("sendMessage").size(), 1u);
}

// A first link after a new token asks getMe before anything is opened, and names the bot it
// answered for; the browser is handed a private page, so the one-time code never appears on the
// opener's command line (which other users of the machine can read).
TEST_F(InboxTest, TheFirstLinkNamesTheRealBotAndKeepsItsCodeOffTheCommandLine) {
    auto inbox = make_inbox();
    // No poller runs yet: making the link needs only getMe, and the code stays in the bind file
    // until a poller starts below.
    LinkWait wait(*inbox);
    const std::string code = wait.code();
    ASSERT_EQ(code.size(), 32u) << wait.url();
    EXPECT_EQ(wait.url(), "https://t.me/ZovikTestBot?start=" + code);
    ASSERT_TRUE(test::wait_until([&] { return opened_count() == 1; }));
    const std::string handed = opened[0];
    // What reaches the opener is the path of a page on disk. The link, with its code, is found
    // only inside that page.
    EXPECT_EQ(handed.find(code), std::string::npos) << handed;
    EXPECT_EQ(handed.find("DERUVEDUZURiv"), std::string::npos) << handed;
    const std::filesystem::path page = handed;
    ASSERT_TRUE(std::filesystem::is_regular_file(page)) << handed;
    EXPECT_NE(test::read_file(page).find(wait.url()), std::string::npos);
    // Masked to the permission bits and compared exactly: read and write for the owner, nothing
    // for group or others, because the page holds the live code.
    EXPECT_EQ(std::filesystem::status(page).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    fake.push_update(testing::private_text_update(555000111, "Amal", "/start " + code));
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    EXPECT_EQ(wait.result(), "555000111");
    EXPECT_FALSE(std::filesystem::exists(page));  // the page goes with its wait
}

// No token, or a bot that getMe cannot reach: the wait says why and makes no link at all.
TEST_F(InboxTest, NoLinkWithoutTheBotsOwnAnswer) {
    auto inbox = make_inbox();
    // A name from an earlier getMe is on disk, but it must not be used for a link when the bot
    // does not answer now.
    inbox->save_bind(Json{{"bot_username", "StoredLongAgo"}});
    fake.fail("getMe", FakeFailure::unauthorized);
    for (const std::string& token : {std::string(), std::string(FAKE_BOT_TOKEN)}) {
        std::vector<std::string> reasons;
        ChatWaitHooks hooks;
        hooks.on_failure = [&](const std::string& r) { reasons.push_back(r); };
        // A link would land in the same list as the reasons, so comparing the list with one reason
        // also proves that no link was made.
        hooks.on_link = [&](const std::string& url) { reasons.push_back("link " + url); };
        // The wait could last 90 seconds, but both failures are known before a code exists, so it
        // returns without waiting.
        EXPECT_EQ(inbox->wait_for_chat(token, 90, true, hooks), "");
        EXPECT_EQ(reasons, std::vector<std::string>{token.empty()
                                                        ? "Telegram is not configured."
                                                        : "Telegram bot could not be reached: "
                                                          "Unauthorized"});
    }
    EXPECT_EQ(opened_count(), 0u);
    EXPECT_FALSE(bind().contains("link_code"));
    EXPECT_FALSE(inbox->poller_alive());
}

TEST_F(InboxTest, ExpiredOrWithdrawnCodesBindNothing) {
    auto inbox = make_inbox();
    // A code left behind by a wait that never ended (its process died), now past its time.
    inbox->save_bind(
        Json{{"link_code", "c0ffee00c0ffee00c0ffee00c0ffee00"}, {"link_expires_ms", 1}});
    EXPECT_EQ(inbox->bot_start_url(), "");
    // A wait that timed out withdraws its code.
    std::string withdrawn;
    ChatWaitHooks hooks;
    // The first = in the link stands before the code, so the rest is the code that was withdrawn
    // when the wait ended.
    hooks.on_link = [&](const std::string& url) { withdrawn = url.substr(url.find('=') + 1); };
    const auto start = std::chrono::steady_clock::now();
    // The 0.05 s asked for is raised to the floor of 300 ms, which the next check measures.
    // Passing false also means that no page is opened.
    EXPECT_EQ(inbox->wait_for_chat(FAKE_BOT_TOKEN, 0.05, false, hooks), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // never shorter than the floor
    EXPECT_EQ(opened_count(), 0u);
    EXPECT_FALSE(bind().contains("link_code"));

    fake.push_update(testing::private_text_update(555000111, "Amal", "/start " + withdrawn));
    fake.push_update(
        testing::private_text_update(555000111, "Amal", "/start c0ffee00c0ffee00c0ffee00c0ffee00"));
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    // Two updates, 1000 and 1001, were taken when the offset is 1002. Without this wait the checks
    // below could pass before the poller had seen them.
    ASSERT_TRUE(test::wait_until([&] { return bind().value("offset", 0) == 1002; }));
    EXPECT_EQ(inbox->bound_chat_id(), "");
    EXPECT_TRUE(fake.calls("sendMessage").empty());
}

TEST_F(InboxTest, NewWaitNeverReturnsTheEarlierBindingAndCodeLifeIsCapped) {
    auto inbox = make_inbox();
    // A chat is already bound when the wait begins. Returning it at once would hand a new contact
    // the chat of the person linked before.
    inbox->save_bind(Json{{"chat_id", "555000111"}, {"chat_name", "Amal"}});
    TelegramInboxOptions o = options();
    // The cap wins over both the floor of 20 s and the 90 s asked for, so the wait ends after
    // about 200 ms; the 5 s limit below leaves room for a slow machine.
    o.max_code_life = 200ms;
    o.wait_floor = 20s;
    TelegramInbox capped(o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(capped.wait_for_chat(FAKE_BOT_TOKEN, 90, false), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(capped.bound_chat_id(), "555000111");  // the old binding itself stays
}

TEST_F(InboxTest, AnotherBotsOffsetIsReset) {
    // A second fake with its own id, since update numbers belong to one bot and mean nothing to
    // another.
    FakeBotApi other_bot("222222222:BBSecondBotTokenForLocalTests_987", "OtherBot", 222222222);
    // Offsets of the first bot are far ahead of the second bot's update ids.
    test::write_file(dir / TELEGRAM_BIND_FILE,
                     Json{{"bot_id", "123456789"}, {"offset", 5000}, {"chat_id", "42"}}.dump());
    // Update 100 lies far below the stored 5000. Asking with the old offset would never return it,
    // so reaching 101 proves the reset.
    other_bot.push_update(Json{{"update_id", 100}, {"message", {{"chat", {{"id", 7}}}}}});
    TelegramInboxOptions o = options();
    o.api.base_url = other_bot.base_url();
    TelegramInbox inbox(o);
    test::LogCapture logs;
    ASSERT_TRUE(inbox.start_inbox("222222222:BBSecondBotTokenForLocalTests_987", stop));
    ASSERT_TRUE(test::wait_until([&] { return bind().value("offset", 0) == 101; }))
        << bind().dump();
    // The offset has to be dropped before the first poll; Telegram confirms, and so discards,
    // updates below the offset it is given.
    EXPECT_FALSE(other_bot.calls("getUpdates").at(0).params.contains("offset"));
    EXPECT_EQ(bind()["bot_id"], "222222222");
    EXPECT_EQ(bind()["bot_username"], "OtherBot");
    // Only the offset is reset by the change of bot; the bound chat stays.
    EXPECT_EQ(bind()["chat_id"], "42");
    EXPECT_TRUE(logs.contains("info|Telegram bot changed to id 222222222; update offset reset"));
}

// These three variables carry the folder, the fake's address and the role into the second process.
// The Child test skips itself when one is missing, which keeps it quiet in a normal run.
constexpr const char* CHILD_DIR_ENV = "ZOVIK_TEST_INBOX_CHILD_DIR";
constexpr const char* CHILD_URL_ENV = "ZOVIK_TEST_INBOX_CHILD_URL";
constexpr const char* CHILD_ROLE_ENV = "ZOVIK_TEST_INBOX_CHILD_ROLE";

// Runs InboxSecondProcess.Child in a second process with `role`, on this test's folder and fake.
class ChildProcess {
  public:
    // Starts the process from its own thread, because run_command returns only when the child has
    // ended and the test has work to do meanwhile.
    ChildProcess(const std::filesystem::path& dir, const std::string& url,
                 const std::string& role) {
        // Set before the thread starts, so the child inherits them. They belong to the whole
        // process, so only one ChildProcess may live at a time.
        platform::set_env(CHILD_DIR_ENV, dir.string());
        platform::set_env(CHILD_URL_ENV, url);
        platform::set_env(CHILD_ROLE_ENV, role);
        runner_ = std::thread([this] {
            result_ = platform::run_command(
                {platform::executable_path().string(), "--gtest_filter=InboxSecondProcess.Child"},
                60s);
        });
    }
    // Waits for the child's end; true when its test passed.
    bool passed() {
        // The check for joinable lets this be called again, as the destructor does after a test
        // has already asked. Joining also makes result_ complete, so output() is meaningful only
        // afterwards.
        if (runner_.joinable()) runner_.join();
        platform::unset_env(CHILD_DIR_ENV);
        platform::unset_env(CHILD_URL_ENV);
        platform::unset_env(CHILD_ROLE_ENV);
        // The exit code is not enough: a skipped test also ends with 0, but then gtest reports 0
        // tests passed.
        return result_.exit_code == 0 &&
               result_.out.find("[  PASSED  ] 1 test") != std::string::npos;
    }
    std::string output() const { return result_.out + result_.err; }
    // Joins on every path, including an ASSERT that leaves the test early; destroying a thread
    // that is still joinable would end the program.
    ~ChildProcess() { passed(); }

  private:
    std::thread runner_;
    platform::CommandResult result_;
};

// The parent takes the lock first, so the child can only wait. Its code travels to the parent's
// poller through the bind file, and the binding travels back the same way.
TEST_F(InboxTest, SecondProcessGetsNoPollerButSeesTheBinding) {
    auto inbox = make_inbox();
    ASSERT_TRUE(inbox->start_inbox(FAKE_BOT_TOKEN, stop));
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));
    ChildProcess child(dir.path(), fake.base_url(), "wait");
    // The child's wait puts its code into the bind file; this process's poller checks it.
    std::string code;
    test::wait_until(
        [&] {
            code = value_text(bind().value("link_code", Json()));
            return !code.empty();
        },
        30s);
    // Evaluated only on failure: passed() waits for the child to end, so that its output is there
    // to print.
    ASSERT_FALSE(code.empty()) << (child.passed(), child.output());
    fake.push_update(testing::private_text_update(555000111, "Amal", "/start " + code));
    EXPECT_TRUE(child.passed()) << child.output();
    EXPECT_EQ(inbox->bound_chat_id(), "555000111");
}

TEST_F(InboxTest, PollingMovesToTheProcessLeftWhenTheHolderEnds) {
    // The child must hold the lock before this process tries. The marker file child_polling says
    // so, and child_may_exit later lets the child go.
    ChildProcess child(dir.path(), fake.base_url(), "hold_lock");
    ASSERT_TRUE(
        test::wait_until([&] { return std::filesystem::exists(dir / "child_polling"); }, 30s))
        << (child.passed(), child.output());
    TelegramInboxOptions o = options();
    o.lock_retry = 100ms;
    TelegramInbox inbox(o);
    test::LogCapture logs;
    // False means that this process does not poll, not that nothing was started: a thread stays
    // alive and keeps trying for the lock, as the two checks below tell apart.
    EXPECT_FALSE(inbox.start_inbox(FAKE_BOT_TOKEN, stop));
    EXPECT_TRUE(inbox.poller_alive());
    EXPECT_FALSE(inbox.is_polling());
    // A few tries while the child holds the lock take nothing.
    ASSERT_TRUE(test::wait_until([&] { return inbox.lock_tries() >= 3; }, 10s));
    EXPECT_FALSE(inbox.is_polling());
    test::write_file(dir / "child_may_exit", "1");
    // Waits for the child's end first; only then is the lock free for certain and the takeover
    // due.
    EXPECT_TRUE(child.passed()) << child.output();
    ASSERT_TRUE(test::wait_until([&] { return inbox.is_polling(); }, 10s));
    // The lock file holds the process id of the one polling now, so it must have changed from the
    // child's to this one's.
    EXPECT_EQ(test::read_file(dir / TELEGRAM_INBOX_LOCK_FILE),
              std::to_string(platform::current_process_id()));
    EXPECT_TRUE(logs.contains("info|Telegram inbox took over polling from another process"));
    // The new poller serves a link.
    LinkWait wait(inbox);
    fake.push_update(testing::private_text_update(555000111, "Amal", "/start " + wait.code()));
    EXPECT_EQ(wait.result(), "555000111");
}

// Both processes merge members into the bind file at once; none is lost.
TEST_F(InboxTest, BindFileMergesOfTwoProcessesLoseNothing) {
    ChildProcess child(dir.path(), fake.base_url(), "write_bind");
    // Starting only when the child is about to write makes the two loops overlap. Run one after
    // the other, they would not test the locking of a merge.
    ASSERT_TRUE(
        test::wait_until([&] { return std::filesystem::exists(dir / "child_writing"); }, 30s));
    auto inbox = make_inbox();
    for (int i = 0; i < 150; ++i) inbox->save_bind(Json{{"parent_" + std::to_string(i), i}});
    ASSERT_TRUE(child.passed()) << child.output();
    const Json merged = bind();
    int parent = 0, from_child = 0;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        // A comparison adds 1 or 0, so these lines count the keys by prefix. A merge that
        // overwrote the other process's last write would leave fewer than 150 on one side.
        parent += it.key().starts_with("parent_");
        from_child += it.key().starts_with("child_") && it.key() != "child_writing";
    }
    EXPECT_EQ(parent, 150);
    EXPECT_EQ(from_child, 150);
}

// Runs only as the second process of the tests above.
TEST(InboxSecondProcess, Child) {
    // Rebuilds an inbox on the parent's folder and fake, then plays one role. The asserts here
    // reach the parent only through the exit code and the printed output.
    const auto dir_text = platform::get_env(CHILD_DIR_ENV);
    const auto url = platform::get_env(CHILD_URL_ENV);
    const auto role = platform::get_env(CHILD_ROLE_ENV);
    if (!dir_text || !url || !role) GTEST_SKIP() << "started by the two-process inbox tests";
    const std::filesystem::path dir = *dir_text;
    TelegramInboxOptions o;
    o.data_dir = dir;
    o.contacts_db_path = dir / "contacts.db";
    o.api.base_url = *url;
    // Claims success without opening anything, so the wait goes on and no browser appears.
    o.opener = [](const std::string&) { return true; };
    o.wait_poll = 20ms;
    TelegramInbox inbox(o);
    ManualResetEvent stop;
    test::LogCapture logs;
    if (*role == "wait") {
        // The parent already polls, so this start must be refused with a line naming the other
        // process.
        EXPECT_FALSE(inbox.start_inbox(FAKE_BOT_TOKEN, stop));
        EXPECT_TRUE(logs.contains("info|Telegram inbox already running in another process"));
        // This process never polls, so the chat id can come only from the bind file, where the
        // parent's poller puts it.
        EXPECT_EQ(inbox.wait_for_chat(FAKE_BOT_TOKEN, 30), "555000111");
        EXPECT_FALSE(inbox.is_polling());
    } else if (*role == "hold_lock") {
        // Here the child starts first and must get the lock. It keeps polling until the parent's
        // marker appears; then the inbox goes out of scope and the process ends, which frees the
        // lock.
        ASSERT_TRUE(inbox.start_inbox(FAKE_BOT_TOKEN, stop));
        test::write_file(dir / "child_polling", "1");
        EXPECT_TRUE(
            test::wait_until([&] { return std::filesystem::exists(dir / "child_may_exit"); }, 30s));
    } else if (*role == "write_bind") {
        test::write_file(dir / "child_writing", "1");
        // Keys differ from the parent's in their prefix, so no write replaces another on purpose
        // and each missing key is a lost merge.
        for (int i = 0; i < 150; ++i) inbox.save_bind(Json{{"child_" + std::to_string(i), i}});
    }
}

}  // namespace
}  // namespace zovik
