/*
 * Drives the contacts page's view object with a real settings file and contacts database in a
 * temporary folder, without drawing a window. Form fields are set as an operator would fill them,
 * and results are read back from the database, the card list and the recorded notices. The first
 * fixture covers phone numbers, countries, editing and a database locked by a second process. The
 * second adds a fake Bot API server and an inbox, where a link request yields a code, a matching
 * /start message answers it, and the chat id reaches the form or the edited contact.
 */
#include "ui/views/contacts_view.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fake_bot_api.h"
#include "records/phone.h"
#include "runtime/sanitize.h"
#include "senders/telegram_inbox.h"
#include "test_support.h"
#include "view_test_support.h"

using namespace std::chrono_literals;

namespace zovik::ui {
namespace {

// Base fixture: the view works on the same config and db objects that the tests inspect, so a
// change made through the form can be checked directly without reopening either file.
class ContactsViewTest : public ::testing::Test {
  protected:
    // dir has to be declared before config and db, because members are initialised in declaration
    // order and both paths are built from it.
    ContactsViewTest() : config(dir / "settings.json"), db(dir / "contacts.db") { config.load(); }

    // Builds a view on the shared settings and database. Without an inbox there is no Telegram
    // side to ask; wait is the number of seconds a chat request stays open, which one test
    // shortens to 0.1.
    std::unique_ptr<ContactsView> make_view(TelegramInbox* inbox = nullptr, double wait = 90) {
        ContactsHooks h;
        // Texts come back as their key and arguments in brackets, so contact.edit for id 3 reads
        // "[contact.edit 3]" and the checks do not depend on a language.
        h.t = test::bracket_keys();
        h.inbox = inbox;
        h.chat_wait_seconds = wait;
        auto view = std::make_unique<ContactsView>(config, &db, h);
        // The slot captures the fixture, not the view, so notices from successive views in one
        // test land in the same list. The connection ends with the view.
        QObject::connect(view.get(), &ContactsView::notify, [this](const QString& m, bool error) {
            notices.seen.push_back({m.toStdString(), error});
        });
        return view;
    }

    test::TempDir dir;
    ConfigManager config;
    ContactsDB db;
    test::Notices notices;
};

// Each accepted row makes a round trip: compose, store, find by address, load into the form,
// compose again. For EG, 01001234567 loses its leading 0 and gains +20, giving +201001234567; for
// US, (202) 555-0143 loses its punctuation and gains +1, giving +12025550143.
TEST_F(ContactsViewTest, PhoneFormComposesAndSplitsInternationalNumbers) {
    struct Case {
        const char* country;
        const char* national;
        const char* address;  // empty: refused
        // The blank number relies on this default; the row with letters names its own message.
        const char* refusal = "[contact.need_country]";
    } cases[] = {
        {"EG", "01001234567", "+201001234567"},  // the national leading 0 is dropped
        {"SA", "0501234567", "+966501234567"},    {"SA", "50 123 4567", "+966501234567"},
        {"EG", "٠١٠٠١٢٣٤٥٦٧", "+201001234567"},  // Arabic-Indic digits
        {"EG", "۰۱۰۰۱۲۳۴۵۶۸", "+201001234568"},  // Persian digits
        {"US", "(202) 555-0143", "+12025550143"}, {"EG", "   ", ""},
        // Letters are refused, never dropped into another number.
        {"EG", "010abc0199x9", "", "[contact.bad_phone]"},
    };
    auto view = make_view();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.country) + " " + c.national);
        view->chooseCountry(c.country);
        view->setName(QString::fromUtf8("Dr ") + c.country + c.national);
        view->setPhone(QString::fromUtf8(c.national));
        const bool saved = view->save();
        EXPECT_EQ(saved, *c.address != '\0');
        if (!saved) {
            EXPECT_EQ(notices.last(), c.refusal);
            EXPECT_TRUE(notices.last_error());
            // Nothing may be stored on a refusal. The whole table can be expected empty because
            // accepted rows delete their contact before the next row runs.
            EXPECT_TRUE(db.list_contacts(std::nullopt, false).empty());
            continue;
        }
        const auto stored = db.list_contacts(std::nullopt, false);
        const auto it = std::find_if(stored.begin(), stored.end(),
                                     [&](const Contact& k) { return k.address == c.address; });
        ASSERT_NE(it, stored.end());
        // A successful save also remembers the country, which later forms start from.
        EXPECT_EQ(value_text(config.get("phone_country")), c.country);
        view->edit(it->id);  // and back into the form
        EXPECT_EQ(view->country().toStdString(), c.country);
        // The country table holds dial codes without the plus sign, while the form shows them with
        // it.
        EXPECT_EQ(view->dial().toStdString(), "+" + std::string(country_by_iso(c.country)->dial));
        // The split may format the national part in its own way; what counts is that both parts
        // compose to the stored address again.
        EXPECT_EQ(compose_e164(view->dial().toStdString(), view->phone().toStdString()), c.address);
        // Needed between rows: the Latin and Arabic-Indic spellings of 01001234567 give the same
        // address, so the second would be refused as a duplicate.
        db.delete_contact(it->id);
        // The contact was deleted behind the view's back, so the form is still editing it.
        // Clearing makes the next save an add instead of an update of a missing id.
        view->clearForm();
    }
}

TEST_F(ContactsViewTest, DialCodeAndCountryStayInStep) {
    // Stored in lower case on purpose: the form has to find the country anyway and show SA.
    config.set("phone_country", "sa");
    auto view = make_view();
    EXPECT_EQ(view->country(), "SA");
    EXPECT_EQ(view->dial(), "+966");
    struct Case {
        const char* typed;
        const char* country;
        const char* dial;
    } cases[] = {
        {"+1", "US", "+1"},      // shared code: the first country in table order
        {"٢٠", "EG", "+20"},     // digits of another script
        {"+999", "EG", "+999"},  // no country has it: nothing changes, the text stays
        {"+", "EG", "+"},       {" 00 44", "EG", " 00 44"},
    };
    // The rows share one view and build on each other: the last three expect EG because the second
    // row selected it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        view->setDial(QString::fromUtf8(c.typed));
        // Setting the text alone is not the whole edit; this call stands for the operator
        // finishing the field, and is where the code is matched to a country.
        view->dialEdited();
        EXPECT_EQ(view->country().toStdString(), c.country);
        EXPECT_EQ(view->dial().toStdString(), c.dial);
    }
    // The unmatched codes typed after +20 must not have overwritten the remembered country.
    EXPECT_EQ(value_text(config.get("phone_country")), "EG");
    // An unknown stored country falls back to EG, and clearing the form is enough to read the
    // setting again.
    config.set("phone_country", "XX");
    view->clearForm();
    EXPECT_EQ(view->country(), "EG");
    EXPECT_EQ(view->dial(), "+20");
}

TEST_F(ContactsViewTest, CountryPickerSearchesBothLanguagesAndDialCodes) {
    // The labels are Arabic here, yet the English queries "egy" and "SAUDI" must still match.
    CountryListModel model("ar");
    EXPECT_EQ(model.rowCount(), static_cast<int>(COUNTRIES.size()));
    EXPECT_EQ(model.data(model.index(model.rowOf("EG")), CountryListModel::LabelRole)
                  .toString()
                  .toStdString(),
              country_by_iso("EG")->label("ar"));
    struct Case {
        const char* query;
        std::vector<std::string> first;  // the first rows shown
        // True compares the complete result, so "zzz" must give no rows. False checks the first
        // row and the dial prefix, since several countries share a leading 1.
        bool exact;
    } cases[] = {
        {"egy", {"EG"}, true},  {"مصر", {"EG"}, true}, {"SAUDI", {"SA"}, true},
        {"+966", {"SA"}, true}, {"٩٦٦", {"SA"}, true}, {"1", {"US"}, false},
        {"zzz", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        model.setFilter(QString::fromUtf8(c.query));
        const auto shown = model.shown_isos();
        if (c.exact) {
            EXPECT_EQ(shown, c.first);
        } else {
            // Stops the test before front() is called on an empty list.
            ASSERT_GE(shown.size(), c.first.size());
            EXPECT_EQ(shown.front(), c.first.front());
            // Typing 1 matches from the start of the dial code: a code such as 966 or 20 has no
            // place in this result.
            for (const auto& iso : shown) EXPECT_EQ(country_by_iso(iso)->dial.front(), '1');
        }
    }
    model.setFilter("");
    EXPECT_EQ(model.rowCount(), static_cast<int>(COUNTRIES.size()));
}

TEST_F(ContactsViewTest, AddEditDefaultAndDelete) {
    auto view = make_view();
    EXPECT_TRUE(view->contacts().isEmpty());

    view->setName("Amal");
    view->chooseCountry("EG");
    view->setPhone("01001234567");
    ASSERT_TRUE(view->save());
    EXPECT_EQ(notices.last(), "[contact.added]");
    view->setName("Zaid");
    view->setChannel("telegram");
    view->setTelegramChat("555000111");
    ASSERT_TRUE(view->save());

    // A duplicate number on the same channel and an empty Telegram chat are refused with the
    // phone book's own messages, and the form keeps what was typed.
    view->setName("Amal again");
    // Neither country nor channel is chosen again after the Telegram contact was saved. The form
    // must be back on a phone channel with EG remembered, so that this composes to Amal's stored
    // +201001234567.
    view->setPhone("01001234567");
    EXPECT_FALSE(view->save());
    EXPECT_TRUE(notices.last_error());
    EXPECT_NE(notices.last().find("exists"), std::string::npos) << notices.last();
    EXPECT_EQ(view->name(), "Amal again");
    view->clearForm();
    view->setName("Nobody");
    view->setChannel("telegram");
    EXPECT_FALSE(view->save());
    EXPECT_TRUE(notices.last_error());
    EXPECT_EQ(db.list_contacts(std::nullopt, false).size(), 2u);

    const auto all = db.list_contacts(std::nullopt, false);
    // Picked by name, so that the checks do not lean on the order the database lists contacts in.
    const Contact amal = all[0].name == "Amal" ? all[0] : all[1];
    const Contact zaid = all[0].name == "Zaid" ? all[0] : all[1];
    view->setDefault(zaid.id);
    EXPECT_EQ(notices.last(), "[contact.default_set]");
    ASSERT_EQ(view->contacts().size(), 2);
    // Zaid was added last and sorts after Amal by name, so the first place here comes from being
    // the default.
    const QVariantMap first = view->contacts()[0].toMap();
    EXPECT_EQ(first["line1"].toString(), "Zaid");  // a Telegram contact shows no flag
    // The U+200E marks around the chat id keep it reading left to right inside Arabic text. The id
    // appears twice, as the contact's address and as its Telegram chat.
    EXPECT_EQ(first["line2"].toString().toStdString(),
              "[dash.tg] · \u200E555000111\u200E · [contact.active] · [dash.tg] \u200E555000111\u200E · "
              "[contact.default]");
    const QVariantMap second = view->contacts()[1].toMap();
    // The flag is derived from the stored number: +20 leads to EG.
    EXPECT_EQ(second["line1"].toString().toStdString(), flag_emoji("EG") + "  Amal");
    EXPECT_EQ(second["editTip"].toString().toStdString(),
              "[contact.edit " + std::to_string(amal.id) + "]");
    // An id with no contact must give an error notice, not a silent success.
    view->setDefault(99999);
    EXPECT_EQ(notices.last(), "[contact.default_failed]");

    // Editing an inactive contact and saving it makes it active again.
    db.deactivate(amal.id);
    view->edit(amal.id);
    EXPECT_EQ(view->formTitle().toStdString(), "[contact.edit " + std::to_string(amal.id) + "]");
    EXPECT_FALSE(view->telegramVisible());
    view->setPhone("01001234599");
    ASSERT_TRUE(view->save());
    EXPECT_EQ(notices.last(), "[contact.updated]");
    EXPECT_TRUE(db.get_contact(amal.id)->active);
    EXPECT_EQ(db.get_contact(amal.id)->address, "+201001234599");
    EXPECT_EQ(view->formTitle(), "[contact.add]");

    // Deleting the contact in the form clears the form.
    view->edit(zaid.id);
    EXPECT_TRUE(view->telegramVisible());
    EXPECT_FALSE(view->phoneVisible());
    EXPECT_EQ(view->telegramChat(), "555000111");
    view->remove(zaid.id);
    EXPECT_EQ(notices.last(), "[contact.deleted]");
    EXPECT_EQ(view->formTitle(), "[contact.add]");
    EXPECT_EQ(view->contacts().size(), 1);
    // The same id a second time: the contact is already gone, so the view has to report the
    // failure.
    view->remove(zaid.id);
    EXPECT_EQ(notices.last(), "[contact.delete_failed]");
}

// The child takes the lock, reports it through the pipe and keeps it for 400 ms. The parent saves
// only after that report, so its save meets a locked file and succeeds only by waiting.
TEST_F(ContactsViewTest, AContactsFileLockedByAnotherProcessIsWaitedFor) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The gateway's side: a write transaction held for a moment, adding a contact of its own.
        try {
            // The child opens a connection of its own, because an SQLite connection must not be
            // used across a fork.
            SQLite::Database other((dir / "contacts.db").string(), SQLite::OPEN_READWRITE);
            other.exec("BEGIN EXCLUSIVE");
            other.exec(
                "INSERT INTO contacts (name, address, channel, created_at) VALUES ('Gateway side', "
                "'+20111', 'whatsapp', '2026-01-01T00:00:00+00:00')");
            (void)!write(ready[1], "x", 1);
            // Held after the byte is sent, to give the parent time to run into the lock.
            usleep(400 * 1000);
            other.exec("COMMIT");
        } catch (...) {
            _exit(1);
        }
        // _exit ends the child here: it must not return into the test runner or run the exit
        // handlers inherited from the parent.
        _exit(0);
    }
    // With the parent's write end closed, a child that fails early closes the last one, and the
    // read below returns 0 instead of blocking forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    auto view = make_view();
    view->setName("Panel side");
    view->setPhone("01001234567");
    EXPECT_TRUE(view->save()) << notices.last();
    int status = 0;
    waitpid(child, &status, 0);
    // The child exits with 1 if it could not lock, insert or commit, which would make the parent's
    // successful save prove nothing.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    view->refresh();
    EXPECT_EQ(view->contacts().size(), 2);  // the other process's contact is listed too
}

// Adds the Telegram side. The inbox uses the same folder and contacts database as the view, so a
// link recorded by one is visible to the other.
class TelegramLinkTest : public ContactsViewTest {
  protected:
    TelegramInboxOptions options() {
        TelegramInboxOptions o;
        o.data_dir = dir.path();
        o.contacts_db_path = dir / "contacts.db";
        o.api.base_url = fake.base_url();
        // Records the address instead of starting a browser. The lock allows a test to look at the
        // list while the inbox may be adding to it.
        o.opener = [this](const std::string& url) {
            std::lock_guard lock(opened_mutex);
            opened.push_back(url);
            return true;
        };
        o.retry_wait = 50ms;
        o.error_wait = 50ms;
        o.wait_floor = 200ms;
        o.wait_poll = 20ms;
        o.long_poll_seconds = 1;
        return o;
    }

    testing::FakeBotApi fake;
    std::mutex opened_mutex;
    std::vector<std::string> opened;
};

TEST_F(TelegramLinkTest, StartInTheBotFillsTheChatOfTheForm) {
    auto view = make_view();
    // With no token set the request is refused at once and no wait begins.
    EXPECT_FALSE(view->fetchTelegramChat());
    EXPECT_EQ(notices.last(), "[contact.fetch_tg_token]");

    config.set("telegram_bot_token", testing::FAKE_BOT_TOKEN);
    TelegramInbox inbox(options());
    view = make_view(&inbox);
    view->setName("Amal");
    ASSERT_TRUE(view->fetchTelegramChat());
    EXPECT_TRUE(view->waitingForChat());
    EXPECT_EQ(notices.last(), "[contact.fetch_tg_wait]");
    // The link is not ready when the request returns, so the test has to wait for it before
    // reading the code.
    ASSERT_TRUE(test::pump_until([&] { return !view->botLink().isEmpty(); }));
    const std::string link = view->botLink().toStdString();
    // "?start=" is seven characters long, so a link ending in ?start=abc gives abc.
    const std::string code = link.substr(link.find("?start=") + 7);
    EXPECT_NE(code, "zovik");
    EXPECT_NE(link.find("ZovikTestBot"), std::string::npos) << link;  // the bot's own name
    // The link may be shown a moment before the browser is asked to open it.
    // The browser gets a private page that leads to the link, never the code itself.
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(opened_mutex);
        return opened.size() == 1;
    }));
    EXPECT_EQ(opened[0].find(code), std::string::npos) << opened[0];
    EXPECT_NE(test::read_file(std::filesystem::path(opened[0])).find(link), std::string::npos);
    // Someone else's start without the code binds nothing; the operator's phone with it does.
    fake.push_update(testing::private_text_update(444000222, "Other", "/start"));
    // The stranger's start is queued ahead of this one, so accepting whichever came first would
    // put 444000222 in the form.
    fake.push_update(testing::private_text_update(555000111, "Amal", "/start " + code));
    ASSERT_TRUE(test::pump_until([&] { return !view->waitingForChat(); }, 15s));
    EXPECT_EQ(view->telegramChat(), "555000111");
    // The channel moves from whatsapp to both, not to telegram, so the phone field stays in use
    // and the number can still be added below.
    EXPECT_EQ(view->channel(), "both");
    EXPECT_TRUE(view->telegramVisible());
    EXPECT_EQ(notices.last(), "[Chat ID 555000111]");
    EXPECT_FALSE(notices.last_error());

    view->chooseCountry("EG");
    view->setPhone("01001234567");
    ASSERT_TRUE(view->save());
    const auto saved = db.list_contacts(std::nullopt, false);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].telegram_chat_id, "555000111");
    EXPECT_EQ(saved[0].channel, "both");
}

TEST_F(TelegramLinkTest, NoStartWithinTheWaitLeavesTheFormAlone) {
    config.set("telegram_bot_token", testing::FAKE_BOT_TOKEN);
    TelegramInbox inbox(options());
    std::ofstream(dir / TELEGRAM_BIND_FILE) << R"({"chat_id": "777"})";  // an earlier binding
    // A wait of 0.1 s runs out with no update pushed; the 15 s below is just the test's own limit.
    auto view = make_view(&inbox, 0.1);
    ASSERT_TRUE(view->fetchTelegramChat());
    ASSERT_TRUE(test::pump_until([&] { return !view->waitingForChat(); }, 15s));
    EXPECT_EQ(notices.last(), "[contact.fetch_tg_none]");
    EXPECT_TRUE(notices.last_error());
    EXPECT_EQ(view->telegramChat(), "");  // an earlier binding is never lent to this contact
    EXPECT_EQ(view->channel(), "whatsapp");
}

// A link started while a contact is edited goes onto that contact only; its card then names who
// pressed Start, and the link can be undone.
TEST_F(TelegramLinkTest, LinkWhileEditingBindsThatContactAndCanBeUndone) {
    config.set("telegram_bot_token", testing::FAKE_BOT_TOKEN);
    const Contact a = db.add_contact("Dr A", "+201001234561", "both");
    const Contact b = db.add_contact("Dr B", "+201001234562", "both");
    // For a Telegram contact the address is the chat id, so it reads back as telegram_chat_id
    // without being linked.
    const Contact tg = db.add_contact("Lab", "555000333", "telegram");
    TelegramInbox inbox(options());
    auto view = make_view(&inbox);
    view->edit(a.id);
    ASSERT_TRUE(view->fetchTelegramChat());
    ASSERT_TRUE(test::pump_until([&] { return !view->botLink().isEmpty(); }));
    const std::string link = view->botLink().toStdString();
    Json start = testing::private_text_update(555000111, "Amal", "/start " + link.substr(link.find("?start=") + 7));
    // The card shows the username beside the first name, so it is added to the message here.
    start["message"]["from"]["username"] = "amal_k";
    fake.push_update(start);
    ASSERT_TRUE(test::pump_until([&] { return !view->waitingForChat(); }, 15s));
    // No save() was called: while a contact is edited, the link is written straight to it. For a
    // new contact the id only fills the form until it is saved.
    EXPECT_EQ(db.get_contact(a.id)->telegram_chat_id, "555000111");
    EXPECT_EQ(db.get_contact(b.id)->telegram_chat_id, "");
    EXPECT_EQ(db.get_contact(tg.id)->telegram_chat_id, "555000333");
    // Asks the view afresh on each call, so it can be used before and after the unlink. An id
    // without a card gives an empty map, whose text is empty and whose flags read false.
    const auto card_of = [&](std::int64_t id) {
        for (const QVariant& v : view->contacts())
            if (v.toMap()["id"].toLongLong() == id) return v.toMap();
        return QVariantMap();
    };
    EXPECT_TRUE(card_of(a.id)["line2"].toString().endsWith("[Linked by Amal (@amal_k)]"))
        << card_of(a.id)["line2"].toString().toStdString();
    EXPECT_TRUE(card_of(a.id)["canUnlink"].toBool());
    EXPECT_FALSE(card_of(b.id)["canUnlink"].toBool());
    EXPECT_FALSE(card_of(tg.id)["canUnlink"].toBool());  // its address is the chat

    view->unlinkTelegram(a.id);
    EXPECT_EQ(notices.last(), "[contact.unlinked]");
    EXPECT_EQ(db.get_contact(a.id)->telegram_chat_id, "");
    EXPECT_FALSE(card_of(a.id)["line2"].toString().contains("Linked by"));
    EXPECT_EQ(view->telegramChat(), "");  // the form of the edited contact follows
    // Refused, because this contact's chat id is also its address; the stored id must stay
    // unchanged.
    view->unlinkTelegram(tg.id);
    EXPECT_EQ(notices.last(), "[contact.unlink_address]");
    EXPECT_EQ(db.get_contact(tg.id)->telegram_chat_id, "555000333");
}

TEST_F(TelegramLinkTest, CancelEndsTheWaitAndWithdrawsTheCode) {
    config.set("telegram_bot_token", testing::FAKE_BOT_TOKEN);
    TelegramInbox inbox(options());
    auto view = make_view(&inbox);
    ASSERT_TRUE(view->fetchTelegramChat());
    // Cancelling only after the link appears ensures that there is a code to withdraw.
    ASSERT_TRUE(test::pump_until([&] { return !view->botLink().isEmpty(); }));
    view->cancelTelegramFetch();
    ASSERT_TRUE(test::pump_until([&] { return !view->waitingForChat(); }, 5s));
    EXPECT_EQ(notices.last(), "[contact.fetch_tg_cancelled]");
    // The code must leave the inbox's record as well as the form, or a later /start carrying it
    // could still match.
    EXPECT_FALSE(inbox.load_bind().contains("link_code"));
}

TEST_F(TelegramLinkTest, ReleasingThePanelPollerCutsItsLongPollShort) {
    auto opts = options();
    // Far longer than the 5 s allowed below, so the test passes only if the pending request is cut
    // off, not if it runs out by itself.
    opts.long_poll_seconds = 25;
    TelegramInbox inbox(opts);
    inbox.ensure_inbox(testing::FAKE_BOT_TOKEN);
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));  // inside a 25 s long poll
    release_panel_telegram_poller(inbox);
    EXPECT_TRUE(test::wait_until([&] { return !inbox.poller_alive(); }, 5s));
    // Still one call: the poller ended instead of starting another poll after the interrupted one.
    EXPECT_EQ(fake.calls("getUpdates").size(), 1u);
}

}  // namespace
}  // namespace zovik::ui
