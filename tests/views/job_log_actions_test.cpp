// The job log page's actions as the operator uses them, on real databases: a reprint lands in a
// private CUPS queue and a Telegram resend reaches the local Bot API, each with its message.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_bot_api.h"
#include "platform/run_command.h"
#include "private_cups.h"
#include "runtime/rate_limit.h"
#include "runtime/sanitize.h"
#include "test_support.h"
#include "ui/views/job_log_model.h"
#include "ui_loop.h"

namespace zovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PrivateCups;
using test::TempDir;
using zovik::testing::FAKE_BOT_TOKEN;
using zovik::testing::FakeBotApi;

// A namespace-scope initialiser runs before main, so HOME already points at the private folder
// when the first fixture is built. The folder is a function-local static and therefore lasts until
// the program exits.
const bool private_home = [] {
    static TempDir home("zovik_views_actions_home");
    ::setenv("HOME", home.path().c_str(), 1);
    return true;
}();

// One blank page of 595 x 842 points, which is A4. The reprint and the upload work on a real file,
// so the content has to be a PDF and not just any bytes.
const std::string MINIMAL_PDF =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count "
    "1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\ntrailer<</Root 1 "
    "0 R>>\n%%EOF\n";

// Sets up one sent job whose PDF exists on disk, settings with a token and a printer, and a local
// Bot API. Results of the model's actions come back through loop, so a test sees them only while
// it runs the loop.
class JobLogActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "pdfs");
        std::ofstream(dir / "pdfs" / "scan.pdf", std::ios::binary) << MINIMAL_PDF;
        Json s{{"pdfs_directory", (dir / "pdfs").string()},
               {"telegram_bot_token", FAKE_BOT_TOKEN},
               {"selected_printer", "office"}};
        std::ofstream(dir / "settings.json") << s.dump();
        job_id = jobs->add_job({.patient_name = "سارة أحمد",
                                .patient_id = "P9",
                                .pdf_path = (dir / "pdfs" / "scan.pdf").string(),
                                .status = "sent"});
    }

    // Wires the real actions to the fixture's databases, inbox and fake server. The default chat
    // wait of 0.2 s ends quickly; tests about linking pass 90 so that the wait cannot run out
    // between their steps.
    std::unique_ptr<views::JobLogModel> model(double chat_wait_sec = 0.2) {
        JobActionContext ctx;
        // Plain pointers into the fixture. The fixture has to outlive the work started by the
        // model.
        ctx.jobs = jobs.get();
        ctx.contacts = contacts.get();
        ctx.settings_path = dir / "settings.json";
        ctx.inbox = &inbox;
        ctx.telegram.api.base_url = fake.base_url();
        ctx.telegram.send_wait = 10s;
        ctx.allow = [this](std::string_view k, int m, double w) { return limiter.allow(k, m, w); };
        ctx.chat_wait_sec = chat_wait_sec;
        views::JobLogModel::Options o;
        o.jobs = jobs;
        o.contacts = contacts;
        o.settings_path = dir / "settings.json";
        o.actions = views::default_job_actions(ctx);
        o.post = loop.post();
        o.notify = [this](const views::Notice& n) { notices.push_back(n); };
        // A fixed list, so the page's printer choice does not depend on the queues of the machine.
        o.printers = [] { return std::vector<std::string>{"lab", "office"}; };
        return std::make_unique<views::JobLogModel>(std::move(o));
    }

    TempDir dir{"zovik_views_actions"};
    std::shared_ptr<JobsDB> jobs = std::make_shared<JobsDB>(dir / "jobs.db");
    std::shared_ptr<ContactsDB> contacts = std::make_shared<ContactsDB>(dir / "contacts.db");
    FakeBotApi fake;
    RateLimiter limiter;
    // The initialiser reads dir and fake, so this member must stay declared after both. The opener
    // only reports success, which keeps a link from starting a browser during the test.
    TelegramInbox inbox{[this] {
        TelegramInboxOptions o;
        o.data_dir = dir.path();
        o.contacts_db_path = dir / "contacts.db";
        o.api.base_url = fake.base_url();
        o.opener = [](const std::string&) { return true; };
        o.wait_floor = 0ms;
        return o;
    }()};
    test::UiLoop loop;
    std::vector<views::Notice> notices;
    std::int64_t job_id = 0;
};

TEST_F(JobLogActionsTest, AReprintLandsInTheChosenQueueAndTheCardShowsIt) {
    if (!PrivateCups::available()) GTEST_SKIP() << "needs cupsd with cups-pdf, run as root";
    // The private print service has to be up before the model sends anything to "office".
    PrivateCups cups;
    auto m = model();
    m->refresh();
    EXPECT_EQ(m->printer(), "office");
    m->handle_reprint(job_id);
    // The first notice announces the print and the second carries its result, hence the wait for
    // two.
    ASSERT_TRUE(loop.run_until([&] { return notices.size() >= 2; }));
    EXPECT_EQ(notices[1], (views::Notice{"Sent to the printer.", false}));
    EXPECT_EQ(cups.wait_for_output(1).size(), 1u);
    ASSERT_FALSE(m->cards().empty());
    EXPECT_EQ(m->cards()[0].job.status, "printed");
    EXPECT_NE(m->cards()[0].files.find("Office print: printed"), std::string::npos);
}

TEST_F(JobLogActionsTest, ATelegramResendReachesTheBotAndMarksTheJob) {
    const auto lab = contacts->add_contact("Lab", "555000111", "telegram");
    // The default contact is the one preselected in the Telegram choices, which the resend then
    // uses as its target.
    contacts->set_default(lab.id);
    auto m = model();
    m->refresh();
    ASSERT_EQ(m->tg_choices().preselected, "555000111");
    m->handle_tg(job_id, m->tg_choices().preselected);
    // Busy is set inside handle_tg, before the loop has run, so a second click cannot slip in
    // between.
    EXPECT_TRUE(m->busy());
    ASSERT_TRUE(loop.run_until([&] { return !m->busy(); }));
    EXPECT_EQ(notices.back(), (views::Notice{"Telegram sent to \u200E555000111\u200E.", false}));
    ASSERT_EQ(fake.calls("sendDocument").size(), 1u);
    EXPECT_EQ(fake.calls("sendDocument")[0].params["chat_id"], "555000111");
    EXPECT_EQ(fake.calls("sendDocument")[0].file->filename, "scan.pdf");
    // Read from the card and not from the database: the list must have been refreshed after the
    // send.
    EXPECT_EQ(m->cards()[0].job.telegram_sent, 1);
}

// A resend to a contact without a chat waits for the link off the send: the page is not busy
// meanwhile (other sends go on), and the chat that presses Start goes onto that contact only.
TEST_F(JobLogActionsTest, ATelegramResendWaitsForTheLinkWithoutHoldingOtherSends) {
    // Two contacts without a chat, so that the test can show the new chat landing on one and
    // leaving the other empty.
    const auto nour = contacts->add_contact("Dr Nour", "+201001234567", "both");
    const auto other = contacts->add_contact("Dr Other", "+201001234568", "both");
    auto m = model(90);
    m->refresh();
    m->handle_tg(job_id, "+201001234567");
    std::string code;
    // The code is created by the background work, so the test polls the stored bind data until it
    // appears. It needs the code to play the contact's part.
    ASSERT_TRUE(loop.run_until([&] {
        code = value_text(inbox.load_bind().value("link_code", Json()));
        return !code.empty();
    }));
    ASSERT_TRUE(loop.run_until([&] { return !m->busy(); }, 2s)) << "the link wait holds the page";
    EXPECT_TRUE(m->linking());
    EXPECT_EQ(notices.back(),
              (views::Notice{"Waiting for the contact to press Start in Telegram…", false}));
    // The contact's side of the link: chat 555000111 sends /start with the code, and the code is
    // what ties this chat to Dr Nour.
    fake.push_update(testing::private_text_update(555000111, "Nour", "/start " + code));
    inbox.ensure_inbox(FAKE_BOT_TOKEN);
    // Both conditions are needed. The upload reaches the server before its result has come back to
    // the page, so the count alone would be too early for the notice below.
    ASSERT_TRUE(loop.run_until([&] { return fake.calls("sendDocument").size() == 1 && !m->busy(); }));
    EXPECT_EQ(fake.calls("sendDocument")[0].params["chat_id"], "555000111");
    EXPECT_EQ(contacts->get_contact(nour.id)->telegram_chat_id, "555000111");
    EXPECT_EQ(contacts->get_contact(other.id)->telegram_chat_id, "");
    EXPECT_EQ(notices.back(), (views::Notice{"Telegram sent to \u200E555000111\u200E.", false}));

    // A second wait is cancelled: it ends at once, says so and leaves no code behind.
    m->handle_tg(job_id, "+201001234568");
    // The link address is filled in separately from the linking flag, so the wait covers both
    // before the address is read.
    ASSERT_TRUE(loop.run_until([&] { return m->linking() && !m->link_url().empty(); }));
    EXPECT_NE(m->link_url().find("https://t.me/ZovikTestBot?start="), std::string::npos);
    m->cancel_link();
    ASSERT_TRUE(loop.run_until([&] { return !m->linking(); }, 5s));
    EXPECT_EQ(notices.back(), (views::Notice{"Telegram link cancelled.", true}));
    EXPECT_FALSE(inbox.load_bind().contains("link_code"));
    // Still the one upload from the first contact; the cancelled wait must not send.
    EXPECT_EQ(fake.calls("sendDocument").size(), 1u);
}

// Without a token the resend says Telegram is not configured and links nothing.
TEST_F(JobLogActionsTest, ATelegramResendWithoutATokenSaysSo) {
    // Overwrites the settings from SetUp and so removes the token. This has to happen before the
    // resend is started.
    std::ofstream(dir / "settings.json") << Json{{"pdfs_directory", (dir / "pdfs").string()}}.dump();
    contacts->add_contact("Dr Nour", "+201001234567", "both");
    auto m = model(90);
    m->handle_tg(job_id, "+201001234567");
    ASSERT_TRUE(loop.run_until([&] { return !m->busy(); }));
    EXPECT_EQ(notices.back(), (views::Notice{"Telegram is not configured.", true}));
    EXPECT_FALSE(m->linking());
    // Not a single request may reach the server: the missing token is noticed before the Bot API
    // is contacted.
    EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace zovik
