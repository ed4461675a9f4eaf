// The panel's view models without pixels: which page opens first, the Home page's texts and
// figures in both languages, the language and theme switch, the navigate request and the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QVariantMap>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "ports.h"
#include "records/contacts_db.h"
#include "runtime/event.h"
#include "senders/wa_ipc.h"
#include "senders/whatsapp_engine.h"
#include "senders/whatsapp_sender.h"
#include "shell/ui_singleton.h"
#include "build_dirs.h"
#include "test_support.h"
#include "ui/app/panel_shell.h"
#include "ui/views/dashboard.h"
#include "ui/views/pages.h"

namespace zovik::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Default data locations (output folders, logs) land in a private HOME.
[[maybe_unused]] auto* const home_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateHomeEnvironment("zovik_ui_views_home"));

// Stands in for the real window. Background work runs to its end on the calling thread, so a page
// model that hands its probes over here has their results by the time the call returns, and the
// tests can read its texts at once without an event loop.
class NoWindow : public PanelWindow {
  public:
    void show_snack(const QString& text, const QString&) override { snacks << text; }
    // The order carries the meaning: done() reads what work() produced, so it may start only after
    // work() has returned.
    void run_in_background(std::function<void()> work, std::function<void()> done) override {
        work();
        done();
    }
    QStringList snacks;
};

// Each test gets its own temporary folder with a settings file, databases and session folder below
// it. Tests prepare those files first and build AppState afterwards, so the state starts from what
// they wrote.
class ViewsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A value inherited from the shell that runs the tests would otherwise decide the first
        // page.
        platform::unset_env("ZOVIK_UI_PAGE");
        // The default settings point at a port held in closed mode, so a gateway that happens to
        // run on the same machine is not mistaken for the one under test.
        settings("{\"scp_port\": " + std::to_string(closed_.port()) + "}");
    }
    // Replaces the whole file. Keys from an earlier call, including the scp_port that SetUp wrote,
    // are gone unless the new text repeats them.
    void settings(const std::string& json) {
        std::ofstream(dir_.path() / "settings.json", std::ios::binary) << json;
    }
    // Builds a fresh value on each call but with the same paths, so a test can open the databases
    // through options() next to an AppState and both see the same files. Callers that need more,
    // such as the request folder or a netsh program, change their own copy.
    AppStateOptions options() {
        AppStateOptions o;
        o.settings_path = dir_.path() / "settings.json";
        o.contacts_path = dir_.path() / "contacts.db";
        o.jobs_path = dir_.path() / "jobs.db";
        o.whatsapp_session_dir = dir_.path() / "session";
        o.db_busy_timeout = 200ms;
        return o;
    }
    // Cards are variant maps. A missing "value" key would come back as an empty string and fail
    // the comparison rather than crash, but the index must be in range.
    static QString card_value(const DashboardModel& m, int i) {
        return m.cards().at(i).toMap().value("value").toString();
    }

    test::TempDir dir_{"zovik_ui_views"};
    test::HeldPort closed_{test::HeldPort::Mode::closed};
    NoWindow window_;
};

// The variable is matched without regard to case or surrounding blanks: " Settings " gives 1 and
// "LOGS" gives 3. Unset, empty and unknown values all fall back to the Home page, 0.
TEST_F(ViewsTest, TheFirstPageFollowsTheEnvironment) {
    const struct {
        const char* value;  // nullptr: unset
        int index;
    } cases[] = {{nullptr, 0}, {"", 0},        {" Settings ", 1}, {"contacts", 2},
                 {"LOGS", 3},  {"reports", 4}, {"support", 5},    {"nowhere", 0}};
    for (const auto& c : cases) {
        if (c.value) {
            platform::set_env("ZOVIK_UI_PAGE", c.value);
        } else {
            platform::unset_env("ZOVIK_UI_PAGE");
        }
        // The label avoids streaming the null pointer of the unset case.
        EXPECT_EQ(_initial_page_index(), c.index) << (c.value ? c.value : "(unset)");
    }
    // The last case leaves "nowhere" in the process environment, which later tests share.
    platform::unset_env("ZOVIK_UI_PAGE");
    EXPECT_EQ(page_list().size(), 6u);
    EXPECT_EQ(_PAGE_INDEX().at("logs"), 3);
}

// Follows one Home model through a refresh, then builds a second one in Arabic. The job, the
// marker and the contact are written before the first model because it takes its snapshot while it
// is being built.
TEST_F(ViewsTest, HomeShowsTheProbeAndTodaysFiguresInEitherLanguage) {
    // Held by pointer so that the test can let go of the port halfway through, which is how the
    // gateway "stops" before the refresh.
    auto listening = std::make_unique<test::HeldPort>(test::HeldPort::Mode::listening);
    const int port = listening->port();
    settings("{\"scp_port\": " + std::to_string(port) + "}");
    AppState state(options());
    {
        // A separate connection, closed at the end of the block, writes the job the way another
        // process would.
        JobsDB writer(options().jobs_path, 1s);
        NewJob job;
        job.jpg_path = "a.jpg";
        job.pdf_path = "a.pdf";
        // Two sends in one job tell a sum of sends from a count of jobs: the WhatsApp card must
        // show 2 while the films card shows 1.
        job.whatsapp_sent = 2;
        ASSERT_GT(writer.add_job(job), 0);
    }
    std::filesystem::create_directories(options().whatsapp_session_dir);
    // No gateway answers requests in this test, so the linked text has to come from this marker
    // file.
    std::ofstream(options().whatsapp_session_dir / WHATSAPP_LINKED_MARKER) << "{}";
    // Without a contact that can receive films the page would list a problem, and the check for an
    // empty problem list below would fail.
    ContactsDB(options().contacts_path).add_contact("Dr T", "555000111", "telegram");

    DashboardModel home(PageContext{window_, state, "nav.dashboard"});
    EXPECT_EQ(home.scp_text().toStdString(),
              "DICOM Gateway: listening on port " + std::to_string(port));
    EXPECT_TRUE(home.scp_good());
    EXPECT_EQ(home.wa_text(), "WhatsApp: linked");
    EXPECT_TRUE(home.wa_good());
    ASSERT_EQ(home.cards().size(), 5);
    const char* titles[] = {"Films received", "JPG files", "PDF files", "WhatsApp", "Telegram"};
    const char* values[] = {"1", "1", "1", "2", "0"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(home.cards().at(i).toMap().value("title").toString(), titles[i]);
        EXPECT_EQ(card_value(home, i), values[i]) << titles[i];
    }
    EXPECT_EQ(home.version_line(), "v1.0.0 · Service status and today's activity.");
    EXPECT_TRUE(home.problems().isEmpty());

    // Refresh takes a new snapshot: the gateway stopped, the session gone, more jobs.
    listening.reset();
    fs::remove_all(options().whatsapp_session_dir);
    // An empty job has no JPG or PDF path, yet it still counts as a received film, so the first
    // card goes from 1 to 2.
    ASSERT_GT(JobsDB(options().jobs_path, 1s).add_job(NewJob{}), 0);
    home.refresh();
    EXPECT_EQ(home.scp_text(), "DICOM Gateway: not running");
    EXPECT_FALSE(home.scp_good());
    EXPECT_EQ(home.wa_text(), "WhatsApp: not linked");
    EXPECT_EQ(card_value(home, 0), "2");

    // The language change is checked on a new model, since the first one was built for English.
    state.set_setting("language", "ar");
    DashboardModel arabic(PageContext{window_, state, "nav.dashboard"});
    EXPECT_EQ(arabic.scp_text(), QString::fromUtf8("بوابة DICOM: متوقفة"));
    // The figures here are files on disk, not jobs. The paths "a.jpg" and "a.pdf" in the job
    // record never became files, so both stay at 0 although the cards count them.
    EXPECT_EQ(arabic.files_text(), QString::fromUtf8("الملفات المحفوظة — صور: 0 · PDF: 0"));
    EXPECT_EQ(arabic.cards().at(0).toMap().value("title").toString(),
              QString::fromUtf8("الأفلام المستلمة"));
}

// A WhatsApp channel whose state the test sets, as the gateway's sender would report it.
class StatedWhatsApp : public WhatsAppSender {
  public:
    bool is_ready() const override { return true; }
    bool is_logged_in() const override {
        // The getters are called from the gateway worker while the test thread calls set(), so
        // each access to the two fields takes the mutex.
        std::lock_guard lock(mutex_);
        return linked_;
    }
    std::string state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Text and flag are set independently of each other, which lets a test state combinations such
    // as "crashed" with linked still true.
    void set(const std::string& state, bool linked) {
        std::lock_guard lock(mutex_);
        state_ = state;
        linked_ = linked;
    }

  private:
    mutable std::mutex mutex_;
    std::string state_ = "starting";
    bool linked_ = false;
};

// Home's WhatsApp chip says what the running gateway's session is doing, as the gateway answers
// through its request files, in the page's language; only a linked session is good. A stale
// linked marker in the session folder does not outvote the gateway.
TEST_F(ViewsTest, HomesWhatsAppChipFollowsTheGatewaysSessionState) {
    // The same ipc options go to AppState and to the worker below. Both sides must name one
    // folder, or the page's question would never meet the worker's answer; the short pauses keep
    // each round trip quick.
    AppStateOptions o = options();
    o.ipc.dir = dir_.path() / "ipc";
    o.ipc.pass_pause = 20ms;
    o.ipc.answer_poll = 20ms;
    AppState state(o);
    std::filesystem::create_directories(o.whatsapp_session_dir);
    std::ofstream(o.whatsapp_session_dir / WHATSAPP_LINKED_MARKER) << "{}";
    auto wa = std::make_shared<StatedWhatsApp>();
    std::shared_ptr<WhatsAppSender> served = wa;
    std::mutex served_mutex;
    ManualResetEvent stop;
    // The worker keeps references to served, served_mutex and stop. They are declared before it,
    // so they outlive it, and the provider returns a copy of the pointer under the lock so that
    // the test can swap it while the worker runs.
    auto gateway = start_worker(
        [&] {
            std::lock_guard lock(served_mutex);
            return served;
        },
        stop, o.ipc);
    // "crashed" and "other_window" carry linked = true on purpose: the chip must follow the
    // state's name and not be good merely because the session was once linked.
    const struct {
        const char* state;
        bool linked;
        const char* en;
        const char* ar;
    } cases[] = {
        {"starting", false, "WhatsApp: starting…", "واتساب: جارٍ التشغيل…"},
        {"waiting_for_qr", false, "WhatsApp: waiting for QR scan", "واتساب: بانتظار مسح رمز QR"},
        {"linked", true, "WhatsApp: linked", "واتساب: مرتبط"},
        {"crashed", true, "WhatsApp: crashed (restarting)", "واتساب: توقف (جارٍ إعادة التشغيل)"},
        {"logged_out", false, "WhatsApp: logged out (scan the QR code again)",
         "واتساب: تم تسجيل الخروج (امسح رمز QR مجددًا)"},
        {"other_window", true, "WhatsApp: in use in another window",
         "واتساب: مستخدم في نافذة أخرى"},
        {"not_started", false, "WhatsApp: not started", "واتساب: لم يبدأ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Set before the model is built, because the model asks the gateway during construction.
        wa->set(c.state, c.linked);
        state.set_setting("language", "en");
        DashboardModel home(PageContext{window_, state, "nav.dashboard"});
        EXPECT_EQ(home.wa_text().toStdString(), c.en);
        EXPECT_EQ(home.wa_good(), std::string(c.state) == "linked");
        // Busy marks the states that are expected to pass by themselves, starting and crashed.
        // Waiting for a scan is not busy, since it needs the operator.
        EXPECT_EQ(home.wa_busy(),
                  std::string(c.state) == "starting" || std::string(c.state) == "crashed");
        state.set_setting("language", "ar");
        DashboardModel arabic(PageContext{window_, state, "nav.dashboard"});
        EXPECT_EQ(arabic.wa_text().toStdString(), c.ar);
    }
    // A gateway run without WhatsApp (skipped) has none to ask.
    {
        std::lock_guard lock(served_mutex);
        served = nullptr;
    }
    // The last turn of the loop left the language at Arabic.
    state.set_setting("language", "en");
    DashboardModel home(PageContext{window_, state, "nav.dashboard"});
    EXPECT_EQ(home.wa_text(), "WhatsApp: not started");
    EXPECT_FALSE(home.wa_good());
    // Stopping is explicit and bounded to five seconds, so a worker that does not end shows up as
    // a failed check before the objects it refers to go out of scope.
    stop.set();
    EXPECT_TRUE(gateway->stop_and_wait(5s));
}

// Three separate troubles are set up at once: a port that is not a number, a jobs file that is not
// a database, and an empty phone book. They must appear in that order, and the unreadable database
// must leave the cards at 0 instead of stopping the page.
TEST_F(ViewsTest, HomeNamesTheProblemsInThePagesLanguage) {
    settings("{\"language\": \"ar\", \"scp_port\": \"port\"}");
    std::ofstream(options().jobs_path) << "not a database";
    AppState state(options());
    DashboardModel home(PageContext{window_, state, "nav.dashboard"});
    // An assertion rather than an expectation, because the indexed reads below need three entries.
    ASSERT_EQ(home.problems().size(), 3) << home.problems().join("\n").toStdString();
    EXPECT_TRUE(home.problems()[0].startsWith(QString::fromUtf8("إعداد منفذ DICOM \"port\"")))
        << home.problems()[0].toStdString();
    EXPECT_TRUE(
        home.problems()[1].startsWith(QString::fromUtf8("تعذرت قراءة قاعدة بيانات العمليات")));
    EXPECT_TRUE(home.problems()[2].startsWith(QString::fromUtf8("لن يستلم أي جهة اتصال")));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(card_value(home, i), "0");
}

// One line while no contact would receive a film (none, or only on channels that are off), and
// one while the copy of a corrupt jobs database the gateway moved aside is still there.
TEST_F(ViewsTest, HomeSaysWhenNoContactWouldReceiveFilmsAndWhenTheJobsDatabaseWasMovedAside) {
    const QString no_contacts =
        "No contact would receive films: add a contact in the Phone book "
        "and turn its channel on in Settings.";
    {
        // Each AppState lives in its own block, so it is gone before the settings or files are
        // changed for the next step.
        AppState state(options());
        EXPECT_EQ(DashboardModel(PageContext{window_, state, "nav.dashboard"}).problems(),
                  QStringList{no_contacts});
    }
    ContactsDB(options().contacts_path).add_contact("Dr T", "555000111", "telegram");
    // The only contact is on Telegram, so turning off both Telegram kinds leaves nobody to receive
    // a film, and the line is the same as with no contact at all.
    settings("{\"telegram_image_enabled\": false, \"telegram_pdf_enabled\": false}");
    {
        AppState state(options());
        EXPECT_EQ(DashboardModel(PageContext{window_, state, "nav.dashboard"}).problems(),
                  QStringList{no_contacts});
    }
    // Back to the defaults, under which Telegram is on, so the contact counts again and the
    // database notice stands alone in the list.
    settings("{}");
    const fs::path copy = dir_.path() / "jobs.db.corrupt-20270102-101500";
    std::ofstream(copy) << "damaged";
    std::ofstream(dir_.path() / "jobs_db_notice.json")
        << nlohmann::json{{"moved_to", copy.string()}}.dump();
    {
        AppState state(options());
        EXPECT_EQ(
            DashboardModel(PageContext{window_, state, "nav.dashboard"}).problems(),
            QStringList{QString::fromStdString("The jobs database was damaged; it was moved to " +
                                               copy.string() + " and a new one was made.")});
    }
    // The notice file stays in place. Removing the copy it names is enough to end the message.
    fs::remove(copy);  // the operator dealt with it
    AppState state(options());
    EXPECT_TRUE(DashboardModel(PageContext{window_, state, "nav.dashboard"}).problems().isEmpty());
}

// Where there is a Windows firewall (here: a netsh stand-in), Home says when it has no inbound
// rule for the port, with the command that adds one; an answer it cannot get says nothing, and
// without a firewall (Linux) the page is as it always was.
TEST_F(ViewsTest, HomeShowsTheCommandWhenTheFirewallHasNoRuleForThePort) {
    // The probe, the expected command and the matching rule all use this one port, so the "exists"
    // case with 104 is a rule for a different port.
    const std::string port = std::to_string(closed_.port());
    const QString command = QString::fromStdString(
        "netsh advfirewall firewall add rule name=\"ZOVIK DICOM Gateway\" dir=in action=allow "
        "protocol=TCP localport=" + port + " profile=any enable=yes");
    const std::string missing_en = "The Windows firewall has no inbound rule for TCP " + port +
                                   ": other computers may not reach the gateway. To add it, run "
                                   "in a Command Prompt opened as administrator:";
    const std::string missing_ar = "لا توجد في جدار حماية Windows قاعدة واردة لمنفذ TCP " + port;
    const std::string fake_netsh = ::zovik::test::in_binary_dir("tests/platform/fake_netsh");
    const struct {
        const char* netsh;  // nullptr: the system's choice (none on Linux)
        const char* mode;   // FAKE_NETSH_MODE
        const char* rule_port;
        const char* language;
        std::string text_start;  // empty: nothing shown
    } cases[] = {
        {nullptr, "absent", "", "en", ""},
        {fake_netsh.c_str(), "absent", "", "en", missing_en},
        {fake_netsh.c_str(), "absent", "", "ar", missing_ar},
        {fake_netsh.c_str(), "exists", "104", "en", missing_en},  // a rule, for another port
        {fake_netsh.c_str(), "exists", port.c_str(), "en", ""},
        {"/nonexistent/netsh", "absent", "", "en", ""},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.netsh ? c.netsh : "(none)") + " " + c.mode + " " +
                                  c.rule_port + " " + c.language;
        platform::set_env("FAKE_NETSH_MODE", c.mode);
        platform::set_env("FAKE_NETSH_PORT", c.rule_port);
        settings("{\"scp_port\": " + port + ", \"language\": \"" + c.language + "\"}");
        AppStateOptions o = options();
        // A null entry leaves the option untouched, so that case exercises the default choice of
        // program.
        if (c.netsh) o.netsh_program = c.netsh;
        AppState state(o);
        DashboardModel home(PageContext{window_, state, "nav.dashboard"});
        if (c.text_start.empty()) {
            EXPECT_TRUE(home.firewall_text().isEmpty()) << label;
            EXPECT_TRUE(home.firewall_command().isEmpty()) << label;
            continue;
        }
        EXPECT_TRUE(home.firewall_text().startsWith(QString::fromStdString(c.text_start)))
            << label << ": " << home.firewall_text().toStdString();
        EXPECT_EQ(home.firewall_command(), command) << label;
        if (std::string(c.language) == "ar") {
            // A look in between that does not ask netsh keeps what was seen.
            home.refresh();
            EXPECT_EQ(home.firewall_command(), command) << label;
        }
    }
    // The fake's variables are process-wide and would otherwise stay set for later tests.
    platform::unset_env("FAKE_NETSH_MODE");
    platform::unset_env("FAKE_NETSH_PORT");
}

TEST_F(ViewsTest, ReloadChromeSwitchesLanguageAndThemeAndRebuildsThePage) {
    AppState state(options());
    PanelShell shell(state, ShellOptions{dir_.path(), 350ms});
    EXPECT_EQ(shell.lang(), "en");
    EXPECT_FALSE(shell.rtl());
    EXPECT_FALSE(shell.dark());
    EXPECT_EQ(shell.subtitle(), "Control panel");
    EXPECT_EQ(shell.window_title(), "ZOVIK DICOM Gateway");
    // Leaves the first page, so that the check after the reload can tell keeping the current page
    // from falling back to Home.
    shell.select(1);
    ASSERT_EQ(shell.page_name(), "settings");
    // Kept for comparison only. The reload replaces the page, so this pointer must not be followed
    // afterwards.
    const QObject* before = shell.page();

    state.update_settings({{"language", "ar"}, {"theme_mode", "dark"}});
    // The shell installs this callback on the state. Saving settings is one step and applying them
    // to the chrome is another, so the test calls it itself after the update.
    ASSERT_TRUE(state.reload_chrome);
    state.reload_chrome();
    EXPECT_TRUE(shell.rtl());
    EXPECT_TRUE(shell.dark());
    EXPECT_EQ(shell.subtitle(), QString::fromUtf8("لوحة التحكم"));
    EXPECT_EQ(shell.destinations().at(1).toMap().value("label").toString(),
              QString::fromUtf8("الإعدادات"));
    EXPECT_EQ(shell.current_index(), 1);
    EXPECT_NE(shell.page(), before);
    EXPECT_EQ(static_cast<PageModel*>(shell.page())->lang(), "ar");
    EXPECT_EQ(shell.app_name(), "ZOVIK DICOM Gateway");  // never translated
    EXPECT_EQ(shell.company_name(), "ZOVIK");
    EXPECT_EQ(shell.version(), "v1.0.0");
    EXPECT_TRUE(shell.page_source().toString().endsWith("views/SettingsPage.qml"));
}

TEST_F(ViewsTest, ANavigateRequestSwitchesThePageOnTheWatchersTick) {
    AppState state(options());
    // A 20 ms tick instead of the 350 ms used elsewhere keeps the wait for the watcher short.
    PanelShell shell(state, ShellOptions{dir_.path(), 20ms});
    EXPECT_FALSE(shell.poll_navigate());
    shell.start_watching();
    // The watcher needs a running event loop, so waiting means processing events in slices of up
    // to 10 ms. The deadline turns a request that is never picked up into a failure after five
    // seconds instead of a hang.
    const auto wait_for_page = [&](const QString& name) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (shell.page_name() != name && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return shell.page_name() == name;
    };
    shell::_request_navigate(dir_.path(), "Reports", 1.0);
    ASSERT_TRUE(wait_for_page("reports"));
    EXPECT_EQ(shell.current_index(), 4);
    // The request file is consumed with the switch; left behind, it would send the operator back
    // to the page on a later tick.
    EXPECT_FALSE(fs::exists(dir_.path() / "ui_navigate.json"));
    // Sent while Reports is open, so that falling back to Home for an unknown name is a visible
    // change.
    shell::_request_navigate(dir_.path(), "nowhere", 2.0);
    EXPECT_TRUE(wait_for_page("dashboard"));
    EXPECT_EQ(shell.current_index(), 0);
}

TEST_F(ViewsTest, HidingOrClosingTheWindowGivesUpTheLock) {
    AppState state(options());
    PanelShell shell(state, ShellOptions{dir_.path(), 350ms});
    // Opens the lock file anew to test it. flock locks belong to the open file description, so a
    // second open in the same process conflicts with the held lock just as another process would.
    // A missing file counts as not taken, and closing the descriptor drops a lock the check itself
    // obtained.
    const auto taken_elsewhere = [&] {
        const int fd = ::open((dir_.path() / "ui.singleton").c_str(), O_RDWR | O_CLOEXEC);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        return locked;
    };
    for (const char* event : {"hide", "close"}) {
        ASSERT_TRUE(shell::_acquire_ui_lock(dir_.path()));
        // Focus is the counterexample: an event that must leave the lock held.
        shell.windowEvent("focus");
        EXPECT_TRUE(taken_elsewhere()) << event;
        shell.windowEvent(event);
        EXPECT_FALSE(taken_elsewhere()) << event;
    }
}

}  // namespace
}  // namespace zovik::ui

// One application object for the whole program: the pages start their background work on its
// thread pool, which ends with it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Runs while the application object is alive, which the event processing in the navigate test
    // depends on.
    return RUN_ALL_TESTS();
}
