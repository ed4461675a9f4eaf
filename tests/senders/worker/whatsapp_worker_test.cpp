// The WhatsApp facade against its real worker child: the gateway binary started with the worker
// marker, driving real Chromium on a private Xvfb display against the local WhatsApp Web page.
#include "senders/whatsapp_worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "build_dirs.h"
#include "fake_whatsapp_web.h"
#include "platform/file_lock.h"
#include "private_display.h"
#include "runtime/constants.h"
#include "senders/whatsapp_sender.h"
#include "test_support.h"

namespace zovik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeWhatsAppWeb;
using testing::PreviewMode;

const ::testing::Environment* const private_home =
    ::testing::AddGlobalTestEnvironment(new test::PrivateHomeEnvironment("zovik_wa_worker"));

constexpr const char* kPhone = "201001234567";

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::vector<long> browser_processes(long worker_pid) {
    std::vector<long> out;
    for (long pid : test::descendants(worker_pid)) {
        if (test::process_name(pid).find("chrom") != std::string::npos) out.push_back(pid);
    }
    return out;
}

bool all_ended(const std::vector<long>& pids, std::chrono::milliseconds limit) {
    return test::wait_until(
        [&] {
            for (long pid : pids) {
                if (test::process_running(pid)) return false;
            }
            return true;
        },
        limit);
}

class WhatsAppWorkerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { display_ = new test::PrivateDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(display_->display().empty()) << "Xvfb did not start";
        fake.add_chat(kPhone);  // a chat list with an entry, as a linked phone has
        write_file(dir / "scan.jpg", std::string("\xFF\xD8\xFF\xE0 jpeg body", 15));
        write_file(dir / "report.pdf", "%PDF-1.4 body");
    }

    std::unique_ptr<WhatsAppSender> sender(Json timing_overrides = Json::object(),
                                           int restart_pause_percent = 0) {
        WhatsAppSenderOptions o;
        o.program = test::in_binary_dir("bin/zovik-dicom-gateway");
        o.env = {{"ZOVIK_WHATSAPP_WEB_URL", fake.base_url()}};
        o.engine_timings = {
            {"boot_pause", 100},          {"login_wait", 1500},         {"qr_poll", 300},
            {"open_chat_search", 3000},   {"open_chat_url", 15000},     {"message_box_wait", 15000},
            {"after_attach_click", 50},   {"after_document_click", 50}, {"file_input_wait", 5000},
            {"preview_interval", 100},    {"before_send_click", 50},    {"confirm_interval", 100},
            {"after_preview_closed", 50}, {"command_timeout", 5000}};
        o.engine_timings.update(timing_overrides);
        o.allow = [](std::string_view, int, double) { return true; };
        o.timings.listen_poll = 100ms;
        o.timings.stop_wait = 10s;
        o.timings.login_wait_before_send = 10s;
        o.timings.file_request = 60s;
        o.timings.text_request = 30s;
        o.timings.restart_pause_percent = restart_pause_percent;
        return std::make_unique<WhatsAppSender>(
            Json{{"whatsapp_session_dir", (dir / "profile").string()}}, o);
    }

    // A started facade whose phone is linked.
    std::unique_ptr<WhatsAppSender> linked_sender(Json timing_overrides = Json::object(),
                                                  int restart_pause_percent = 0) {
        auto wa = sender(std::move(timing_overrides), restart_pause_percent);
        fake.link_phone();
        EXPECT_TRUE(wa->start(60s)) << wa->start_error().value_or("");
        EXPECT_TRUE(wa->wait_until_logged_in(30s));
        return wa;
    }

    static test::PrivateDisplay* display_;
    test::TempDir dir{"wa_worker"};
    FakeWhatsAppWeb fake;
};

test::PrivateDisplay* WhatsAppWorkerTest::display_ = nullptr;

TEST_F(WhatsAppWorkerTest, StartsWritesTheQrLogsInSendsAndStopsWithItsBrowser) {
    auto wa = sender();
    EXPECT_TRUE(wa->start(60s)) << wa->start_error().value_or("");
    EXPECT_TRUE(wa->is_ready());
    EXPECT_FALSE(wa->is_logged_in());
    // The QR image of the page, written whole.
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_file(wa->qr_path).starts_with("\x89PNG\r\n\x1a\n"); }, 20s));
    EXPECT_GE(fs::file_size(wa->qr_path), 32u);

    fake.link_phone();
    ASSERT_TRUE(wa->wait_until_logged_in(30s));
    const std::string caption = "Patient أحمد - film 1";
    EXPECT_TRUE(wa->send_file("+" + std::string(kPhone), dir / "scan.jpg", caption));
    EXPECT_TRUE(wa->send_file(kPhone, dir / "report.pdf", caption));
    EXPECT_TRUE(wa->send_text(kPhone, "نص عربي"));
    EXPECT_TRUE(display_->keep_screenshot("wa_worker_after_sends"));

    const auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, "file");
    EXPECT_EQ(got[0].file_name, "scan.jpg");
    EXPECT_EQ(got[0].bytes, test::read_file(dir / "scan.jpg"));
    EXPECT_EQ(got[0].caption, caption);
    EXPECT_EQ(got[1].file_name, "report.pdf");
    EXPECT_EQ(got[1].caption, caption);
    EXPECT_EQ(got[2].kind, "text");
    EXPECT_EQ(got[2].caption, "نص عربي");
    for (const auto& r : got) EXPECT_EQ(r.phone, kPhone);

    // stop ends the child and every browser process it started.
    const long worker = wa->child_pid();
    const auto browsers = browser_processes(worker);
    EXPECT_FALSE(browsers.empty());
    wa->stop();
    EXPECT_FALSE(wa->is_ready());
    EXPECT_FALSE(test::process_running(worker));
    EXPECT_TRUE(all_ended(browsers, 10s));
}

TEST_F(WhatsAppWorkerTest, OneWorkerPerProfileAndARestartComesBackLinked) {
    auto first = linked_sender();
    ASSERT_TRUE(first->is_ready());

    // A second worker on the same profile gives up at once instead of starting a browser.
    auto second = sender();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(second->start(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(second->start_error(), std::string(WHATSAPP_SESSION_IN_USE));
    second->stop();
    EXPECT_TRUE(first->is_ready());

    // The login lives in the profile: a new worker is logged in when it reports ready.
    first->stop();
    auto again = sender();
    ASSERT_TRUE(again->start(60s)) << again->start_error().value_or("");
    // No QR is scanned this time; on a loaded machine the page may show its chats just after ready.
    EXPECT_TRUE(again->wait_until_logged_in(20s));
    again->stop();
}

// A worker that finds its session in use by another gives up at once; it is started again with
// back-off, one worker at a time, and comes up linked once the session is free.
TEST_F(WhatsAppWorkerTest, ASessionInUseIsTriedAgainUntilItIsFree) {
    auto first = linked_sender();
    auto second = sender(Json::object(), 5);  // pauses of 50 ms, 250 ms, 1.5 s, then 6 s
    EXPECT_FALSE(second->start(60s));
    EXPECT_EQ(second->start_error(), std::string(WHATSAPP_SESSION_IN_USE));
    // Several tries later there is still only the one worker of each facade.
    std::set<long> workers;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        if (const long pid = second->child_pid(); pid > 0) workers.insert(pid);
        long running = 0;
        for (long pid : test::descendants(::getpid()))
            running += test::process_name(pid).find("zovik") != std::string::npos;
        EXPECT_LE(running, 2) << "more than one worker of the second facade at once";
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(workers.size(), 2u) << "the worker was not started again";
    EXPECT_FALSE(second->is_logged_in());

    first->stop();
    ASSERT_TRUE(
        test::wait_until([&] { return second->is_ready() && second->state() == "linked"; }, 60s));
    EXPECT_TRUE(second->send_file(kPhone, dir / "scan.jpg", "c"));
    EXPECT_EQ(fake.received().size(), 1u);
    second->stop();
}

TEST_F(WhatsAppWorkerTest, AKilledChildFailsItsPendingRequestsAtOnce) {
    // A preview that never shows keeps the send busy for a long while.
    auto wa = linked_sender({{"preview_looks", 100000}});
    fake.set_preview(PreviewMode::never);
    auto pending = std::async(std::launch::async,
                              [&] { return wa->send_file(kPhone, dir / "scan.jpg", "c"); });
    ASSERT_TRUE(test::wait_until([&] { return fake.attach_clicks() > 0; }, 30s));
    const long worker = wa->child_pid();
    const auto browsers = browser_processes(worker);
    ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGKILL), 0);

    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_TRUE(test::wait_until([&] { return !wa->is_ready(); }, 5s));
    EXPECT_TRUE(all_ended(browsers, 10s));  // the browser dies with its worker
    EXPECT_FALSE(wa->send_file(kPhone, dir / "scan.jpg", "c"));
}

// A worker that dies is started again after a pause, and the send it was busy with goes to the new
// one.
TEST_F(WhatsAppWorkerTest, AKilledWorkerIsStartedAgainAndGetsItsPendingSend) {
    auto wa = linked_sender({{"preview_looks", 100000}}, 10);
    EXPECT_EQ(wa->state(), "linked");
    fake.set_preview(PreviewMode::never);
    auto pending = std::async(std::launch::async,
                              [&] { return wa->send_file(kPhone, dir / "scan.jpg", "c"); });
    ASSERT_TRUE(test::wait_until([&] { return fake.attach_clicks() > 0; }, 30s));
    const long worker = wa->child_pid();
    fake.set_preview(PreviewMode::normal);
    ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGKILL), 0);
    EXPECT_TRUE(test::wait_until([&] { return wa->state() == "crashed"; }, 10s));

    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
    EXPECT_NE(wa->child_pid(), worker);
    EXPECT_TRUE(wa->is_ready());
    EXPECT_EQ(wa->state(), "linked");
    ASSERT_EQ(fake.received().size(), 1u);
    EXPECT_EQ(fake.received()[0].file_name, "scan.jpg");
    wa->stop();
    EXPECT_EQ(wa->state(), "not_started");
}

TEST_F(WhatsAppWorkerTest, ABrowserCrashMidSendFailsThoseSendsAndTheBrowserComesBack) {
    // The preview that never shows is looked for the usual 40 times, 0.25 s apart.
    auto wa = linked_sender({{"preview_looks", 40}, {"preview_interval", 250}});
    fake.set_preview(PreviewMode::never);
    auto first = std::async(std::launch::async,
                            [&] { return wa->send_file(kPhone, dir / "scan.jpg", "c"); });
    ASSERT_TRUE(test::wait_until([&] { return fake.attach_clicks() > 0; }, 30s));
    auto second = std::async(std::launch::async,
                             [&] { return wa->send_file(kPhone, dir / "report.pdf", "c"); });
    std::this_thread::sleep_for(200ms);  // the second command waits in the child's queue
    for (long pid : browser_processes(wa->child_pid())) ::kill(static_cast<pid_t>(pid), SIGKILL);

    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(first.get());
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(fake.received().empty());
    // The worker lives on, its browser was started again, and a later send goes through.
    fake.set_preview(PreviewMode::normal);
    EXPECT_TRUE(wa->send_file(kPhone, dir / "scan.jpg", "c"));
    EXPECT_EQ(fake.received().size(), 1u);
    EXPECT_EQ(wa->state(), "linked");
}

}  // namespace
}  // namespace zovik
