// The conversion callback with real settings files, a real contacts database and the real jobs
// database; only the WhatsApp channel is a double.
#include "gateway/services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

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

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A WhatsApp channel that delivers, fails or throws, and records what it was asked.
class ScriptedWhatsApp : public WhatsAppSender {
  public:
    enum class Outcome { delivered, failed, raises } outcome = Outcome::delivered;
    bool is_ready() const override { return true; }
    bool send_file(const std::string& address, const fs::path& file, const std::string&,
                   SendKind) override {
        sent.push_back(address + "|" + file.filename().string());
        if (outcome == Outcome::raises) throw std::runtime_error("worker pipe closed");
        return outcome == Outcome::delivered;
    }
    std::vector<std::string> sent;
};

const Json kMessagingOff{{"whatsapp_image_enabled", false},
                         {"whatsapp_pdf_enabled", false},
                         {"telegram_image_enabled", false},
                         {"telegram_pdf_enabled", false}};

class OnConverted : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove(paths().JOBS_DATABASE_PATH);
        write_file(dir / "out" / "film.jpg", "jpeg");
        write_file(dir / "out" / "film.pdf", "%PDF");
        const Contact c = contacts->add_contact("Dr W", "+201001234567", "whatsapp");
        contacts->set_default(c.id);
        write_settings(Json::object());
    }

    // The settings file as the control panel would leave it: messaging to WhatsApp only.
    void write_settings(const Json& overrides) {
        ConfigManager cm(settings_path);
        Json values{{"telegram_image_enabled", false}, {"telegram_pdf_enabled", false}};
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            values[it.key()] = it.value();
        ASSERT_TRUE(cm.update(values));
    }

    ConversionWiring wiring() {
        DispatcherOptions options;
        options.settings_path = settings_path;
        auto telegram = std::make_shared<TelegramSender>(live);
        auto dispatcher =
            std::make_shared<MessageDispatcher>(live, whatsapp, telegram, contacts, options);
        return ConversionWiring{settings_path, live, dispatcher};
    }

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

    test::TempDir dir;
    fs::path settings_path = dir / "settings.json";
    std::shared_ptr<LiveSettings> live = std::make_shared<LiveSettings>();
    std::shared_ptr<ScriptedWhatsApp> whatsapp = std::make_shared<ScriptedWhatsApp>();
    std::shared_ptr<ContactsDB> contacts = std::make_shared<ContactsDB>(dir / "contacts.db");
};

// What the dispatch delivered is what the job row says.
TEST_F(OnConverted, RecordsTheJobWithTheDispatchOutcome) {
    const struct {
        const char* name;
        Json settings;
        ScriptedWhatsApp::Outcome outcome;
        std::size_t sends;
        const char* status;
        int whatsapp_sent, jpg_flag, pdf_flag;
    } cases[] = {
        {"delivered", {}, ScriptedWhatsApp::Outcome::delivered, 2, "sent", 2, 1, 1},
        {"failed", {}, ScriptedWhatsApp::Outcome::failed, 2, "send_failed", 0, 0, 0},
        {"messaging off", kMessagingOff, ScriptedWhatsApp::Outcome::delivered, 0, "converted", 0, 0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(paths().JOBS_DATABASE_PATH);
        whatsapp->sent.clear();
        whatsapp->outcome = c.outcome;
        write_settings(c.settings);
        ConversionWiring w = wiring();
        on_converted(w, converted());

        EXPECT_EQ(whatsapp->sent.size(), c.sends);
        const auto rows = jobs();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, c.status);
        EXPECT_EQ(rows[0].whatsapp_sent, c.whatsapp_sent);
        EXPECT_EQ(rows[0].jpg_sent_whatsapp, c.jpg_flag);
        EXPECT_EQ(rows[0].pdf_sent_whatsapp, c.pdf_flag);
        EXPECT_EQ(rows[0].printed, 1);
        EXPECT_EQ(rows[0].patient_id, "P-7");
        EXPECT_EQ(rows[0].dicom_path, converted().source_file);
        EXPECT_EQ(rows[0].message, "Conversion completed");
    }
}

// A dispatcher that raises (as opposed to a send that fails) ends the callback: the failure
// reaches the watcher, and the file gets no job record.
TEST_F(OnConverted, ADispatcherFailureReachesTheCallerAndRecordsNothing) {
    whatsapp->outcome = ScriptedWhatsApp::Outcome::raises;
    try {
        ConversionWiring w = wiring();
        on_converted(w, converted());
        FAIL() << "expected the dispatcher's failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker pipe closed");
    }
    EXPECT_EQ(whatsapp->sent.size(), 1u);
    EXPECT_TRUE(jobs().empty());

    whatsapp->outcome = ScriptedWhatsApp::Outcome::delivered;  // the next file goes through
    ConversionWiring w = wiring();
    on_converted(w, converted());
    EXPECT_EQ(jobs().size(), 1u);
}

// The watcher's way: the row is written before the temp file goes and completed after the
// dispatch; a dispatch that raises leaves the row saying so, and a row still pending at the next
// start is marked interrupted.
TEST_F(OnConverted, ThePendingRowGetsTheOutcomeOfItsDispatch) {
    const ConversionWiring w = wiring();
    record_pending_job(w, converted());
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].status, "pending");
    on_converted(w, converted());
    auto rows = jobs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "sent");
    EXPECT_EQ(rows[0].whatsapp_sent, 2);
    EXPECT_EQ(rows[0].message, "Conversion completed");

    whatsapp->outcome = ScriptedWhatsApp::Outcome::raises;
    record_pending_job(w, converted());
    EXPECT_THROW(on_converted(w, converted()), std::runtime_error);
    rows = jobs();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, "send_failed");  // newest first
    EXPECT_EQ(rows[0].message, "Delivery failed: worker pipe closed");

    record_pending_job(w, converted());  // the gateway stops before this one is delivered
    mark_interrupted_jobs();
    rows = jobs();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].status, "interrupted");
    EXPECT_EQ(rows[0].message, JOB_INTERRUPTED_MESSAGE);
    EXPECT_EQ(rows[1].status, "send_failed");
    EXPECT_EQ(rows[2].status, "sent");
}

// The gateway's start-up, not only the marking itself: the row a previous run left pending is
// marked before the watcher converts anything.
TEST_F(OnConverted, StartingTheServicesMarksThePreviousRunsPendingRows) {
    record_pending_job(wiring(), converted());  // a run that stopped while delivering it
    ASSERT_EQ(jobs()[0].status, "pending");
    GatewayOptions options;
    options.skip_whatsapp = true;
    ConfigManager config(settings_path);
    ManualResetEvent stop;
    Services services;
    start_services(ServiceInputs{options, config, live, stop, 0}, services);
    const auto rows = jobs();
    stop.set();
    stop_services(services);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "interrupted");
    EXPECT_EQ(rows[0].message, JOB_INTERRUPTED_MESSAGE);
}

// The print settings are those of the settings file at each file, not those of start-up.
TEST_F(OnConverted, ReadsThePrintSettingsAfreshForEveryFile) {
    live->merge(Json{{"print_enabled", false}, {"selected_printer", ""}, {"runtime_only", 1}});
    ConversionWiring w = wiring();
    const struct {
        bool print_enabled;
        const char* printer;
    } files[] = {{true, "Ward B Laser"}, {false, "Ward B Laser"}, {true, ""}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.printer);
        write_settings({{"print_enabled", f.print_enabled}, {"selected_printer", f.printer}});
        on_converted(w, converted());
        EXPECT_EQ(live->get("print_enabled"), f.print_enabled);
        EXPECT_EQ(live->get("selected_printer"), f.printer);
    }
    EXPECT_EQ(live->get("runtime_only"), 1);  // keys the file lacks stay in the live map
    EXPECT_EQ(jobs().size(), 3u);
}

TEST(SummaryLines, MessagingLineFollowsTheFourFlags) {
    const std::string off_line =
        "Messaging flags are OFF. Enable in data/settings.json (or the control panel's Settings "
        "page) and add contacts in the Phone book (zovik-dicom-gateway --ui --page contacts).";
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
        EXPECT_EQ(lines[0],
                  "Converter watching OS temp (auto-deleted) -> /srv/images/ + /srv/pdfs/ "
                  "(JPG=True, PDF=True, print=False)");
        EXPECT_EQ(lines[1], c.line);
    }
}

TEST(WhatsAppStartLines, OneOutcomeEach) {
    const std::string failed =
        "WhatsApp client failed to start. Messaging via WhatsApp will be unavailable. ";
    const std::string no_browser =
        "No browser for WhatsApp Web was found: install Chromium, Chrome or Edge, or set "
        "whatsapp_browser_path";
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
        {false, false, no_browser, {failed + no_browser}},
        {false,
         false,
         std::string("WhatsApp process exited unexpectedly"),
         {failed + "Check the logs and the browser installation (Chromium, Chrome or Edge, or set "
                   "whatsapp_browser_path)."}},
        {false,
         false,
         std::nullopt,
         {failed + "Check the logs and the browser installation (Chromium, Chrome or Edge, or set "
                   "whatsapp_browser_path)."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("(none)"));
        EXPECT_EQ(whatsapp_start_lines(c.started, c.logged_in, c.error, "/data/whatsapp_qr.png"),
                  c.lines);
    }
}

}  // namespace
}  // namespace zovik::gateway
