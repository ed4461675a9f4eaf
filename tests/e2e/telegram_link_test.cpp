// Linking a Telegram chat from the console (`--telegram-link`): the chat goes to the one contact
// the link was made for, and later films to other contacts never reach it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_dirs.h"
#include "fake_bot_api.h"
#include "gateway_run.h"
#include "platform/run_command.h"
#include "records/contacts_db.h"
#include "runtime_files.h"

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FAKE_BOT_TOKEN;
using testing::FakeBotApi;

// Runs `--telegram-link` as a process of its own and plays the recipient by pushing a message with
// the printed code into a fake Bot API. link starts a run, code_of waits for the code in its
// output, and the contacts database shows whom the chat was bound to. SetUp writes settings but no
// contacts, so each test adds those it needs before linking. One test goes on to start a gateway
// and print a film, to see where it is sent.
const std::string kPrintClient = test::in_binary_dir("bin/zovik_print_client");
constexpr const char* kLinkedChat = "555000777";

class TelegramLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data = root.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
        fs::create_directories(data);
        write_settings(std::nullopt, FAKE_BOT_TOKEN);
    }

    // The token is a parameter so that a test can leave Telegram unconfigured. The Telegram PDF is
    // off, which makes sendPhoto the call to look at when a film goes out.
    void write_settings(std::optional<int> scp_port, const std::string& token) {
        nlohmann::ordered_json settings{{"telegram_bot_token", token},
                                        {"whatsapp_image_enabled", false},
                                        {"whatsapp_pdf_enabled", false},
                                        {"telegram_pdf_enabled", false},
                                        {"print_enabled", false}};
        if (scp_port) settings["scp_port"] = *scp_port;
        write_file(data / "settings.json", settings.dump(2));
    }

    // Starts the run and returns at once, because the process stays alive until the recipient
    // answers. The counter gives the runs of one test different suffixes, _link1, _link2 and so
    // on, so they can be told apart.
    std::unique_ptr<GatewayRun> link(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--telegram-link", "--skip-admin"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<GatewayRun>(
            root.path(), args, std::vector<std::pair<std::string, std::string>>{
                                   {"ZOVIK_TELEGRAM_API_URL", fake.base_url()}},
            "_link" + std::to_string(++links));
    }

    // The one-time code of the link a run printed, once it printed it.
    std::string code_of(GatewayRun& run) {
        // Stays empty if no link appears within 30 seconds, so callers check for 32 characters
        // before they use it. The offset of 7 is the length of "?start=".
        std::string code;
        eventually(
            [&] {
                const std::string out = run.out();
                const auto at = out.find("?start=");
                if (at != std::string::npos) code = out.substr(at + 7, 32);
                return code.size() == 32;
            },
            30s);
        return code;
    }

    TempDir root;
    FakeBotApi fake;
    fs::path data;
    int links = 0;
};

// Three Telegram contacts without a chat (one inactive): the console link binds the default one
// only, and a film for another contact is not sent to the linked chat.
TEST_F(TelegramLinkTest, ConsoleLinkBindsOnlyTheContactItWasMadeFor) {
    // Stays open while the link process changes the same database. The get_contact calls after the
    // run has ended therefore check what that other process stored.
    ContactsDB db(data / "contacts.db");
    // A is made the default because the run below names no contact, and the link then goes to the
    // default one. B and C are there to show that the chat does not spread to other contacts,
    // active or not.
    const Contact a = db.set_default(db.add_contact("Dr A", "+201001234561", "both").id).value();
    const Contact b = db.add_contact("Dr B", "+201001234562", "both");
    const Contact c = db.add_contact("Dr C", "+201001234563", "both");
    db.deactivate(c.id);

    auto run = link();
    const std::string code = code_of(*run);
    ASSERT_EQ(code.size(), 32u) << run->out() << run->err();
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 20s)) << run->err();
    fake.push_update(testing::private_text_update(std::stoll(kLinkedChat), "Nour", "/start " + code));
    EXPECT_EQ(run->wait(30s), std::optional<int>(0)) << run->out() << run->err();
    EXPECT_NE(run->out().find("Telegram chat 555000777 (Nour) linked to Dr A."), std::string::npos)
        << run->out();
    EXPECT_EQ(db.get_contact(a.id)->telegram_chat_id, kLinkedChat);
    EXPECT_NE(db.get_contact(b.id)->telegram_chat_id, kLinkedChat);
    EXPECT_NE(db.get_contact(c.id)->telegram_chat_id, kLinkedChat);

    // B becomes the default: its films must not go to A's chat.
    db.set_default(b.id);
    StartedGateway started = start_gateway(
        root.path(), 27500, [&](int p) { write_settings(p, FAKE_BOT_TOKEN); },
        {"--no-tray", "--skip-whatsapp", "--no-autostart", "--skip-admin"},
        {{"ZOVIK_TELEGRAM_API_URL", fake.base_url()}});
    ASSERT_TRUE(started.run && !started.run->wait(0ms));
    const platform::CommandResult r = platform::run_command(
        {kPrintClient, "--port", std::to_string(started.port), "--patient-id", "TG-B"}, 60s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Waits for a job that has left "pending", whatever its outcome: B has no linked chat, so
    // success is not asked for. Until the gateway has created the database and its table, the
    // query throws and counts as "not yet".
    ASSERT_TRUE(eventually(
        [&] {
            try {
                SQLite::Database jobs(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
                return jobs.execAndGet("SELECT COUNT(*) FROM jobs WHERE status != 'pending'")
                           .getInt() > 0;
            } catch (const std::exception&) {
                return false;
            }
        },
        90s))
        << started.run->err();
    // Holds for every photo sent, and also when none was, which is a valid outcome for a contact
    // without a chat.
    for (const auto& call : fake.calls("sendPhoto")) EXPECT_NE(call.params["chat_id"], kLinkedChat);
    started.run->signal(SIGINT);
    started.run->wait(20s);
}

// `--contact` names the contact by id or by name; an unknown one, or no Telegram contact at all,
// is said and ends with 1 before any link is made.
TEST_F(TelegramLinkTest, ConsoleLinkForANamedContact) {
    {
        // The database has no contacts at this point. The block ends this run before any are
        // added, so the refusal cannot depend on the ones below.
        auto run = link();
        EXPECT_EQ(run->wait(30s), std::optional<int>(1)) << run->out() << run->err();
        EXPECT_NE(run->out().find("There is no Telegram contact"), std::string::npos) << run->out();
        EXPECT_EQ(run->out().find("?start="), std::string::npos) << run->out();
    }
    ContactsDB db(data / "contacts.db");
    db.set_default(db.add_contact("Dr A", "+201001234561", "both").id);
    const Contact b = db.add_contact("Dr Bassem", "+201001234562", "both");
    {
        auto run = link({"--contact", "Nobody"});
        EXPECT_EQ(run->wait(30s), std::optional<int>(1)) << run->out() << run->err();
        EXPECT_NE(run->out().find("No Telegram contact \"Nobody\""), std::string::npos)
            << run->out();
    }
    // The same contact is named by its id and then by its name in lower case, although it is
    // stored as "Dr Bassem", so the match must ignore case.
    for (const std::string& named : {std::to_string(b.id), std::string("dr bassem")}) {
        auto run = link({"--contact", named});
        const std::string code = code_of(*run);
        ASSERT_EQ(code.size(), 32u) << run->out() << run->err();
        ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 20s));
        // The chat id is derived from the contact id, so an id of 2 gives 555000102. That differs
        // from the chat used in the other test and is easy to compute again in the check below.
        fake.push_update(testing::private_text_update(555000100 + b.id, "Bassem", "/start " + code));
        EXPECT_EQ(run->wait(30s), std::optional<int>(0)) << run->out() << run->err();
        EXPECT_EQ(db.get_contact(b.id)->telegram_chat_id, std::to_string(555000100 + b.id));
        // Clears the chat before the next pass. Otherwise the second pass would find the id bound
        // by the first and succeed without having linked anything.
        db.update_contact(b.id, ContactUpdate{.telegram_chat_id = std::string()});
    }
    for (const Contact& c : db.list_contacts(std::string("telegram"))) {
        // B was cleared by hand above and proves nothing, so it is left out. The default contact
        // must still have no chat, as `--contact` named another one.
        if (c.id != b.id) {
            EXPECT_EQ(c.telegram_chat_id, "") << c.name;
        }
    }
}

// Without a token the console says Telegram is not configured, never to open a bot.
TEST_F(TelegramLinkTest, ConsoleLinkWithoutATokenSaysTelegramIsNotConfigured) {
    write_settings(std::nullopt, "");
    ContactsDB db(data / "contacts.db");
    // With a default Telegram contact in place, the run cannot end with 1 for want of a contact,
    // so the message checked below must be about the configuration.
    db.set_default(db.add_contact("Dr A", "+201001234561", "both").id);
    auto run = link();
    EXPECT_EQ(run->wait(30s), std::optional<int>(1)) << run->out() << run->err();
    EXPECT_NE(run->out().find("Telegram is not configured"), std::string::npos) << run->out();
    EXPECT_EQ(run->out().find("/start"), std::string::npos) << run->out();
}

}  // namespace
}  // namespace zovik::e2e
