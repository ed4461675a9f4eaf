// The job log's WhatsApp resend while no gateway runs: it goes through the panel's own sender
// (the one "Link WhatsApp" started), which drives real Chromium on a private display against the
// local WhatsApp Web page. A second worker on the same session would fail on its lock.
#include <gtest/gtest.h>

#include <fstream>

#include "build_dirs.h"
#include "fake_whatsapp_web.h"
#include "linked_sender.h"
#include "private_display.h"
#include "senders/whatsapp_sender.h"
#include "test_support.h"
#include "ui/views/job_log_model.h"
#include "ui_loop.h"

using namespace zovik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const ::testing::Environment* const private_home =
    ::testing::AddGlobalTestEnvironment(new test::PrivateHomeEnvironment("zovik_views_wa"));

constexpr const char* kPhone = "201001234567";

using zovik::testing::linked_sender;

TEST(JobLogWhatsApp, TheResendUsesThePanelsOwnLinkedSender) {
    test::PrivateDisplay display;
    ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
    test::TempDir dir("views_wa");
    zovik::testing::FakeWhatsAppWeb fake;
    fake.add_chat(kPhone);
    fs::create_directories(dir / "pdfs");
    std::ofstream(dir / "pdfs" / "Film_1.pdf", std::ios::binary) << "%PDF-1.4 film";
    std::ofstream(dir / "settings.json") << Json{{"pdfs_directory", (dir / "pdfs").string()}}.dump();
    auto jobs = std::make_shared<JobsDB>(dir / "jobs.db");
    auto contacts = std::make_shared<ContactsDB>(dir / "contacts.db");
    const auto id = jobs->add_job(
        {.patient_id = "WA-1", .pdf_path = (dir / "pdfs" / "Film_1.pdf").string(), .status = "send_failed"});

    // The panel linked WhatsApp: its sender holds the session.
    const auto own = linked_sender(fake, dir / "profile");

    JobActionContext ctx;
    ctx.jobs = jobs.get();
    ctx.contacts = contacts.get();
    ctx.settings_path = dir / "settings.json";
    ctx.wa_ipc.dir = dir / "ipc";  // no gateway answers there
    ctx.gateway_status_wait = 300ms;
    ctx.allow = [](std::string_view, int, double) { return true; };
    ctx.whatsapp.program = dir / "no_second_worker";  // a worker of its own could not start
    test::UiLoop loop;
    std::vector<views::Notice> notices;
    views::JobLogModel::Options o;
    o.jobs = jobs;
    o.contacts = contacts;
    o.settings_path = dir / "settings.json";
    o.actions = views::default_job_actions(ctx, [own] { return own; });
    o.post = loop.post();
    o.notify = [&](const views::Notice& n) { notices.push_back(n); };
    o.printers = [] { return std::vector<std::string>{}; };
    views::JobLogModel log(std::move(o));
    log.refresh();
    log.handle_wa(id, std::string("+") + kPhone);
    ASSERT_TRUE(loop.run_until([&] { return !log.busy(); }, 90s));
    ASSERT_FALSE(notices.empty());
    EXPECT_FALSE(notices.back().error) << notices.back().text;
    EXPECT_TRUE(fake.wait_for_received(1, 10s));
    EXPECT_EQ(jobs->get_job(id)->whatsapp_sent, 1);
    own->stop();
}

}  // namespace
