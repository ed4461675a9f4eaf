// Reprint and one-off sends of past jobs on real databases, a private CUPS scheduler and the
// local Bot API.
#include "records/actions/job_actions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_bot_api.h"
#include "private_cups.h"
#include "records_test_support.h"
#include "runtime/event.h"
#include "runtime/rate_limit.h"
#include "senders/wa_ipc.h"

using namespace zovik;
using namespace zovik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zovik::testing::FAKE_BOT_TOKEN;
using zovik::testing::FakeBotApi;
using zovik::testing::FakeFailure;

namespace {

// The initializer runs while globals are set up, before main and so before a test can look up
// HOME, which keeps these tests away from the real home folder. The bool exists only to trigger
// it.
const bool private_home = [] {
    // Static, so the folder object lives until the program exits; a plain local would be destroyed
    // as soon as the lambda returned, leaving HOME naming a folder nobody holds.
    static TempDir home("zovik_actions_home");
    ::setenv("HOME", home.path().c_str(), 1);
    return true;
}();

// Creates the parent folders first, because an ofstream does not make them. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the file can be read once
// this returns. An existing file is replaced.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A one-page document with real structure, for jobs whose PDF goes to a printer or is uploaded.
// The lookup test, which compares only paths, makes do with a bare "%PDF".
const std::string MINIMAL_PDF =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count "
    "1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\ntrailer<</Root 1 0 "
    "R>>\n%%EOF\n";

// GoogleTest builds a new fixture for each test, so folders, databases, the fake Bot API and the
// rate limiter's counts do not carry over from one test to the next. Within a test they are shared
// by the calls it makes.
class JobActions : public ::testing::Test {
  protected:
    void SetUp() override { write_settings(Json::object()); }

    // Rewrites the whole file from the two default folders plus `overrides`, where an override
    // wins over a default of the same name. Nothing is merged with the previous file: a token
    // written by one call is gone after a later call that does not repeat it.
    void write_settings(const Json& overrides) {
        Json s{{"images_directory", (dir / "images").string()},
               {"pdfs_directory", (dir / "pdfs").string()}};
        for (const auto& [k, v] : overrides.items()) s[k] = v;
        write(dir / "settings.json", s.dump(2));
    }

    // A job whose stored files are `jpg` and `pdf` (written when `create` says so).
    std::int64_t add_job(const std::string& stem, bool with_jpg, bool with_pdf) {
        // Both paths go into the row whether or not the files are made, so passing false gives a
        // job whose recorded file is missing from disk.
        const fs::path jpg = dir / "images" / (stem + ".jpg");
        const fs::path pdf = dir / "pdfs" / (stem + ".pdf");
        if (with_jpg) {
            fs::create_directories(jpg.parent_path());
            // ImageMagick picks the output format from the .jpg ending, which yields a real 32x32
            // JPEG.
            platform::run_command({"convert", "-size", "32x32", "xc:gray", jpg.string()}, 30s);
        }
        if (with_pdf) write(pdf, MINIMAL_PDF);
        NewJob job;
        job.patient_id = "P77";
        job.patient_name = "Doe^Jane";
        job.jpg_path = jpg.string();
        job.pdf_path = pdf.string();
        // The starting status that later checks lean on: a refused or failed send must leave it at
        // "sent".
        job.status = "sent";
        return jobs.add_job(job);
    }

    // Each call builds a new context, but it points at the fixture's own databases, inbox and
    // limiter. Calling context() again therefore does not reset what earlier calls did or how many
    // were counted.
    JobActionContext context() {
        JobActionContext ctx;
        ctx.jobs = &jobs;
        ctx.contacts = &contacts;
        ctx.settings_path = dir / "settings.json";
        ctx.inbox = &inbox;
        ctx.telegram.api.base_url = fake.base_url();
        ctx.telegram.send_wait = 10s;
        // Goes through the fixture's limiter, so attempts add up across separate contexts; the
        // "Too many" checks below depend on that.
        ctx.allow = [this](std::string_view k, int m, double w) { return limiter.allow(k, m, w); };
        ctx.chat_wait_sec = 0.2;
        return ctx;
    }

    // Declared first because the databases and the inbox build their paths from it. Members are
    // constructed in this order and destroyed in reverse, so the folder object outlives the
    // databases opened in it.
    TempDir dir{"zovik_actions"};
    JobsDB jobs{dir / "jobs.db"};
    ContactsDB contacts{dir / "contacts.db"};
    FakeBotApi fake;
    RateLimiter limiter;
    // The options come from a lambda called on the spot, which reads `dir` and `fake`; both must
    // stay declared above this member.
    TelegramInbox inbox{[this] {
        TelegramInboxOptions o;
        o.data_dir = dir.path();
        o.contacts_db_path = dir / "contacts.db";
        o.api.base_url = fake.base_url();
        // Reports success without opening anything, so no test starts a browser.
        o.opener = [](const std::string&) { return true; };
        o.wait_floor = 0ms;
        return o;
    }()};
};

}  // namespace

// A stored path that still exists is returned as it is; otherwise the file's stem is looked for in
// the folder that the settings name now.
TEST_F(JobActions, ResolveOutputFileFollowsTheCurrentFolders) {
    // The "old" folder is never created. Only the names matter: "old/Doe_1.jpg" leads to the stem
    // Doe_1, which is found as images/Doe_1.PNG, so the extension may differ, in letter case too.
    const fs::path old_pdf = dir / "old" / "Doe_1.pdf";
    const fs::path old_jpg = dir / "old" / "Doe_1.jpg";
    write(dir / "pdfs" / "Doe_1.pdf", "%PDF");
    write(dir / "images" / "Doe_1.PNG", "png");
    write(dir / "images" / "Doe_2.gif", "gif");
    write(dir / "here.pdf", "%PDF");
    struct Case {
        std::string stored, kind, expected;
    } cases[] = {
        {(dir / "here.pdf").string(), "pdf", (dir / "here.pdf").string()},   // still there
        {old_pdf.string(), "pdf", (dir / "pdfs" / "Doe_1.pdf").string()},    // folder moved
        {old_jpg.string(), "jpg", (dir / "images" / "Doe_1.PNG").string()},  // re-saved as PNG
        {old_pdf.string(), "other", (dir / "pdfs" / "Doe_1.pdf").string()},  // other kind: pdf
        {(dir / "old" / "Doe_2.jpg").string(), "jpg", ""},                   // no accepted type
        {(dir / "old" / "doe_1.pdf").string(), "pdf", ""},                   // stem case differs
        {"", "pdf", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_output_file(c.stored, c.kind, dir / "settings.json"), c.expected)
            << c.stored;
    }
    // The same stored path that resolved a moment ago now gives an empty string, since the
    // settings file is read again and its PDF folder does not exist.
    write_settings({{"pdfs_directory", (dir / "nowhere").string()}});
    EXPECT_EQ(resolve_output_file(old_pdf.string(), "pdf", dir / "settings.json"), "");
}

// Follows one job through failure and recovery: its status goes from "sent" to "print_failed" and
// then to "printed".
TEST_F(JobActions, ReprintRecordsEachOutcomeInTheRow) {
    if (!PrivateCups::available()) GTEST_SKIP() << "needs cupsd with cups-pdf, run as root";
    PrivateCups cups;
    write_settings({{"selected_printer", "office"}});
    const auto pdf_only = add_job("pdf_only", false, true);
    const auto jpg_only = add_job("jpg_only", true, false);
    const auto nothing = add_job("nothing", false, false);

    EXPECT_EQ(reprint_job(pdf_only, "", context()),
              (JobActionResult{true, "Reprinted job #" + std::to_string(pdf_only), {}, {}}));
    EXPECT_EQ(reprint_job(jpg_only, "lab", context()).ok, true);
    // A successful result alone does not prove that paper would come out, so this waits for the
    // two documents to arrive from the scheduler, one for each reprint above.
    EXPECT_EQ(cups.wait_for_output(2).size(), 2u);

    EXPECT_EQ(reprint_job(nothing, "", context()),
              (JobActionResult{false, "Reprint failed (file missing or printer error)", {}, {}}));
    // The row is a copy taken at this moment, which is why it is fetched again after the second
    // reprint.
    auto row = jobs.get_job(nothing);
    EXPECT_EQ(row->status, "print_failed");
    EXPECT_EQ(row->error_message, "Reprint failed: output file missing or printer error");
    EXPECT_EQ(row->printed, 0);

    // The files come back: a later reprint clears the failure.
    write(dir / "pdfs" / "nothing.pdf", MINIMAL_PDF);
    // The PDF was put back at the very path stored in the row, so the same job id now finds it.
    EXPECT_TRUE(reprint_job(nothing, "", context()).ok);
    row = jobs.get_job(nothing);
    EXPECT_EQ(row->status, "printed");
    EXPECT_EQ(row->printed, 1);
    EXPECT_EQ(row->error_message, "");
}

// Attempts on an unknown job count towards the limit as well, and the limit is checked before the
// job is looked up: otherwise the last call would again say "not found".
TEST_F(JobActions, ReprintRefusalsChangeNothing) {
    EXPECT_EQ(reprint_job(4242, "", context()),
              (JobActionResult{false, "Job #4242 not found", {}, {}}));
    // One call above and seven here make eight attempts; the ninth, below, is refused with the
    // code "rate".
    for (int i = 1; i < 8; ++i) reprint_job(4242, "", context());
    EXPECT_EQ(reprint_job(4242, "", context()),
              (JobActionResult{false, "Too many reprints. Wait a moment.", "rate", {}}));
}

// "Convert again" moves a failed conversion's file from the failed folder back into the temp
// folder under a new name; any other job, or a file not (or no longer) there, is refused.
TEST_F(JobActions, ConvertAgainPutsOnlyAFailedFileBackForConversion) {
    const fs::path failed = dir / "failed";
    const fs::path temp = dir / "temp";
    fs::create_directories(failed);
    fs::create_directories(temp);
    write(failed / "print_bad.dcm", "DICM?");
    write(dir / "outside.dcm", "elsewhere");
    // The link's name lies inside the failed folder but its target does not. Accepting it would
    // let a job row reach a file elsewhere.
    fs::create_symlink(dir / "outside.dcm", failed / "print_link.dcm");
    JobActionContext ctx = context();
    ctx.failed_dir = failed;
    ctx.temp_dir = temp;
    const auto failed_job = [&](const fs::path& file, const char* status = "error") {
        NewJob job;
        job.status = status;
        job.source_file = file.string();
        job.error_message = "The file is not a DICOM file";
        return jobs.add_job(job);
    };
    // Added ahead of the table because two cases use this same job, first to succeed and then to
    // be refused.
    const std::int64_t bad = failed_job(failed / "print_bad.dcm");
    // The order matters. The refusals run while print_bad.dcm is still in place, so the sent job
    // is turned down for its status and not for a missing file. The last case runs after the move,
    // when the file is gone.
    const struct {
        const char* name;
        std::int64_t job;
        bool ok;
    } cases[] = {
        {"a sent job", failed_job(failed / "print_bad.dcm", "sent"), false},
        {"a link in the failed folder", failed_job(failed / "print_link.dcm"), false},
        {"a file outside it", failed_job(dir / "outside.dcm"), false},
        {"the failed file", bad, true},
        {"the same job again", bad, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert_job_again(c.job, ctx).ok, c.ok);
    }
    // Exactly one file in the temp folder shows that the four refused cases put nothing there.
    std::vector<fs::path> back;
    for (const auto& e : fs::directory_iterator(temp)) back.push_back(e.path());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].filename().string().starts_with("print_bad-again-")) << back[0];
    EXPECT_EQ(back[0].extension(), ".dcm");
    EXPECT_FALSE(fs::exists(failed / "print_bad.dcm"));
    EXPECT_TRUE(fs::exists(dir / "outside.dcm"));
    // The note goes in front of the original error text, so the reason for the first failure stays
    // readable.
    EXPECT_EQ(jobs.get_job(bad)->message,
              "Sent back for conversion as a new job. The file is not a DICOM file");
}

TEST_F(JobActions, TelegramSendDeliversOnlyThePdfAndMarksTheJob) {
    write_settings({{"telegram_bot_token", FAKE_BOT_TOKEN}});
    const auto id = add_job("both", true, true);
    // The overrides are empty, so the token has to come from the settings file written above.
    const auto r = send_job_telegram(id, "555000111", Json::object(), context());
    EXPECT_EQ(r, (JobActionResult{true, "Telegram sent (1 file(s)) to 555000111", {}, {}}));
    ASSERT_EQ(fake.calls("sendDocument").size(), 1u);
    EXPECT_TRUE(fake.calls("sendPhoto").empty());
    EXPECT_EQ(fake.calls("sendDocument")[0].file->filename, "both.pdf");
    EXPECT_EQ(fake.calls("sendDocument")[0].params["chat_id"], "555000111");
    const auto row = jobs.get_job(id);
    EXPECT_EQ(row->telegram_sent, 1);
    EXPECT_EQ(row->status, "sent");
}

TEST_F(JobActions, TelegramTargetsResolveByNameChatOrContactPhone) {
    // This job has only an image, which goes out through sendPhoto; that is why the table's checks
    // count those calls.
    const auto id = add_job("target", true, false);
    contacts.add_contact("Dr Phone", "+201001234567", "both", true, "777000222");
    // Has a phone number but no chat, the state in which a send has to ask for linking.
    const auto nochat = contacts.add_contact("Dr Nochat", "+966501234567", "both").id;
    struct Case {
        std::string address, settings_token, chat;
        JobActionResult expected;
    } cases[] = {
        {"@radiology",
         FAKE_BOT_TOKEN,
         "@radiology",
         {true, "Telegram sent (1 file(s)) to @radiology", {}, {}}},
        // The same digits, typed in Arabic-Indic script and with spaces.
        {"+20 ١٠٠ ١٢٣ ٤٥٦٧",
         FAKE_BOT_TOKEN,
         "777000222",
         {true, "Telegram sent (1 file(s)) to 777000222", {}, {}}},
        // Without a token nothing can be linked: never "open the bot and send /start".
        {"+966501234567", "", "", {false, "Telegram is not configured.", "tg_token", {}}},
        {"00441234567890", "", "", {false, "Telegram is not configured.", "tg_token", {}}},
    };
    for (const auto& c : cases) {
        write_settings({{"telegram_bot_token", c.settings_token}});
        // The fake keeps the calls of earlier cases, so each case is judged by the increase and
        // not by the total.
        const auto before = fake.calls("sendPhoto").size();
        EXPECT_EQ(send_job_telegram(id, c.address, Json::object(), context()), c.expected)
            << c.address;
        if (c.expected.ok) {
            ASSERT_EQ(fake.calls("sendPhoto").size(), before + 1) << c.address;
            EXPECT_EQ(fake.calls("sendPhoto").back().params["chat_id"], c.chat);
        } else {
            EXPECT_EQ(fake.calls("sendPhoto").size(), before) << c.address;
        }
    }

    // The bind file names the chat that was linked last, for someone else: a contact without a
    // chat of its own is asked to link, and nothing is uploaded to that other chat.
    inbox.save_bind(Json{{"chat_id", "555000777"}, {"chat_name", "Dr Other"}});
    write_settings({{"telegram_bot_token", FAKE_BOT_TOKEN}});
    // Two spellings of one number: "00" stands for "+", and the spaces do not count.
    for (const std::string address : {"+966501234567", "00966 50 123 4567"}) {
        const auto photos = fake.calls("sendPhoto").size();
        const auto documents = fake.calls("sendDocument").size();
        const JobActionResult r = send_job_telegram(id, address, Json::object(), context());
        EXPECT_FALSE(r.ok) << address << ": " << r.message;
        EXPECT_EQ(r.code, "tg_phone") << address;
        EXPECT_EQ(fake.calls("sendPhoto").size(), photos) << address;
        EXPECT_EQ(fake.calls("sendDocument").size(), documents) << address;
    }
    // The refusals must not attach the other person's chat to this contact either.
    EXPECT_EQ(contacts.get_contact(nochat)->telegram_chat_id, "");
}

TEST_F(JobActions, TelegramFailuresLeaveTheJobAsItWas) {
    const auto gone = add_job("gone", false, false);
    const auto there = add_job("there", false, true);
    // Passed with each call as an override; the settings file has no token in this test.
    const Json token{{"telegram_bot_token", FAKE_BOT_TOKEN}};
    EXPECT_EQ(send_job_telegram(gone, "555", token, context()),
              (JobActionResult{false, "Output files missing; cannot send", "tg_fail", {}}));
    EXPECT_EQ(send_job_telegram(9999, "555", token, context()),
              (JobActionResult{false, "Job #9999 not found", {}, {}}));
    // The job has only a PDF, so sendDocument is the call that has to fail.
    fake.fail("sendDocument", FakeFailure::chat_not_found);
    const auto r = send_job_telegram(there, "555", token, context());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "tg_chat");
    EXPECT_FALSE(r.message.empty());
    for (const auto id : {gone, there}) {
        EXPECT_EQ(jobs.get_job(id)->status, "sent");
        EXPECT_EQ(jobs.get_job(id)->telegram_sent, 0);
    }
    EXPECT_EQ(send_job_telegram(there, "555", Json{{"telegram_bot_token", ""}}, context()),
              (JobActionResult{false, "Telegram is not configured.", "tg_token", {}}));
    // Four sends came before and eight follow here, twelve in all. The thirteenth names a real job
    // and a token, yet is refused by the limit.
    for (int i = 4; i < 12; ++i) send_job_telegram(9999, "555", token, context());
    EXPECT_EQ(send_job_telegram(there, "555", token, context()),
              (JobActionResult{false, "Too many Telegram sends. Wait a moment.", "rate", {}}));
}

namespace {

// Cuts the pauses to milliseconds. The sender and the worker meet through files in `dir`, so a
// test that runs both must give them the same folder.
WaIpcOptions fast_ipc(const fs::path& dir) {
    WaIpcOptions o;
    o.dir = dir;
    o.answer_poll = 10ms;
    o.pass_pause = 10ms;
    o.list_retry = 10ms;
    o.login_wait = 50ms;
    return o;
}

}  // namespace

TEST_F(JobActions, WhatsAppSendWithoutGatewayOrWorkerAsksToLinkFirst) {
    const auto id = add_job("wa_none", true, true);
    JobActionContext ctx = context();
    ctx.wa_ipc = fast_ipc(dir / "ipc");
    // Nobody answers in the folder, so this bounds how long the send waits for a gateway before it
    // turns to a worker of its own.
    ctx.gateway_status_wait = 300ms;
    ctx.whatsapp.program = dir / "no_such_worker";  // this process cannot start a worker either
    ctx.whatsapp_start = 5s;
    EXPECT_EQ(send_job_whatsapp(id, "+201001234567", Json::object(), nullptr, ctx),
              (JobActionResult{false, "WhatsApp send failed. Link WhatsApp from Settings first.", {}, {}}));
    EXPECT_EQ(jobs.get_job(id)->whatsapp_sent, 0);
    EXPECT_TRUE(fs::is_empty(dir / "ipc"));  // the unanswered request was withdrawn
}

TEST_F(JobActions, WhatsAppSendTakesTheRunningGatewaysAnswer) {
    const auto id = add_job("wa_gateway", false, true);
    ManualResetEvent stop;
    // The factory returns nullptr, so this worker answers requests but has no WhatsApp client to
    // send with.
    const auto worker = start_worker([] { return nullptr; }, stop, fast_ipc(dir / "ipc"));
    JobActionContext ctx = context();
    ctx.wa_ipc = fast_ipc(dir / "ipc");
    ctx.whatsapp.program = dir / "no_such_worker";  // must not be needed
    // The message differs from the "Link WhatsApp" one of the previous test, which shows that the
    // worker's answer was used and no local worker was tried.
    EXPECT_EQ(send_job_whatsapp(id, "+201001234567", Json::object(), nullptr, ctx),
              (JobActionResult{false, "WhatsApp is not running on the gateway", {}, {}}));
    EXPECT_EQ(jobs.get_job(id)->status, "sent");  // as it was
    EXPECT_EQ(jobs.get_job(id)->whatsapp_sent, 0);
    EXPECT_EQ(send_job_whatsapp(9999, "+201001234567", Json::object(), nullptr, ctx),
              (JobActionResult{false, "Job #9999 not found", {}, {}}));
    const auto gone = add_job("wa_gone", false, false);
    EXPECT_EQ(send_job_whatsapp(gone, "+201001234567", Json::object(), nullptr, ctx),
              (JobActionResult{false, "Output files missing; cannot send", {}, {}}));
    // Three sends came before and nine follow here, so the limit of twelve is used up and the next
    // call is refused although its job exists.
    for (int i = 3; i < 12; ++i) send_job_whatsapp(9999, "+2010", Json::object(), nullptr, ctx);
    EXPECT_EQ(send_job_whatsapp(id, "+201001234567", Json::object(), nullptr, ctx),
              (JobActionResult{false, "Too many WhatsApp sends. Wait a moment.", "rate", {}}));
    // Signalled before the wait so that the worker's loop can end within the five seconds. `stop`
    // is declared before `worker` and so outlives it.
    stop.set();
    EXPECT_TRUE(worker->stop_and_wait(5s));
}
