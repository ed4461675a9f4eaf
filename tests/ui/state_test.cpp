// The panel's state against real files: the port probe against a real listening socket and a
// closed port, folder counts, today's figures from a real jobs database, and the problems a bad
// settings file or database gives.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ports.h"
#include "platform/process.h"
#include "records/contacts_db.h"
#include "runtime/event.h"
#include "senders/whatsapp_engine.h"
#include "test_support.h"
#include "ui/state/app_state.h"

namespace zovik::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Default data locations (output folders, logs) land in a private HOME.
[[maybe_unused]] auto* const home_environment =
    ::testing::AddGlobalTestEnvironment(new test::PrivateHomeEnvironment("zovik_ui_state_home"));

// Creates the parent folders first, so a test can name a nested path at once. The temporary stream
// is closed at the end of the statement, so the text is on disk before the next line runs.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class AppStateTest : public ::testing::Test {
  protected:
    // A site with a contact: Home has no "no contact would receive films" line to report.
    void SetUp() override {
        ContactsDB(dir_.path() / "contacts.db").add_contact("Dr T", "555000111", "telegram");
    }
    AppStateOptions options() {
        AppStateOptions o;
        o.settings_path = dir_.path() / "settings.json";
        o.contacts_path = dir_.path() / "contacts.db";
        o.jobs_path = dir_.path() / "jobs.db";
        o.whatsapp_session_dir = dir_.path() / "whatsapp_session";
        o.clock = &clock_;
        o.db_busy_timeout = 200ms;
        return o;
    }
    void settings(const std::string& json) { write(dir_.path() / "settings.json", json); }
    std::vector<std::string> problem_keys(AppState& state) {
        std::vector<std::string> keys;
        for (const auto& p : state.problems()) keys.push_back(p.key);
        return keys;
    }

    test::TempDir dir_{"zovik_ui_state"};
    // 2026-03-04 10:00 UTC
    test::SettableClock clock_{TimePoint(std::chrono::seconds(1772618400))};
};

TEST_F(AppStateTest, ThePortProbeSeesAnyListenerAndNothingElse) {
    test::HeldPort listening(test::HeldPort::Mode::listening);
    test::HeldPort closed(test::HeldPort::Mode::closed);
    ASSERT_TRUE(listening.port() && closed.port());
    EXPECT_TRUE(_port_open("127.0.0.1", listening.port()));
    EXPECT_FALSE(_port_open("127.0.0.1", closed.port()));
    EXPECT_FALSE(_port_open("127.0.0.1", 0));

    // The probe reads the port from the settings each time: a changed port is probed at once.
    settings("{\"scp_port\": " + std::to_string(listening.port()) + "}");
    AppState state(options());
    auto status = state.probe_services();
    EXPECT_TRUE(status.scp_port_open);
    EXPECT_EQ(status.scp_port, listening.port());
    // The same state object is kept: the second probe has to pick up the new port without a
    // rebuild or a reload.
    state.set_setting("scp_port", closed.port());
    status = state.probe_services();
    EXPECT_FALSE(status.scp_port_open);
    EXPECT_EQ(status.scp_port, closed.port());
}

TEST_F(AppStateTest, FolderCountsAndTheStoredSession) {
    const fs::path images = dir_.path() / "out" / "image";
    const fs::path pdfs = dir_.path() / "out" / "pdf";
    for (const char* name : {"a.jpg", "b.JPG", "c.jpeg", "d.png", "e.txt", "f.pdf"}) {
        write(images / name, "x");
    }
    write(images / "sub" / "g.jpg", "x");
    fs::create_directories(images / "folder.jpg");
    write(pdfs / "a.pdf", "x");
    write(pdfs / "b.PDF", "x");
    fs::create_directories(pdfs / "dir.pdf");
    settings("{\"images_directory\": \"" + images.string() + "\", \"pdfs_directory\": \"" +
             pdfs.string() + "\"}");
    AppState state(options());

    auto status = state.probe_services();
    EXPECT_EQ(status.images_count, 4);
    EXPECT_EQ(status.pdfs_count, 2);
    EXPECT_FALSE(status.whatsapp_session_exists);  // no folder
    EXPECT_EQ(status.whatsapp_state, "");          // no gateway, no sender of the panel's own
    fs::create_directories(options().whatsapp_session_dir);
    EXPECT_FALSE(state.probe_services().whatsapp_session_exists);  // empty folder
    // What a start that failed (or never got a scan) leaves: the worker's and the browser's lock
    // files and a browser profile. None of it is a login.
    const fs::path session = options().whatsapp_session_dir;
    for (const char* name : {"zovik_worker.lock", "lockfile", "SingletonCookie", "Local State",
                             "browser_stderr.log"})
        write(session / name, "x");
    fs::create_directories(session / "Default" / "Local Storage");
    EXPECT_FALSE(state.probe_services().whatsapp_session_exists);
    // The engine's marker of a page that showed the chat list is.
    write(session / WHATSAPP_LINKED_MARKER, "{}");
    EXPECT_TRUE(state.probe_services().whatsapp_session_exists);
    fs::remove(session / WHATSAPP_LINKED_MARKER);
    fs::create_directories(session / WHATSAPP_LINKED_MARKER);  // a folder of that name is not it
    EXPECT_FALSE(state.probe_services().whatsapp_session_exists);

    EXPECT_EQ(_count_files(dir_.path() / "missing", {".pdf"}), 0);
}

// Without a gateway, the panel's own running sender says what the session is doing; a sender of
// the panel's that does not run leaves the word to the session folder's marker.
TEST_F(AppStateTest, WithoutAGatewayThePanelsOwnSenderTellsTheState) {
    fs::create_directories(options().whatsapp_session_dir);
    write(options().whatsapp_session_dir / WHATSAPP_LINKED_MARKER, "{}");
    const struct {
        const char* own_state;
        bool own_logged_in;
        const char* state;
        bool linked;
    } cases[] = {
        {"waiting_for_qr", false, "waiting_for_qr", false},  // the marker is older than this
        {"linked", true, "linked", true},
        {"crashed", true, "crashed", true},
        {"not_started", false, "", true},  // stopped: the marker tells
        {"", false, "", true},             // none made
    };
    AppState state(options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own_state);
        ProbeTargets targets = state.probe_targets(0ms);
        targets.own_sender_state = [&] { return std::string(c.own_state); };
        targets.own_sender_logged_in = [&] { return c.own_logged_in; };
        const ServiceStatus status = probe(targets);
        EXPECT_EQ(status.whatsapp_state, c.state);
        EXPECT_EQ(status.whatsapp_session_exists, c.linked);
    }
}

TEST_F(AppStateTest, TodaysFiguresComeFromTheJobsDatabase) {
    AppState state(options());
    auto zero = state.today_stats();
    for (const char* k :
         {"print_count", "jpg_saves", "pdf_saves", "whatsapp_sends", "telegram_sends"})
        EXPECT_EQ(zero[k], 0) << k;

    // A second connection to the same file, opened after the state's own. It dates its jobs by the
    // test's clock, so moving the clock decides the day a job belongs to.
    JobsDB writer(options().jobs_path, 1s, &clock_);
    NewJob both;
    both.jpg_path = "a.jpg";
    both.pdf_path = "a.pdf";
    both.status = "sent";
    both.whatsapp_sent = 2;
    both.jpg_sent_telegram = 1;
    NewJob jpg_only;
    jpg_only.jpg_path = "b.jpg";
    jpg_only.status = "converted";
    ASSERT_GT(writer.add_job(both), 0);
    ASSERT_GT(writer.add_job(jpg_only), 0);
    // The third job is dated 2026-03-03 10:00 UTC, and the clock is put back before the figures
    // are read. If that job were counted, the print, JPG, PDF, WhatsApp and Telegram figures would
    // be 3, 3, 2, 4 and 2.
    clock_.set(clock_.now() - 24h);  // yesterday's job counts nowhere today
    ASSERT_GT(writer.add_job(both), 0);
    clock_.set(clock_.now() + 24h);

    auto stats = state.today_stats();
    // Both of today's jobs count here although neither sets its printed field, so this is a count
    // of jobs.
    EXPECT_EQ(stats["print_count"], 2);
    EXPECT_EQ(stats["jpg_saves"], 2);
    EXPECT_EQ(stats["pdf_saves"], 1);
    // The sum of the sends and not the number of jobs: one job with whatsapp_sent = 2 gives 2.
    EXPECT_EQ(stats["whatsapp_sends"], 2);
    EXPECT_EQ(stats["telegram_sends"], 1);
    EXPECT_TRUE(state.problems().empty());
}

TEST_F(AppStateTest, BadFilesBecomeProblemsNotFailures) {
    {
        // Settings that cannot be parsed do not stop the state from being built: it reports one
        // problem and runs on the defaults, English and port 5104.
        settings("{ this is not json");
        AppState state(options());
        EXPECT_EQ(problem_keys(state), std::vector<std::string>{"dash.problem_settings"});
        EXPECT_EQ(state.language(), "en");
        EXPECT_EQ(state.probe_services().scp_port, 5104);
    }
    {
        // 70000 is above 65535, the highest TCP port. The problem carries both the refused value
        // and the port used in its place, as text for the message.
        settings("{\"scp_port\": 70000}");
        AppState state(options());
        const auto problems = state.problems();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].key, "dash.problem_port");
        EXPECT_EQ(problems[0].args.at("value"), "70000");
        EXPECT_EQ(problems[0].args.at("port"), "5104");
        EXPECT_EQ(state.probe_services().scp_port, 5104);
    }
    // Valid settings again, so that the problems below come from the two databases alone.
    settings("{}");
    write(options().jobs_path, "this is not an SQLite database, just text");
    write(options().contacts_path, "neither is this one");
    AppState state(options());
    EXPECT_FALSE(state.jobs);
    EXPECT_FALSE(state.contacts);
    // Without a jobs database the figures are zero, and asking for them is still allowed.
    EXPECT_EQ(state.today_stats()["print_count"], 0);
    EXPECT_EQ(problem_keys(state),
              (std::vector<std::string>{"dash.problem_contacts", "dash.problem_jobs"}));
    // The bad file is left as it was.
    std::ifstream in(options().jobs_path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "this is not an SQLite database, just text");
}

// The films the gateway keeps trying because their output cannot be written are said on Home
// while its record of them exists.
TEST_F(AppStateTest, FilmsWaitingForTheirOutputAreAProblem) {
    settings("{}");
    const fs::path record = dir_.path() / "output_waiting.json";
    write(record, R"({"count": 3, "reason": "Cannot write x.jpg: No space left on device", "since": 1})");
    AppState state(options());
    const auto problems = state.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].key, "dash.problem_output_waiting");
    EXPECT_EQ(problems[0].args.at("count"), "3");
    EXPECT_EQ(problems[0].args.at("reason"), "Cannot write x.jpg: No space left on device");
    fs::remove(record);
    EXPECT_TRUE(state.problems().empty());
}

// The running gateway's listener status: Home probes the port it really listens on, and a move it
// could not make is a problem; a status left by a process that has ended stands for no gateway.
TEST_F(AppStateTest, TheGatewaysListenerStatusIsProbedAndAFailedMoveIsAProblem) {
    test::HeldPort listening(test::HeldPort::Mode::listening);
    test::HeldPort other(test::HeldPort::Mode::closed);
    ASSERT_TRUE(listening.port() && other.port());
    settings("{\"scp_port\": " + std::to_string(other.port()) + "}");
    const fs::path file = dir_.path() / LISTENER_STATUS_FILE;
    ListenerStatus status;
    status.pid = platform::current_process_id();
    status.port = listening.port();
    status.ae_title = "ZOVIK_SCP";
    status.wanted_port = other.port();
    status.wanted_ae_title = "CT_ROOM";
    status.reason = "cannot listen on 0.0.0.0:" + std::to_string(other.port()) +
                    ": Address already in use";
    ASSERT_TRUE(write_listener_status(file, status));

    AppState state(options());
    EXPECT_TRUE(state.gateway_running());
    const ServiceStatus probed = state.probe_services();
    EXPECT_EQ(probed.scp_port, listening.port());
    EXPECT_TRUE(probed.scp_port_open);
    const auto problems = state.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].key, "dash.problem_listener");
    const TextArgs expected{{"port", std::to_string(other.port())},
                            {"ae_title", "CT_ROOM"},
                            {"reason", status.reason},
                            {"old_port", std::to_string(listening.port())},
                            {"old_ae_title", "ZOVIK_SCP"}};
    EXPECT_EQ(problems[0].args, expected);

    // Moved after all: no problem, the gateway still runs.
    status.port = other.port();
    status.reason.clear();
    ASSERT_TRUE(write_listener_status(file, status));
    EXPECT_TRUE(state.problems().empty());
    EXPECT_TRUE(state.gateway_running());

    // A process id nothing runs under: no gateway, the setting's port is probed.
    status.pid = 2147483646;
    status.port = listening.port();
    status.reason = "left behind";
    ASSERT_TRUE(write_listener_status(file, status));
    EXPECT_FALSE(state.gateway_running());
    EXPECT_TRUE(state.problems().empty());
    EXPECT_EQ(state.probe_services().scp_port, other.port());
}

TEST_F(AppStateTest, ALockedJobsDatabaseIsReportedAndClearsWhenReleased) {
    // The state opens the database before the lock is taken, so the failure below comes from
    // reading and not from opening.
    AppState state(options());
    ASSERT_TRUE(state.jobs);
    {
        SQLite::Database holder(options().jobs_path.string(), SQLite::OPEN_READWRITE);
        // The lock is held by another connection until ROLLBACK. The state's read waits out its
        // 200 ms, then gives zeros and leaves a problem behind.
        holder.exec("BEGIN EXCLUSIVE");
        EXPECT_EQ(state.today_stats()["print_count"], 0);
        EXPECT_EQ(problem_keys(state), std::vector<std::string>{"dash.problem_jobs"});
        holder.exec("ROLLBACK");
    }
    // Called for its effect: a read that succeeds is what takes the problem off the list.
    state.today_stats();
    EXPECT_TRUE(state.problems().empty());
}

TEST_F(AppStateTest, SettingsCallsGoThroughTheValueRulesAndTheFile) {
    AppState state(options());
    EXPECT_EQ(state.language(), "en");
    EXPECT_EQ(state.theme_mode(), "light");
    EXPECT_TRUE(state.update_settings({{"language", "ar"}, {"theme_mode", "dark"}}));
    state.set_setting("scp_port", "abc");  // not a port: the value rule keeps the default
    // A second state loads the file afresh, which shows that the changes were written to disk and
    // not just kept in memory.
    AppState other(options());
    EXPECT_EQ(other.language(), "ar");
    EXPECT_EQ(other.theme_mode(), "dark");
    EXPECT_EQ(other.get_setting("scp_port"), 5104);
    EXPECT_EQ(other.get_setting("no_such_key", "fallback"), "fallback");
    // Changes the file behind the first state's back; it still holds "ar" from its own update.
    settings("{\"language\": \"en\"}");
    EXPECT_EQ(state.language(), "ar");  // no disk access until a reload
    EXPECT_EQ(state.reload_settings()["language"], "en");
    EXPECT_EQ(state.language(), "en");
}

// The WhatsApp link: a running gateway's answer stands (the panel starts nothing of its own);
// without a gateway the panel starts one sender and, once it is ready, does not start another.
TEST_F(AppStateTest, TheWhatsAppLinkAsksTheGatewayFirstAndStartsAtMostOneSender) {
    AppStateOptions o = options();
    // The gateway's worker and the panel's state both get this folder through o.ipc; it is where
    // they meet.
    o.ipc.dir = dir_.path() / "ipc";
    o.ipc.answer_poll = 20ms;
    o.ipc.pass_pause = 20ms;
    o.gateway_answer = 2s;
    o.whatsapp_start = 10s;
    o.whatsapp.timings.listen_poll = 20ms;
    const fs::path starts = dir_.path() / "starts.txt";
    write(dir_.path() / "worker",
          "#!/bin/sh\necho start >> '" + starts.string() +
              "'\nread init\n"
              "echo '{\"type\": \"ready\", \"logged_in\": false, \"error\": null}'\n"
              "exec cat >/dev/null\n");
    // The script is run as a program, so it needs the execute permission.
    fs::permissions(dir_.path() / "worker", fs::perms::owner_all);
    o.whatsapp.program = dir_.path() / "worker";
    // One line per start; a file that was never created reads as 0.
    const auto start_count = [&] {
        std::ifstream in(starts);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    {
        // A gateway that runs without a WhatsApp sender.
        ManualResetEvent stop;
        // The factory returns a null sender, so the gateway answers but has no WhatsApp to offer.
        // That answer is final: the panel passes it on and leaves its own sender null.
        auto gateway = start_worker([] { return std::shared_ptr<WhatsAppSender>(); }, stop, o.ipc);
        AppState state(o);
        EXPECT_EQ(state.start_whatsapp_for_qr(),
                  (std::pair<bool, std::string>{false, "WhatsApp is not running"}));
        EXPECT_FALSE(state.whatsapp);
        stop.set();
        gateway->stop_and_wait(5s);
    }
    EXPECT_EQ(start_count(), 0);

    o.gateway_answer = 200ms;  // nobody answers now
    AppState state(o);
    EXPECT_EQ(state.start_whatsapp_for_qr(), (std::pair<bool, std::string>{true, "running"}));
    ASSERT_TRUE(state.whatsapp);
    // Keeps the first sender to compare with: the second call must leave the same object in place,
    // not an equal new one.
    const auto first = state.whatsapp;
    EXPECT_EQ(state.start_whatsapp_for_qr(), (std::pair<bool, std::string>{true, "running"}));
    EXPECT_EQ(state.whatsapp, first);
    EXPECT_EQ(start_count(), 1);
    state.whatsapp->stop();

    // It exits without a ready line, so the start has to report the exit instead of waiting out
    // the 10 s allowed.
    o.whatsapp.program = "/bin/true";  // a worker that ends at once
    AppState failing(o);
    EXPECT_EQ(failing.start_whatsapp_for_qr(),
              (std::pair<bool, std::string>{false, "WhatsApp process exited unexpectedly"}));
    EXPECT_TRUE(failing.whatsapp);  // kept, started or not
}

}  // namespace
}  // namespace zovik::ui
