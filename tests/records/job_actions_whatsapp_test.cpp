// A one-off WhatsApp send of a past job through the running gateway's request files: the gateway
// side is the real request worker with a linked WhatsApp sender (the worker child driving real
// Chromium on a private display against the local WhatsApp Web page).
#include <gtest/gtest.h>

#include <fstream>

#include "build_dirs.h"
#include "fake_whatsapp_web.h"
#include "linked_sender.h"
#include "private_display.h"
#include "records/actions/job_actions.h"
#include "runtime/event.h"
#include "senders/wa_ipc.h"
#include "test_support.h"

using namespace zovik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, so it is in place before the first test runs.
// GoogleTest takes ownership of the pointer, so nothing here deletes it.
const ::testing::Environment* const private_home =
    ::testing::AddGlobalTestEnvironment(new test::PrivateHomeEnvironment("zovik_wa_action"));

constexpr const char* kPhone = "201001234567";

// The temporary stream closes at the end of its statement, so the content is on disk before the
// next line of a test reads it.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// The worker and the sending side must get the same dir, because request and answer files meet
// there. The 20 ms pauses keep the polling from slowing the test.
WaIpcOptions fast_ipc(const fs::path& dir) {
    WaIpcOptions o;
    o.dir = dir;
    o.answer_poll = 20ms;
    o.pass_pause = 20ms;
    o.list_retry = 20ms;
    o.login_wait = 10s;
    return o;
}

using zovik::testing::linked_sender;

}  // namespace

TEST(JobActionsWhatsApp, ALinkedGatewaySendsOnlyThePdfAndTheJobIsMarked) {
    test::PrivateDisplay display;
    ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
    test::TempDir dir("wa_action");
    zovik::testing::FakeWhatsAppWeb fake;
    fake.add_chat(kPhone);

    // Both files exist, so a send of the PDF alone is a choice and not the result of a missing
    // JPG.
    write(dir / "images" / "Film_1.jpg", std::string("\xFF\xD8\xFF\xE0 jpeg", 10));
    write(dir / "pdfs" / "Film_1.pdf", "%PDF-1.4 film");
    write(dir / "settings.json",
          Json{{"images_directory", (dir / "images").string()}, {"pdfs_directory", (dir / "pdfs").string()},
               {"send_caption_template", "صورة المريض {patient_id}"}}
              .dump());
    JobsDB jobs(dir / "jobs.db");
    NewJob job;
    job.patient_id = "WA-9";
    job.jpg_path = (dir / "images" / "Film_1.jpg").string();
    job.pdf_path = (dir / "pdfs" / "Film_1.pdf").string();
    // Starting from a failed status makes the final "sent" prove that the row was rewritten.
    job.status = "send_failed";
    const auto id = jobs.add_job(job);
    ContactsDB contacts(dir / "contacts.db");

    const auto wa = linked_sender(fake, dir / "profile");
    ManualResetEvent stop;
    const auto worker = start_worker([wa] { return wa; }, stop, fast_ipc(dir / "ipc"));

    JobActionContext ctx;
    ctx.jobs = &jobs;
    ctx.contacts = &contacts;
    ctx.settings_path = dir / "settings.json";
    ctx.wa_ipc = fast_ipc(dir / "ipc");
    ctx.allow = [](std::string_view, int, double) { return true; };
    ctx.whatsapp.program = dir / "no_such_worker";  // the gateway's sender must do the work
    const JobActionResult r = send_job_whatsapp(id, "+" + std::string(kPhone), Json::object(), nullptr, ctx);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "WhatsApp sent (1 file(s))");

    // The page records a message in its own time, so wait for the first one before taking the
    // snapshot.
    ASSERT_TRUE(fake.wait_for_received(1, 10s));
    const auto received = fake.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].file_name, "Film_1.pdf");
    EXPECT_EQ(received[0].caption, "صورة المريض WA-9");
    const auto row = jobs.get_job(id);
    EXPECT_EQ(row->whatsapp_sent, 1);
    EXPECT_EQ(row->status, "sent");

    // Order matters: signal the worker, wait until it has ended, and only then stop the sender it
    // uses.
    stop.set();
    EXPECT_TRUE(worker->stop_and_wait(10s));
    wa->stop();
}
