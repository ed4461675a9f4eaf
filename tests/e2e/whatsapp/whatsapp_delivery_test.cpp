// Prints through the real gateway binary reach the default WhatsApp contact through its worker
// child and real Chromium (private Xvfb display) on the local WhatsApp Web page; the job rows
// record what was delivered; the panel's request files are answered by the running gateway.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "build_dirs.h"
#include "../gateway_run.h"
#include "../runtime_files.h"
#include "fake_bot_api.h"
#include "fake_whatsapp_web.h"
#include "platform/run_command.h"
#include "private_display.h"
#include "records/contacts_db.h"
#include "senders/browser.h"
#include "senders/wa_ipc.h"
#include "ui/views/job_log_model.h"

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FAKE_BOT_TOKEN;
using testing::FakeBotApi;
using testing::FakeWhatsAppOptions;
using testing::FakeWhatsAppWeb;
using testing::PreviewMode;

// Drives the gateway, its worker and a real browser against a fake WhatsApp Web page served by the
// test. A test prepares the page, the settings and the contacts, calls start_gateway, prints, and
// lets rows_of wait until that print's jobs have settled; it then compares the rows with the files
// the page received. Other tests talk to the running gateway through request files in its ipc
// folder, using query_status and send_files. The virtual display is shared by the whole suite,
// while the page, the data folder and the gateway belong to one test.
const std::string kPrintClient = test::in_binary_dir("bin/zovik_print_client");
// Digits without a plus sign, the form in which the page reports a recipient. Contacts and panel
// requests put the "+" in front themselves.
constexpr const char* kPhone = "201001234567";
constexpr const char* kUnknownPhone = "201009999999";
constexpr const char* kTelegramChat = "555000111";

// Filled by position in rows_when, so the fields follow the column order of its SELECT. The flags
// start at -1, which is neither "not sent" (0) nor "sent" (1).
struct JobRow {
    std::string status;
    std::string patient_id;
    int jpg_sent_whatsapp = -1;
    int pdf_sent_whatsapp = -1;
    int jpg_sent_telegram = -1;
    int pdf_sent_telegram = -1;
    std::string error_message;
};

class WhatsAppDeliveryTest : public ::testing::Test {
  protected:
    // One display is started before the first test and shared by all of them. It is a plain static
    // pointer because gtest creates a new fixture object for each test; TearDownTestSuite deletes
    // it after the last one.
    static void SetUpTestSuite() { display_ = new test::PrivateDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(display_->display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(fs::exists(kPrintClient)) << kPrintClient;
        data = root.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
        fs::create_directories(data);
        // The port is chosen once and kept in the settings member. A test can change other
        // settings and write the file again without moving the gateway to another port.
        port = free_port_in(31000);
        settings = {{"scp_port", port},
                    {"send_caption_template", "Film of {patient_name} ({patient_id})"},
                    {"telegram_image_enabled", false},
                    {"telegram_pdf_enabled", false},
                    {"print_enabled", false}};
        ContactsDB db(data / "contacts.db");
        db.set_default(db.add_contact("Dr Wa", std::string("+") + kPhone, "whatsapp").id);
    }

    // Writes the settings as the test has left them, starts the gateway and waits for the
    // "Messaging" text on its console. Changes to fake or settings that the start depends on must
    // come before this call, because the page address and the file are handed over here.
    void start_gateway(std::vector<std::pair<std::string, std::string>> env = {},
                       std::vector<std::string> extra_args = {}) {
        fake->add_chat(kPhone);  // a chat list with an entry, as a linked phone has
        write_file(data / "settings.json", settings.dump(2));
        env.emplace_back("ZOVIK_WHATSAPP_WEB_URL", fake->base_url());
        std::vector<std::string> args{"--no-tray", "--no-autostart", "--skip-admin"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        gateway = std::make_unique<GatewayRun>(root.path(), args, env);
        ASSERT_TRUE(gateway->started());
        ASSERT_TRUE(eventually(
            [&] {
                // An early exit also ends the wait, so a gateway that dies at startup does not
                // cost the full 90 seconds. The assertion after the wait then tells that case from
                // a successful start.
                return gateway->out().find("Messaging") != std::string::npos || gateway->wait(0ms);
            },
            90s))
            << gateway->out() << gateway->err();
        ASSERT_FALSE(gateway->wait(0ms)) << gateway->out() << gateway->err();
    }

    void print(const std::string& patient_id, const std::string& patient_name) {
        const platform::CommandResult r =
            platform::run_command({kPrintClient, "--port", std::to_string(port), "--patient-id",
                                   patient_id, "--patient-name", patient_name},
                                  60s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << r.error;
    }

    std::vector<JobRow> rows_when(const std::function<bool(const std::vector<JobRow>&)>& done,
                                  std::chrono::milliseconds limit = 120s) {
        std::vector<JobRow> rows;
        eventually(
            [&] {
                rows.clear();
                try {
                    if (!fs::exists(data / "jobs.db")) return false;
                    SQLite::Database db(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
                    // COALESCE turns a NULL message into empty text, so a row without an error can
                    // be handled as a plain string. The order by id keeps the rows in the order of
                    // their jobs.
                    SQLite::Statement q(db,
                                        "SELECT status, patient_id, jpg_sent_whatsapp, "
                                        "pdf_sent_whatsapp, jpg_sent_telegram, pdf_sent_telegram,"
                                        " COALESCE(error_message, '') FROM jobs ORDER BY id");
                    while (q.executeStep()) {
                        rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                                        q.getColumn(2).getInt(), q.getColumn(3).getInt(),
                                        q.getColumn(4).getInt(), q.getColumn(5).getInt(),
                                        q.getColumn(6).getString()});
                    }
                } catch (const std::exception&) {
                    return false;
                }
                return done(rows);
            },
            limit);
        return rows;
    }

    // Every job row of one print, once the gateway is done with its files: each print writes its
    // image box from the N-SET and from the print, and the watcher converts and dispatches them
    // one after the other. A JPG exists before its dispatch; its job row is "pending" until the
    // dispatch has finished.
    std::vector<JobRow> rows_of(const std::string& patient_id, const std::string& patient_name) {
        // Counts the converted JPGs of this patient. The underscore ends the name, so "Case1" does
        // not match a file of "Case10". While the folder does not exist, the error code version of
        // the iterator yields no entries and the count is 0.
        const auto converted = [&] {
            long n = 0;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(data / "Dicom" / "image", ec)) {
                if (e.path().filename().string().starts_with(patient_name + "_")) ++n;
            }
            return n;
        };
        // A file left in the temp folder means a film is still being worked on. A folder that does
        // not exist counts as empty.
        const auto temp_empty = [&] {
            std::error_code ec;
            const fs::path temp = root.path() / "tmp" / user_temp_name();
            return !fs::exists(temp, ec) || fs::is_empty(temp, ec);
        };
        std::vector<JobRow> out;
        // The filtered rows are collected in out as a side effect of the condition, and the return
        // value with the rows of all patients is ignored. After a timeout, out holds the last
        // successful look.
        rows_when([&](const std::vector<JobRow>& r) {
            out.clear();
            for (const auto& row : r) {
                if (row.patient_id == patient_id) out.push_back(row);
            }
            // none_of is true for an empty list, so the condition below also asks for at least one
            // row. With two JPGs converted and one row marked sent, 1 is not equal to 2 and the
            // wait goes on for the second job.
            const bool dispatched = std::none_of(
                out.begin(), out.end(), [](const JobRow& row) { return row.status == "pending"; });
            return !out.empty() && dispatched && temp_empty() &&
                   static_cast<long>(out.size()) == converted();
        });
        // Not fatal, because gtest's ASSERT macros can be used only in functions that return void.
        // The rows are returned in either case.
        EXPECT_FALSE(out.empty()) << "no job row for " << patient_id << "\n" << gateway->err();
        return out;
    }

    void TearDown() override {
        // A test that leaves its gateway running has the shutdown checked here: an interrupt must
        // end it with 0 within 40 seconds, with the worker and the browser still attached. The
        // sanitizer search follows because such a report need not change the exit code.
        if (gateway && !gateway->wait(0ms)) {
            gateway->signal(SIGINT);
            EXPECT_EQ(gateway->wait(40s), std::optional<int>(0)) << gateway->err();
            const std::string err = gateway->err();
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
            EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
        }
        gateway.reset();
    }

    static test::PrivateDisplay* display_;
    TempDir root;
    // Held by pointer so that a test can replace the page with a variant before the start. The
    // gateway is declared last and is therefore destroyed before the page and the folder it uses.
    std::unique_ptr<FakeWhatsAppWeb> fake = std::make_unique<FakeWhatsAppWeb>();
    fs::path data;
    int port = 0;
    nlohmann::ordered_json settings;
    std::unique_ptr<GatewayRun> gateway;
};

test::PrivateDisplay* WhatsAppDeliveryTest::display_ = nullptr;

TEST_F(WhatsAppDeliveryTest, PrintsReachTheContactAsJpgAndPdfWithTheCaption) {
    // Linking before the start makes the gateway find a session that is already logged in, so no
    // QR code has to be scanned and films can go out at once.
    fake->link_phone();
    start_gateway();
    EXPECT_NE(gateway->out().find("WhatsApp session restored (already linked)."), std::string::npos)
        << gateway->out();

    print("WA-1", "AmalSaleh");
    const auto first = rows_of("WA-1", "AmalSaleh");
    // An Arabic caption arrives intact.
    settings["send_caption_template"] = "صورة المريض {patient_id}";
    // The file is rewritten while the gateway runs. The second print must use the new template
    // without a restart, while the first one, already settled, keeps the old caption.
    write_file(data / "settings.json", settings.dump(2));
    print("WA-2", "Second");
    const auto second = rows_of("WA-2", "Second");
    EXPECT_TRUE(display_->keep_screenshot("wa_e2e_after_prints"));
    for (const auto* rows : {&first, &second}) {
        for (const JobRow& row : *rows) {
            EXPECT_EQ(row.status, "sent") << row.patient_id << "\n" << gateway->err();
            EXPECT_EQ(row.jpg_sent_whatsapp, 1);
            EXPECT_EQ(row.pdf_sent_whatsapp, 1);
        }
    }

    // Each job's JPG and then its PDF, with the caption of its patient.
    const auto got = fake->received();
    // Two files per job: if each print made two jobs, 2 * (2 + 2) = 8 files would be expected. The
    // rows of both prints are counted, so a lost or repeated upload changes the total.
    ASSERT_EQ(got.size(), 2 * (first.size() + second.size())) << gateway->err();
    // Jobs are sent one after the other and each sends its JPG before its PDF, so even positions
    // must hold JPGs and odd ones PDFs. The patient name at the start of the file name tells which
    // caption belongs to it.
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].phone, kPhone);
        EXPECT_EQ(got[i].kind, "file");
        EXPECT_TRUE(got[i].file_name.ends_with(i % 2 == 0 ? ".jpg" : ".pdf")) << got[i].file_name;
        EXPECT_TRUE(got[i].bytes.starts_with(i % 2 == 0 ? "\xFF\xD8" : "%PDF")) << i;
        const bool of_first = got[i].file_name.starts_with("AmalSaleh_");
        EXPECT_EQ(got[i].caption, of_first ? "Film of AmalSaleh (WA-1)" : "صورة المريض WA-2")
            << got[i].file_name;
    }
}

TEST_F(WhatsAppDeliveryTest, AnInvalidNumberFailsItsJobAndTheNextPrintGoesThrough) {
    fake->link_phone();
    fake->mark_unknown(kUnknownPhone);
    {
        ContactsDB db(data / "contacts.db");
        // The unknown number takes over as the WhatsApp default before the start. Dr Wa stays in
        // the database and is made the default again for the second print.
        db.set_default(db.add_contact("Nobody", std::string("+") + kUnknownPhone, "whatsapp").id);
    }
    start_gateway();
    print("BAD-1", "Unknown");
    for (const JobRow& bad : rows_of("BAD-1", "Unknown")) {
        EXPECT_EQ(bad.status, "send_failed") << gateway->err();
        EXPECT_EQ(bad.jpg_sent_whatsapp, 0);
        EXPECT_EQ(bad.pdf_sent_whatsapp, 0);
    }
    EXPECT_EQ(fake->attach_clicks(), 0);  // it failed before anything was attached
    EXPECT_NE(gateway->err().find(std::string("WhatsApp number is not valid: ") + kUnknownPhone),
              std::string::npos);

    // The warning does not outlive its number: the next print reaches a known contact.
    {
        ContactsDB db(data / "contacts.db");
        // The default is changed while the gateway runs, so the next print must read the contacts
        // anew instead of keeping the failed number.
        for (const Contact& c : db.list_contacts("whatsapp")) {
            if (c.name == "Dr Wa") db.set_default(c.id);
        }
    }
    print("GOOD-1", "Known");
    const auto good = rows_of("GOOD-1", "Known");
    for (const JobRow& row : good) EXPECT_EQ(row.status, "sent") << gateway->err();
    // The failed print delivered nothing, so the files received must all come from the good jobs,
    // two for each.
    EXPECT_EQ(fake->received().size(), 2 * good.size()) << gateway->err();
}

TEST_F(WhatsAppDeliveryTest, ASelectorsFileFollowsARenamedAttachButton) {
    FakeWhatsAppOptions variant;
    variant.attach_attribute = "data-testid";
    // The replacement must come before link_phone and start_gateway: the first acts on the page
    // object in use, and the second passes that object's address to the gateway.
    fake = std::make_unique<FakeWhatsAppWeb>(variant);
    fake->link_phone();
    // The entry gives the attach button the CSS selector that matches the renamed attribute of
    // this page variant. It is written before the start, into the data folder of this test.
    write_file(data / "whatsapp_selectors.json",
               nlohmann::json{{"attach_button", "span[data-testid='attach-menu-plus']"}}.dump());
    start_gateway();
    print("SEL-1", "Variant");
    const auto rows = rows_of("SEL-1", "Variant");
    for (const JobRow& row : rows) EXPECT_EQ(row.status, "sent") << gateway->err();
    EXPECT_EQ(fake->received().size(), 2 * rows.size());
    // One click for the JPG and one for the PDF make two for a single job. A print may lead to
    // more jobs, so this is a lower bound.
    EXPECT_GE(fake->attach_clicks(), 2);
}

TEST_F(WhatsAppDeliveryTest, ABrowserCrashFailsWhatsAppWhileTelegramGoesOnUntilTheBrowserIsBack) {
    FakeBotApi bot;
    settings["telegram_bot_token"] = FAKE_BOT_TOKEN;
    settings["telegram_image_enabled"] = true;
    settings["telegram_pdf_enabled"] = true;
    {
        ContactsDB db(data / "contacts.db");
        // Becoming the Telegram default must leave Dr Wa the default for WhatsApp, because the
        // last print of this test is expected to arrive on both.
        db.set_default(db.add_contact("Dr Tele", kTelegramChat, "telegram").id);
    }
    fake->link_phone();
    fake->set_preview(PreviewMode::never);  // the JPG's send hangs in the preview
    start_gateway({{"ZOVIK_TELEGRAM_API_URL", bot.base_url()}});
    print("CRASH-1", "Crash");
    // The click shows that the JPG's send has begun. With the preview held back it cannot finish,
    // so the kill below falls into the middle of a send.
    ASSERT_TRUE(eventually([&] { return fake->attach_clicks() > 0; }, 60s)) << gateway->err();
    // Kill the browser processes (children of the worker, grandchildren of the gateway).
    std::vector<long> browsers;
    // Matches both "chrome" and "chromium" among the gateway's descendants. Filtering by name
    // spares the worker, whose task it is to notice the loss and start the browser again.
    for (long pid : test::descendants(gateway->pid())) {
        if (test::process_name(pid).find("chrom") != std::string::npos) browsers.push_back(pid);
    }
    ASSERT_FALSE(browsers.empty());
    for (long pid : browsers) ::kill(static_cast<pid_t>(pid), SIGKILL);

    for (const JobRow& crashed : rows_of("CRASH-1", "Crash")) {
        EXPECT_EQ(crashed.jpg_sent_whatsapp, 0);
        EXPECT_EQ(crashed.pdf_sent_whatsapp, 0);
        EXPECT_EQ(crashed.jpg_sent_telegram, 1) << gateway->err();
        EXPECT_EQ(crashed.pdf_sent_telegram, 1);
    }

    // The browser is started again on its own, and the next print reaches WhatsApp too.
    EXPECT_NE(gateway->err().find("WhatsApp browser ended; starting it again"), std::string::npos);
    fake->set_preview(PreviewMode::normal);
    print("CRASH-2", "After");
    for (const JobRow& after : rows_of("CRASH-2", "After")) {
        EXPECT_EQ(after.jpg_sent_telegram, 1);
        EXPECT_EQ(after.pdf_sent_telegram, 1);
        EXPECT_EQ(after.jpg_sent_whatsapp, 1) << gateway->err();
        EXPECT_EQ(after.pdf_sent_whatsapp, 1);
    }
    EXPECT_FALSE(gateway->wait(0ms));
}

TEST_F(WhatsAppDeliveryTest, RequestFilesAreAnsweredByTheRunningGateway) {
    fake->link_phone();
    start_gateway();
    WaIpcOptions ipc;
    ipc.dir = data / "ipc";
    const auto status = query_status(10s, ipc);
    ASSERT_TRUE(status) << gateway->err();
    // The whole object is compared, so a missing or additional key fails the test as well as a
    // wrong value.
    EXPECT_EQ(*status, (nlohmann::ordered_json{{"ok", true},
                                               {"ready", true},
                                               {"logged_in", true},
                                               {"error", ""},
                                               {"state", "linked"}}));

    // The first four bytes are the start of a JPEG file and " one" adds four more, which gives the
    // length of 8. The second path in the request below is not created on purpose: it is left out,
    // and the answer still says ok with one file sent.
    write_file(root.path() / "one.jpg", std::string("\xFF\xD8\xFF\xE0 one", 8));
    const auto sent =
        send_files(std::string("+") + kPhone,
                   {(root.path() / "one.jpg").string(), (root.path() / "missing.pdf").string()},
                   "From the panel", 120s, ipc);
    ASSERT_TRUE(sent) << gateway->err();
    EXPECT_EQ(*sent, (nlohmann::ordered_json{
                         {"ok", true}, {"sent", 1}, {"message", "WhatsApp sent (1 file(s))"}}));
    const auto got = fake->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].file_name, "one.jpg");
    EXPECT_EQ(got[0].caption, "From the panel");
}

// The job log's "Send WhatsApp" on a printed job goes through the running gateway's request files
// and reaches the WhatsApp page as the job's PDF.
TEST_F(WhatsAppDeliveryTest, AJobLogResendGoesThroughTheRunningGateway) {
    fake->link_phone();
    start_gateway();
    print("WA-9", "Resend");
    const auto rows = rows_of("WA-9", "Resend");
    ASSERT_FALSE(rows.empty());
    // The print itself has already delivered its files, so the resend is measured as the growth
    // from this count.
    const std::size_t before = fake->received().size();

    JobActionContext ctx;
    ctx.settings_path = data / "settings.json";
    ctx.wa_ipc.dir = data / "ipc";
    ctx.gateway_status_wait = 10s;
    auto jobs = std::make_shared<JobsDB>(data / "jobs.db");
    // The context takes a plain pointer, so the shared database object has to stay alive for as
    // long as the actions made from it may run. The local variable jobs sees to that.
    ctx.jobs = jobs.get();
    std::vector<views::Notice> notices;
    std::mutex mutex;
    views::JobLogModel::Options o;
    o.jobs = jobs;
    o.contacts = std::make_shared<ContactsDB>(data / "contacts.db");
    o.settings_path = data / "settings.json";
    o.today = timefmt::utc_date(std::chrono::system_clock::now());
    o.actions = views::default_job_actions(ctx);
    std::vector<std::function<void()>> posted;
    // Stands in for the UI loop: completions are queued here and not run. The lock is needed
    // because the send works in the background while the test thread looks at the same queue.
    o.post = [&](std::function<void()> f) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(f));
    };
    o.notify = [&](const views::Notice& n) { notices.push_back(n); };
    o.printers = [] { return std::vector<std::string>{}; };
    views::JobLogModel log(std::move(o));
    log.refresh();
    ASSERT_FALSE(log.cards().empty());
    const std::int64_t id = log.cards().front().job.id;
    // Returns before the send is finished. The result arrives as a posted function, and the model
    // stays busy until that function has run on this thread.
    log.handle_wa(id, std::string("+") + kPhone);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !posted.empty();
        },
        150s));
    posted.front()();  // the completion, on this thread as on the UI loop
    EXPECT_FALSE(log.busy());
    ASSERT_FALSE(notices.empty());
    EXPECT_FALSE(notices.back().error) << notices.back().text << "\n" << gateway->err();
    const auto got = fake->received();
    // Exactly one more file: the resend takes the job's PDF and leaves out the JPG, unlike a
    // print, which sends both.
    ASSERT_EQ(got.size(), before + 1) << gateway->err();
    EXPECT_EQ(got.back().phone, kPhone);
    EXPECT_TRUE(got.back().file_name.ends_with(".pdf")) << got.back().file_name;
    EXPECT_EQ(jobs->get_job(id)->whatsapp_sent, 1);
}

// What a print's job row says when the page does not deliver: a phone that is offline (its
// bubbles keep their clocks), a search that opens another chat, a session logged out from the
// phone. Each case checks the row, the chat and the state the request files report.
TEST_F(WhatsAppDeliveryTest, AJobRowIsSentOnlyWhenThePageDelivered) {
    struct Case {
        const char* name;
        std::function<void(FakeWhatsAppWeb&)> before_print;
        const char* status;
        int sent_whatsapp;  // both files
        const char* log_line;
        const char* state;
    };
    // All cases use one gateway and one page, so each also shows that the failure before it left
    // nothing behind. The delivering case comes last for that reason. The number of the wrong hit
    // is 999 followed by the right one, so a comparison of the last digits alone would accept it.
    const Case cases[] = {
        {"offline", [](FakeWhatsAppWeb& f) { f.set_upload(testing::UploadMode::offline); },
         "send_failed", 0, "WhatsApp did not confirm the upload (phone offline?)", "linked"},
        {"wrong hit", [](FakeWhatsAppWeb& f) { f.set_wrong_search_hit(std::string("999") + kPhone); },
         "send_failed", 0, "WhatsApp opened another chat", "linked"},
        {"logged out",
         [](FakeWhatsAppWeb& f) { f.log_out(); },
         "send_failed", 0, "WhatsApp was logged out: scan the QR code again", "logged_out"},
        {"delivered", [](FakeWhatsAppWeb& f) { f.set_upload(testing::UploadMode::after_close, 1500ms); },
         "sent", 1, "WhatsApp file sent to", "linked"},
    };
    fake->link_phone();
    start_gateway();
    WaIpcOptions ipc;
    ipc.dir = data / "ipc";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page keeps its list over all cases, so only the growth during this case is counted.
        const std::size_t received_before = fake->received().size();
        c.before_print(*fake);
        // The gateway has to notice the logout first. A print sent before that could run into the
        // old state and fail with another reason than the one expected.
        if (std::string(c.state) == "logged_out") {
            ASSERT_TRUE(eventually(
                [&] {
                    const auto st = query_status(5s, ipc);
                    return st && (*st)["state"] == "logged_out";
                },
                30s))
                << gateway->err();
        }
        const std::string id = "CASE-" + std::to_string(++n), name = "Case" + std::to_string(n);
        print(id, name);
        for (const JobRow& row : rows_of(id, name)) {
            EXPECT_EQ(row.status, c.status) << gateway->err();
            EXPECT_EQ(row.jpg_sent_whatsapp, c.sent_whatsapp);
            EXPECT_EQ(row.pdf_sent_whatsapp, c.sent_whatsapp);
        }
        const std::size_t files = fake->received().size() - received_before;
        if (c.sent_whatsapp)
            EXPECT_GT(files, 0u);
        else
            EXPECT_EQ(files, 0u);
        for (const auto& r : fake->received()) EXPECT_EQ(r.phone, kPhone);
        EXPECT_NE(gateway->err().find(c.log_line), std::string::npos) << gateway->err();
        const auto status = query_status(10s, ipc);
        ASSERT_TRUE(status) << gateway->err();
        // A failed upload or a wrong chat does not end the session: the state stays "linked" and
        // changes only in the logout case.
        EXPECT_EQ((*status)["state"], c.state);
        // The next case starts from a page that delivers.
        fake->set_upload(testing::UploadMode::after_close);
        fake->set_wrong_search_hit("");
        if (std::string(c.state) == "logged_out") {
            // The phone is linked again and the gateway must report it before the next case, which
            // expects a delivery and would otherwise meet a logged out session.
            fake->link_phone();
            ASSERT_TRUE(eventually(
                [&] {
                    const auto st = query_status(5s, ipc);
                    return st && (*st)["logged_in"] == true;
                },
                30s));
        }
    }
}

// A first start whose phone is not linked yet keeps WhatsApp running and waiting for the scan,
// however long it takes; the films after the scan go out.
TEST_F(WhatsAppDeliveryTest, AnUnscannedFirstStartWaitsForTheScan) {
    // link_phone is left out on purpose. The start has to complete without a linked phone, so
    // start_gateway must return while the QR code is still waiting.
    start_gateway();
    EXPECT_NE(gateway->out().find("WhatsApp QR: scan with your phone."), std::string::npos)
        << gateway->out();
    WaIpcOptions ipc;
    ipc.dir = data / "ipc";
    const auto waiting = query_status(10s, ipc);
    ASSERT_TRUE(waiting) << gateway->err();
    // "ready" and "logged_in" are separate answers: the browser is up and showing the code, but
    // there is no session yet to send with.
    EXPECT_EQ((*waiting)["ready"], true);
    EXPECT_EQ((*waiting)["logged_in"], false);
    EXPECT_EQ((*waiting)["state"], "waiting_for_qr");
    EXPECT_TRUE(fs::exists(data / "whatsapp_qr.png"));

    fake->link_phone();
    // The scan must be noticed by the same running gateway. The print follows only after the state
    // has changed, because a film sent earlier would find no session.
    ASSERT_TRUE(eventually(
        [&] {
            const auto st = query_status(5s, ipc);
            return st && (*st)["logged_in"] == true && (*st)["state"] == "linked";
        },
        30s))
        << gateway->err();
    print("SCAN-1", "Scanned");
    for (const JobRow& row : rows_of("SCAN-1", "Scanned")) {
        EXPECT_EQ(row.status, "sent") << gateway->err();
        EXPECT_EQ(row.jpg_sent_whatsapp, 1);
        EXPECT_EQ(row.pdf_sent_whatsapp, 1);
    }
    ASSERT_FALSE(fake->received().empty());
    for (const auto& r : fake->received()) EXPECT_EQ(r.phone, kPhone);
}

// The browser does not start the first time (a wrapper that fails for as long as a flag file is
// there): WhatsApp stays on and is tried again with back-off, a film meanwhile fails with the
// start error as its reason, and once a later try brings the browser up the next film goes out.
TEST_F(WhatsAppDeliveryTest, AFailedFirstBrowserStartIsTriedAgainAndTheNextFilmGoesOut) {
    const auto browser = cdp::find_browser({}, cdp::standard_browser_locations(), nullptr);
    ASSERT_TRUE(browser) << "no Chromium on this machine";
    const fs::path broken = root.path() / "browser_broken";
    const fs::path wrapper = root.path() / "browser.sh";
    write_file(broken, "");
    // As long as the flag file exists the script writes a recognisable line to standard error and
    // exits with 3. Once it is gone, exec replaces the shell with the real browser, which keeps
    // the script's process id and gets all its arguments.
    write_file(wrapper, "#!/bin/sh\nif [ -e '" + broken.string() +
                            "' ]; then echo 'test browser is broken' >&2; exit 3; fi\nexec '" +
                            browser->string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    settings["whatsapp_browser_path"] = wrapper.string();
    fake->link_phone();
    start_gateway();
    EXPECT_NE(gateway->out().find("WhatsApp client failed to start"), std::string::npos)
        << gateway->out();
    WaIpcOptions ipc;
    ipc.dir = data / "ipc";
    const auto down = query_status(10s, ipc);
    ASSERT_TRUE(down) << gateway->err();
    EXPECT_EQ((*down)["logged_in"], false);
    // The text comes from the wrapper's standard error, so finding it here shows that the
    // browser's own words travel through the worker to the status answer.
    EXPECT_NE((*down)["error"].get<std::string>().find("test browser is broken"), std::string::npos)
        << down->dump();

    print("DOWN-1", "Down");
    for (const JobRow& row : rows_of("DOWN-1", "Down")) {
        EXPECT_EQ(row.status, "send_failed") << gateway->err();
        EXPECT_EQ(row.jpg_sent_whatsapp, 0);
        EXPECT_NE(row.error_message.find("test browser is broken"), std::string::npos)
            << row.error_message;
    }
    // The panel's send through the request files gets the same reason at once.
    write_file(root.path() / "one.jpg", std::string("\xFF\xD8\xFF\xE0 one", 8));
    const auto refused =
        send_files(std::string("+") + kPhone, {(root.path() / "one.jpg").string()}, "", 20s, ipc);
    ASSERT_TRUE(refused) << gateway->err();
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_NE((*refused)["message"].get<std::string>().find("test browser is broken"),
              std::string::npos)
        << refused->dump();
    EXPECT_TRUE(fake->received().empty());

    // The browser can start now: one of the next tries (1 s, 5 s, 30 s, then every 2 min) gets it.
    fs::remove(broken);
    // The removal may fall just after a failed try, in which case up to 2 minutes pass before the
    // next one. The limit of 180 seconds leaves about a minute for the browser to start and the
    // page to load.
    ASSERT_TRUE(eventually(
        [&] {
            const auto st = query_status(5s, ipc);
            return st && (*st)["state"] == "linked" && (*st)["logged_in"] == true;
        },
        180s))
        << gateway->err();
    print("UP-1", "Up");
    const auto up = rows_of("UP-1", "Up");
    for (const JobRow& row : up) {
        EXPECT_EQ(row.status, "sent") << row.error_message << "\n" << gateway->err();
        EXPECT_EQ(row.jpg_sent_whatsapp, 1);
        EXPECT_EQ(row.pdf_sent_whatsapp, 1);
    }
    // Only the files of the last print are expected. The film that failed while the browser was
    // down is not sent later on its own.
    EXPECT_EQ(fake->received().size(), 2 * up.size());
}

TEST_F(WhatsAppDeliveryTest, AGatewayWithoutWhatsAppStillAnswersRequests) {
    start_gateway({}, {"--skip-whatsapp"});
    EXPECT_NE(gateway->out().find("WhatsApp client skipped (--skip-whatsapp)."), std::string::npos);
    WaIpcOptions ipc;
    ipc.dir = data / "ipc";
    const auto status = query_status(10s, ipc);
    ASSERT_TRUE(status) << gateway->err();
    // "ok" says that the request was answered, not that WhatsApp can send. That is why it is true
    // here beside a "ready" of false.
    EXPECT_EQ(*status, (nlohmann::ordered_json{{"ok", true},
                                               {"ready", false},
                                               {"logged_in", false},
                                               {"error", "WhatsApp is not running"},
                                               {"state", "not_started"}}));
    // The settings file is used because it is known to exist, so the refusal cannot be due to a
    // missing file.
    const auto sent = send_files(kPhone, {(data / "settings.json").string()}, "", 10s, ipc);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["message"], "WhatsApp is not running on the gateway");
    EXPECT_TRUE(test::descendants(gateway->pid()).empty());  // no worker, no browser
}

}  // namespace
}  // namespace zovik::e2e
