// The conversion callback with real settings files, a real contacts database and the real jobs
// database; only the WhatsApp channel is a double.
#include "gateway/services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "gateway/job_queue.h"
#include "platform/env.h"
#include "records/contacts_db.h"
#include "records/job_log.h"
#include "runtime/constants.h"
#include "senders/dispatcher.h"
#include "senders/telegram_sender.h"
#include "test_support.h"

namespace zovik::gateway {
namespace {

namespace fs = std::filesystem;

::testing::Environment* const private_home =
    ::testing::AddGlobalTestEnvironment(new test::PrivateHomeEnvironment("zovik_gateway"));

// Replaces any existing file and writes the bytes unchanged (binary mode). The stream is a
// temporary, closed at the end of the statement, so code that runs next reads the full content.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A WhatsApp channel that delivers, fails or throws, and records what it was asked.
class ScriptedWhatsApp : public WhatsAppSender {
  public:
    // Read at each send_file call, so a test can switch the outcome after the dispatcher has been
    // built around this object.
    enum class Outcome { delivered, failed, raises } outcome = Outcome::delivered;
    bool is_ready() const override { return true; }
    bool send_file(const std::string& address, const fs::path& file, const std::string&,
                   SendKind) override {
        // Recorded before the outcome is applied, so failed and throwing sends count as attempts
        // too. In the delivery table below, "failed" therefore shows two sends (image, then PDF),
        // while "raises" shows one because the exception ends the delivery.
        sent.push_back(address + "|" + file.filename().string());
        if (outcome == Outcome::raises) throw std::runtime_error("worker pipe closed");
        return outcome == Outcome::delivered;
    }
    std::string state() const override { return now; }
    std::vector<std::string> sent;
    // Free text that state() hands out; the status line test puts both known and unknown states in
    // here.
    std::string now = "linked";
};

// Names the WhatsApp flags as well as the Telegram ones, because write_settings() by itself turns
// off only the Telegram pair.
const Json kMessagingOff{{"whatsapp_image_enabled", false},
                         {"whatsapp_pdf_enabled", false},
                         {"telegram_image_enabled", false},
                         {"telegram_pdf_enabled", false}};

// Shared ground for the delivery and print tests. Settings, contacts and film files live in a
// fresh directory per test, while the jobs database sits at the path paths() gives and has to be
// cleared by hand. A test writes settings, builds a wiring, records a pending row and then hands
// that row to the delivery or print function.
class OnConverted : public ::testing::Test {
  protected:
    void SetUp() override {
        // The jobs database is outside `dir`, so rows of an earlier test would still be there and
        // break the row counts. Removing a file that does not exist is no error.
        fs::remove(paths().JOBS_DATABASE_PATH);
        write_file(dir / "out" / "film.jpg", "jpeg");
        write_file(dir / "out" / "film.pdf", "%PDF");
        const Contact c = contacts->add_contact("Dr W", "+201001234567", "whatsapp");
        // Without a default contact a delivery sends nothing and the row ends as "converted", as
        // the "no contacts" case shows.
        contacts->set_default(c.id);
        write_settings(Json::object());
    }

    // The settings file as the control panel would leave it: messaging to WhatsApp only, no
    // office print.
    void write_settings(const Json& overrides) {
        ConfigManager cm(settings_path);
        Json values{{"telegram_image_enabled", false},
                    {"telegram_pdf_enabled", false},
                    {"print_enabled", false}};
        // Overrides are copied last, so they win over the three base values: {"print_enabled",
        // true} replaces the false above. With nothing to override, just the base values are
        // written.
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            values[it.key()] = it.value();
        // A failing ASSERT leaves this helper only; the calling test is marked failed but runs on.
        ASSERT_TRUE(cm.update(values));
    }

    ConversionWiring wiring() {
        // Each call makes a new dispatcher and Telegram sender, but `live`, `whatsapp` and
        // `contacts` are the fixture's own objects. A test can thus change the scripted outcome or
        // clear `sent` after the wiring exists.
        DispatcherOptions options;
        options.settings_path = settings_path;
        auto telegram = std::make_shared<TelegramSender>(live);
        auto dispatcher =
            std::make_shared<MessageDispatcher>(live, whatsapp, telegram, contacts, options);
        return ConversionWiring{settings_path, live, dispatcher};
    }

    // Gives the same values at each call, so a test can compare a row with a second converted().
    // The JPG and PDF are the files SetUp() wrote; it does not create the source file.
    ConversionResult converted() const {
        ConversionResult r;
        r.status = "ok";
        r.message = "Conversion completed";
        r.patient_id = "P-7";
        r.patient_name = "DOE_JOHN";
        r.jpg = (dir / "out" / "film.jpg").string();
        r.pdf = (dir / "out" / "film.pdf").string();
        r.source_file = (dir / "print_1.dcm").string();
        return r;
    }

    static std::vector<JobRecord> jobs() { return JobsDB().list_jobs(100); }

    // Must stay the first member: the initializers of settings_path and contacts use it. Being
    // destroyed last, it also outlives the fixture's hold on the contacts database.
    test::TempDir dir;
    fs::path settings_path = dir / "settings.json";
    std::shared_ptr<LiveSettings> live = std::make_shared<LiveSettings>();
    std::shared_ptr<ScriptedWhatsApp> whatsapp = std::make_shared<ScriptedWhatsApp>();
    std::shared_ptr<ContactsDB> contacts = std::make_shared<ContactsDB>(dir / "contacts.db");
};

// The row of a converted film as the watcher writes it, taken up by the delivery worker.
JobRecord pending_row(const ConversionWiring& w, const ConversionResult& r) {
    // An id of 0 means that no row was recorded. ASSERT cannot be used in a function that returns
    // a value, so a missing row becomes an empty JobRecord and the caller's own checks fail on it.
    const std::int64_t id = record_pending_job(w, r);
    EXPECT_NE(id, 0);
    return JobsDB().get_job(id).value_or(JobRecord{});
}

// What the delivery sent is what the job row says, and why a send failed or nothing was sent.
TEST_F(OnConverted, TheDeliveryWritesItsOutcomeAndItsReasonsOnTheRow) {
    // `sends` counts attempts and `whatsapp_sent` counts deliveries. One contact with an image and
    // a PDF makes 2 of each when delivered, but 2 attempts and 0 deliveries when the channel
    // returns false.
    const struct {
        const char* name;
        Json settings;
        ScriptedWhatsApp::Outcome outcome;
        bool contacts;
        std::size_t sends;
        const char* status;
        int whatsapp_sent, jpg_flag, pdf_flag;
        const char* message;
    } cases[] = {
        {"delivered",
         {},
         ScriptedWhatsApp::Outcome::delivered,
         true,
         2,
         "sent",
         2,
         1,
         1,
         "Conversion completed"},
        {"failed",
         {},
         ScriptedWhatsApp::Outcome::failed,
         true,
         2,
         "send_failed",
         0,
         0,
         0,
         "WhatsApp: Could not send to +201001234567 (Dr W)"},
        {"raises",
         {},
         ScriptedWhatsApp::Outcome::raises,
         true,
         1,
         "send_failed",
         0,
         0,
         0,
         "Delivery failed: worker pipe closed"},
        {"no contacts",
         {},
         ScriptedWhatsApp::Outcome::delivered,
         false,
         0,
         "converted",
         0,
         0,
         0,
         "No default contacts: nothing was sent"},
        {"messaging off", kMessagingOff, ScriptedWhatsApp::Outcome::delivered, true, 0, "converted",
         0, 0, 0, "Conversion completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once for the whole table, so each case clears the database itself;
        // otherwise the check for exactly one row would fail from the second case on.
        fs::remove(paths().JOBS_DATABASE_PATH);
        // The contacts also carry over from the previous case. Deleting them all and adding one
        // back leaves either one default contact or none.
        for (const Contact& k : contacts->list_contacts("whatsapp")) contacts->delete_contact(k.id);
        if (c.contacts)
            contacts->set_default(contacts->add_contact("Dr W", "+201001234567", "whatsapp").id);
        whatsapp->sent.clear();
        whatsapp->outcome = c.outcome;
        write_settings(c.settings);
        const ConversionWiring w = wiring();
        const JobRecord row = pending_row(w, converted());
        EXPECT_EQ(row.status, "pending");
        // True in all five cases, also when the send failed or threw. The return value does not
        // tell whether anything was sent; the row's status does.
        EXPECT_TRUE(deliver_job(w, row));

        EXPECT_EQ(whatsapp->sent.size(), c.sends);
        const auto rows = jobs();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, c.status);
        EXPECT_EQ(rows[0].whatsapp_sent, c.whatsapp_sent);
        EXPECT_EQ(rows[0].jpg_sent_whatsapp, c.jpg_flag);
        EXPECT_EQ(rows[0].pdf_sent_whatsapp, c.pdf_flag);
        // Stays 1 in each case although office_print is "off", so this column does not follow the
        // paper print.
        EXPECT_EQ(rows[0].printed, 1);
        EXPECT_EQ(rows[0].office_print, "off");
        EXPECT_EQ(rows[0].patient_id, "P-7");
        EXPECT_EQ(rows[0].dicom_path, converted().source_file);
        EXPECT_EQ(rows[0].message, c.message);
    }
}

// A restart resumes a pending row from its own record: the files already sent are not sent
// again; a row whose send had started, or that was resumed once already, is interrupted.
TEST_F(OnConverted, ARestartResumesOnlyWhatWasNotSentYet) {
    const ConversionWiring w = wiring();
    // `state` is the row's own delivery record. With runs 0 and nothing done, both files go out (2
    // sends); with runs 1 and whatsapp_jpg done, only the PDF does (1 send). A file named under
    // "sending" interrupts the row even at runs 1, and runs 2 interrupts it even though nothing
    // was being sent.
    const struct {
        const char* name;
        const char* state;
        const char* status_after_restart;
        std::size_t sends;
    } cases[] = {
        {"not taken up", R"({"runs":0,"done":[],"sending":""})", "pending", 2},
        {"left by a version without the record", "", "interrupted", 0},
        {"image sent", R"({"runs":1,"done":["whatsapp_jpg"],"sending":"","recipients":1})",
         "pending", 1},
        {"send started", R"({"runs":1,"done":[],"sending":"whatsapp_jpg"})", "interrupted", 0},
        {"resumed once", R"({"runs":2,"done":["whatsapp_jpg"],"sending":""})", "interrupted", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(paths().JOBS_DATABASE_PATH);
        whatsapp->sent.clear();
        const JobRecord row = pending_row(w, converted());
        // The sent columns are set to 1 in each case, even where "done" is empty. "not taken up"
        // still expects 2 sends, so the resume has to go by delivery_state and not by these
        // columns.
        ASSERT_TRUE(JobsDB().update_job(row.id, {{"delivery_state", std::string(c.state)},
                                                 {"jpg_sent_whatsapp", std::int64_t{1}},
                                                 {"whatsapp_sent", std::int64_t{1}}}));
        // Takes no wiring and works on the database alone: it decides which rows stay pending.
        // `row` is now out of date, so the row is read again before it is delivered.
        resume_pending_jobs();
        JobRecord after = JobsDB().get_job(row.id).value();
        EXPECT_EQ(after.status, c.status_after_restart);
        // Only a row still pending is delivered here. An interrupted one must keep its message and
        // add no sends.
        if (after.status == "pending") {
            EXPECT_TRUE(deliver_job(w, after));
            after = JobsDB().get_job(row.id).value();
            EXPECT_EQ(after.status, "sent");
        } else {
            EXPECT_EQ(after.message, JOB_INTERRUPTED_MESSAGE);
        }
        EXPECT_EQ(whatsapp->sent.size(), c.sends);
    }
}

// The gateway's start-up, not only the marking itself: a row whose send the previous run had
// started is marked before the watcher converts anything.
TEST_F(OnConverted, StartingTheServicesMarksThePreviousRunsUnconfirmedRows) {
    const JobRecord row = pending_row(wiring(), converted());
    // The record of a run that ended in the middle of a send: whatsapp_jpg was started but is not
    // in "done", so nobody can tell whether it arrived.
    ASSERT_TRUE(JobsDB().update_job(
        row.id, {{"delivery_state", std::string(R"({"runs":1,"done":[],"sending":"whatsapp_jpg"})")}}));
    GatewayOptions options;
    options.skip_whatsapp = true;
    ConfigManager config(settings_path);
    ManualResetEvent stop;
    // Declared after config and stop, so it is destroyed before them.
    Services services;
    start_services(ServiceInputs{options, config, live, stop, 0}, services);
    // Read before the stop, so the mark can only come from start-up and not from stop_services().
    const JobRecord after = JobsDB().get_job(row.id).value();
    stop.set();
    stop_services(services);
    EXPECT_EQ(after.status, "interrupted");
    EXPECT_EQ(after.message, JOB_INTERRUPTED_MESSAGE);
}

// The print setting is that of the settings file at each film.
TEST_F(OnConverted, TheOfficePrintIsDueWhenPrintingIsOnAtTheFilm) {
    // The live map starts out with printing off while the file's first value is on. A "pending"
    // print in the first pass therefore proves that the file is what counts.
    live->merge(Json{{"print_enabled", false}, {"runtime_only", 1}});
    const ConversionWiring w = wiring();
    for (const bool on : {true, false}) {
        write_settings({{"print_enabled", on}, {"selected_printer", "Ward B Laser"}});
        // Recording the row is also what brings the file's values into the live map, so the live
        // check has to come after it. The wiring is older than both settings and is not rebuilt.
        EXPECT_EQ(pending_row(w, converted()).office_print, on ? "pending" : "off");
        EXPECT_EQ(live->get("print_enabled"), on);
    }
    EXPECT_EQ(live->get("runtime_only"), 1);  // keys the file lacks stay in the live map
}

#ifndef _WIN32
// Polls every 20 ms. The condition is tested before the deadline, so one that already holds
// succeeds even with a zero timeout. `ready` runs many times and should only read.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Stand-in `lp` programs on PATH for the office print worker (shell scripts: Linux only; the
// Windows print path hands the file to the spooler and has no print command to hang).
class OfficePrint : public OnConverted {
  protected:
    void SetUp() override {
        // The override replaces the base version, so the database, contact and settings set-up has
        // to be called by name.
        OnConverted::SetUp();
        // Copied into a string at once, because changing the environment may invalidate the
        // pointer getenv returned.
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        fs::create_directories(dir / "bin");
        // The test's folder goes first so that its `lp` is found before an installed one. The old
        // PATH stays behind it, since the scripts still need programs such as sleep.
        platform::set_env("PATH", (dir / "bin").string() + ":" + saved_path);
    }
    // PATH belongs to the whole process; later tests would otherwise look for programs in a
    // deleted folder first.
    void TearDown() override { platform::set_env("PATH", saved_path); }

    // The script adds its line to lp_runs before the body runs, so a try that hangs or fails is
    // counted as well.
    void stand_in_lp(const std::string& body) {
        write_file(dir / "bin" / "lp",
                   "#!/bin/sh\necho run >> '" + (dir / "lp_runs").string() + "'\n" + body + "\n");
        // A newly written file is not executable, and `lp` could not be started without this.
        fs::permissions(dir / "bin" / "lp", fs::perms::owner_all);
    }
    // A missing lp_runs file reads as 0 runs, so deleting the file resets the count.
    int lp_runs() const {
        std::ifstream in(dir / "lp_runs");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    QueueTimings fast() const {
        QueueTimings t;
        t.poll = std::chrono::milliseconds(100);
        // This limit is the "1 s" in the expected reason text. Three hung tries spend about 3 s in
        // timeouts, which keeps the tests short although the script would sleep for 600 s.
        t.print_timeout = std::chrono::milliseconds(1000);
        t.print_retry = std::chrono::milliseconds(50);
        return t;
    }

    std::string saved_path;
};

// Three tries, then the printer's message; a print that works says so.
TEST_F(OfficePrint, AFailedPrintIsTriedThreeTimesThenLeftFailedWithItsReason) {
    write_settings({{"print_enabled", true}});
    // The expected reason for a refusal is built from the exit status and what `lp` wrote to
    // stderr. `exec` makes sleep take the place of the shell, so ending that one process leaves no
    // sleep running behind it.
    const struct {
        const char* name;
        const char* lp;
        const char* outcome;
        const char* reason;
        int runs;
    } cases[] = {
        {"prints", "exit 0", "printed", "", 1},
        {"refused", "echo 'lp: The printer or class does not exist.' >&2; exit 1", "failed",
         "lp exited with status 1: lp: The printer or class does not exist.", 3},
        {"hangs", "exec sleep 600", "failed", "lp did not answer within 1 s", 3},
    };
    const ConversionWiring w = wiring();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "lp_runs");
        stand_in_lp(c.lp);
        const JobRecord row = pending_row(w, converted());
        ASSERT_EQ(row.office_print, "pending");
        // True for the failed prints too; as with deliver_job(), the outcome is on the row and not
        // in the return value.
        EXPECT_TRUE(print_office_job(w, row, fast()));
        const JobRecord after = JobsDB().get_job(row.id).value();
        EXPECT_EQ(after.office_print, c.outcome);
        EXPECT_EQ(after.office_print_reason, c.reason);
        EXPECT_EQ(after.printed, 1);  // the film reached the gateway, whatever the paper did
        EXPECT_EQ(lp_runs(), c.runs);
    }
}

// With `lp` hung, the delivery worker goes on with later films; the prints end failed.
TEST_F(OfficePrint, AHungPrinterHoldsUpNoDelivery) {
    stand_in_lp("exec sleep 600");
    write_settings({{"print_enabled", true}});
    auto w = std::make_shared<ConversionWiring>(wiring());
    JobQueue queue(w, fast());
    queue.start();
    const std::int64_t first = record_pending_job(*w, converted());
    queue.wake();
    // Waits until the first print has really started, so that the second film is recorded while
    // `lp` hangs.
    ASSERT_TRUE(eventually([&] { return lp_runs() >= 1; }, std::chrono::seconds(20)));
    const std::int64_t second = record_pending_job(*w, converted());
    queue.wake();
    ASSERT_TRUE(eventually([&] { return JobsDB().get_job(second).value().status == "sent"; },
                           std::chrono::seconds(20)));
    // A third run needs two earlier timeouts of 1 s each. Fewer than 3 runs at this point means
    // the second film was sent before the first print had used up its tries.
    EXPECT_LT(lp_runs(), 3) << "the delivery waited for the first print's tries";
    // The later film's print is awaited first, so the earlier film's print should be over as well
    // when its row is read below.
    ASSERT_TRUE(
        eventually([&] { return JobsDB().get_job(second).value().office_print == "failed"; },
                   std::chrono::seconds(30)));
    const JobRecord row = JobsDB().get_job(first).value();
    EXPECT_EQ(row.status, "sent");
    EXPECT_EQ(row.office_print, "failed");
    EXPECT_EQ(row.office_print_reason, "lp did not answer within 1 s");
    queue.stop();
}
#endif  // _WIN32

TEST(SummaryLines, MessagingLineFollowsTheFourFlags) {
    const std::string off_line =
        "Messaging flags are OFF. Enable in data/settings.json (or the control panel's Settings "
        "page) and add contacts in the Phone book (zovik-dicom-gateway --ui --page contacts).";
    // Missing flags count as off, and one flag that is on is enough for the "enabled" line. Values
    // are printed as they stand in the settings, not turned into booleans: 0 shows as "0" and an
    // empty string as nothing after the slash.
    const struct {
        Json flags;
        std::string line;
    } cases[] = {
        {kMessagingOff, off_line},
        {Json::object(), off_line},
        {{{"whatsapp_image_enabled", false},
          {"whatsapp_pdf_enabled", false},
          {"telegram_image_enabled", false},
          {"telegram_pdf_enabled", true}},
         "Messaging enabled (WA img/pdf=False/False, TG img/pdf=False/True)"},
        {{{"whatsapp_image_enabled", true},
          {"whatsapp_pdf_enabled", 0},
          {"telegram_image_enabled", ""},
          {"telegram_pdf_enabled", false}},
         "Messaging enabled (WA img/pdf=True/0, TG img/pdf=/False)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.dump());
        Json settings = c.flags;
        settings["images_directory"] = "/srv/images/";
        settings["pdfs_directory"] = "/srv/pdfs/";
        const auto lines = summary_lines(settings);
        ASSERT_EQ(lines.size(), 2u);
        // The settings hold no JPG, PDF or print keys, so True, True and False here are the
        // defaults.
        EXPECT_EQ(lines[0],
                  "Converter watching OS temp (auto-deleted) -> /srv/images/ + /srv/pdfs/ "
                  "(JPG=True, PDF=True, print=False)");
        EXPECT_EQ(lines[1], c.line);
    }
}

TEST(WhatsAppStartLines, OneOutcomeEach) {
    const std::string failed = "WhatsApp client failed to start: ";
    const std::string retry =
        "The gateway starts WhatsApp again after 1 s, 5 s, 30 s, then every 2 minutes; until then "
        "WhatsApp sends fail with this reason.";
    // Begins with a space because it is appended to another sentence on the same line.
    const std::string hint =
        " Check the logs and the browser installation (Chromium, Chrome or Edge, or set "
        "whatsapp_browser_path).";
    // This reason already says what to install, so its case expects the retry line without the
    // hint; another reason gets both.
    const std::string no_browser =
        "No browser for WhatsApp Web was found: install Chromium, Chrome or Edge, or set "
        "whatsapp_browser_path";
    // The error decides between the two kinds of failed start. With a reason, the lines give it
    // and announce the retries; without one, the start is merely late, and no retry is announced
    // because it goes on in the background.
    const struct {
        bool started;
        bool logged_in;
        std::optional<std::string> error;
        std::vector<std::string> lines;
    } cases[] = {
        {true, true, std::nullopt, {"WhatsApp session restored (already linked)."}},
        {true,
         false,
         std::nullopt,
         {"WhatsApp QR: scan with your phone. File: /data/whatsapp_qr.png",
          "If the QR image is not ready yet, wait a few seconds and open that path again."}},
        {false, false, no_browser, {failed + no_browser, retry}},
        {false,
         false,
         std::string("WhatsApp process exited unexpectedly"),
         {failed + "WhatsApp process exited unexpectedly", retry + hint}},
        {false,
         false,
         std::nullopt,
         {"WhatsApp client did not start in time; it goes on starting in the background." + hint}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("(none)"));
        EXPECT_EQ(whatsapp_start_lines(c.started, c.logged_in, c.error, "/data/whatsapp_qr.png"),
                  c.lines);
    }
}

// The tray's WhatsApp line: the gateway sender's state in the language of the settings file,
// which the panel may change while the gateway runs.
TEST(WhatsAppStatusLine, TheSendersStateInTheLanguageOfTheSettingsFile) {
    test::TempDir dir;
    const fs::path settings = dir / "settings.json";
    // A missing file, broken JSON and a language that is not a string all give English and no
    // error. A state the line does not know reads "not started", the same as having no sender.
    const struct {
        const char* file;   // nullptr: no settings file
        const char* state;  // nullptr: no sender (WhatsApp skipped)
        const char* line;
    } cases[] = {
        {nullptr, nullptr, "WhatsApp: not started"},
        {"{\"language\": \"en\"}", "linked", "WhatsApp: linked"},
        {"{\"language\": \"ar\"}", "linked", "واتساب: مرتبط"},
        {"{\"language\": \"ar\"}", "crashed", "واتساب: توقف (جارٍ إعادة التشغيل)"},
        {"{\"language\": \"en\"}", "waiting_for_qr", "WhatsApp: waiting for QR scan"},
        {"{\"language\": 7}", "starting", "WhatsApp: starting…"},
        {"not json", "other_window", "WhatsApp: in use in another window"},
        {"{\"language\": \"en\"}", "something new", "WhatsApp: not started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "(no file)") + " / " +
                     (c.state ? c.state : "(no sender)"));
        std::error_code ec;
        // Clears the previous case's file, so that a case without a file really runs without one.
        fs::remove(settings, ec);
        if (c.file) write_file(settings, c.file);
        // Starts without a sender; unless the case names a state, `whatsapp` stays unset and the
        // function has to cope with that.
        Services services;
        if (c.state) {
            auto wa = std::make_shared<ScriptedWhatsApp>();
            wa->now = c.state;
            services.whatsapp = wa;
        }
        EXPECT_EQ(whatsapp_status_line(services, settings), c.line);
    }
}

}  // namespace
}  // namespace zovik::gateway
