// A print through the real gateway binary reaches the default Telegram contact through a local
// Bot API, and the job rows record what was delivered.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <random>

#include "build_dirs.h"
#include "fake_bot_api.h"
#include "gateway_run.h"
#include "platform/run_command.h"
#include "records/contacts_db.h"
#include "runtime_files.h"

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FAKE_BOT_TOKEN;
using testing::FakeBotApi;
using testing::FakeFailure;

// Sends test films to a gateway process and compares what a fake Bot API in the test process
// received with what the gateway wrote to jobs.db. SetUp fills a temporary home with contacts and
// settings, start_gateway picks the port, print sends a film to it, and rows_when polls the
// database until a condition holds. The order matters: contacts and settings must be on disk
// before a process starts, and print needs the port that start_gateway stored. The console link
// tests run a second process on the same data folder, two of them with no gateway at all.
const std::string kPrintClient = test::in_binary_dir("bin/zovik_print_client");
constexpr const char* kChat = "555000111";

// One row of the jobs table. The flags start at -1, so an unfilled field cannot pass for 0 (not
// sent) or 1 (sent). rows_when fills the struct by position, so the fields must keep the order of
// the columns in its SELECT.
struct JobRow {
    std::string status;
    std::string patient_name;
    int jpg_sent_telegram = -1;
    int pdf_sent_telegram = -1;
};

// The rows exist and none is still waiting for its delivery.
bool delivered(const std::vector<JobRow>& rows) {
    // No rows yet counts as not delivered. Without this line the loop below would find nothing
    // pending and return true, and the polling would end before the gateway had written its first
    // row.
    if (rows.empty()) return false;
    // Here "delivered" means settled, not successful: {sent, pending} gives false, while {sent,
    // send_failed} gives true. Callers therefore still check the status of the rows they get back.
    for (const JobRow& row : rows)
        if (row.status == "pending") return false;
    return true;
}

class TelegramDeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so a missing print client shows
        // up here and not as a print that times out later.
        ASSERT_TRUE(fs::exists(kPrintClient)) << kPrintClient;
        data = root.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
        fs::create_directories(data);
        ContactsDB db(data / "contacts.db");
        // The default sorts last by name: only the default flag can pick it.
        db.add_contact("Aaron, not default", "555000999", "telegram");
        // The chat the films must reach belongs to the contact with the default flag. The contact
        // above has another chat id, so picking the first by name shows up as 555000999 in the
        // recorded calls.
        db.set_default(db.add_contact("Dr Tele", kChat, "telegram").id);
        // The tests that link without a gateway run on exactly this file, so the bot token has to
        // be in it before any port is known.
        write_settings(std::nullopt);  // start_gateway writes them again with its port
    }

    // Replaces the whole settings file. WhatsApp and printing are switched off, which leaves
    // Telegram to decide how a job ends; without a port the key is left out instead of being
    // written as null.
    void write_settings(std::optional<int> scp_port) {
        nlohmann::ordered_json settings{
            {"telegram_bot_token", FAKE_BOT_TOKEN},
            {"send_caption_template", "Film of {patient_name} ({patient_id})"},
            {"whatsapp_image_enabled", false},
            {"whatsapp_pdf_enabled", false},
            {"print_enabled", false}};
        if (scp_port) settings["scp_port"] = *scp_port;
        write_file(data / "settings.json", settings.dump(2));
    }

    void start_gateway() {
        // The qualification is needed: inside the class the plain name finds this member first and
        // lookup stops there. The callback rewrites the settings for the port being tried, so the
        // file and the returned port agree.
        StartedGateway started =
            e2e::start_gateway(root.path(), 27000, [&](int p) { write_settings(p); },
                               {"--no-tray", "--skip-whatsapp", "--no-autostart", "--skip-admin"},
                               {{"ZOVIK_TELEGRAM_API_URL", fake.base_url()}});
        // A test may start the gateway twice, as the one that kills it does. Port and process are
        // both replaced here, so later prints go to the new process even if it listens on another
        // port.
        port = started.port;
        gateway = std::move(started.run);
        ASSERT_TRUE(gateway && gateway->started());
        ASSERT_FALSE(gateway->wait(0ms)) << gateway->out() << gateway->err();
        ASSERT_NE(read_file(gateway_log_path(root.path())).find("started successfully"),
                  std::string::npos)
            << gateway->err();
    }

    // Returns once the client has ended with 0. That says nothing about the Telegram delivery,
    // which goes on in the gateway, so the tests follow a print with rows_when.
    void print(const std::string& patient_id, const std::string& patient_name) {
        const platform::CommandResult r =
            platform::run_command({kPrintClient, "--port", std::to_string(port), "--patient-id",
                                   patient_id, "--patient-name", patient_name},
                                  60s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << r.error;
    }

    // Reads the jobs table again and again until done accepts the rows or 90 seconds have passed.
    // It returns the last rows read in both cases, so a timeout is not reported here and the
    // caller has to assert on the result.
    std::vector<JobRow> rows_when(const std::function<bool(const std::vector<JobRow>&)>& done) {
        std::vector<JobRow> rows;
        eventually(
            [&] {
                // Each round starts from an empty list. Otherwise the rows of earlier rounds would
                // pile up, and a stale "pending" copy would keep delivered false although the job
                // had long finished.
                rows.clear();
                try {
                    if (!fs::exists(data / "jobs.db")) return false;
                    // Opened read-only and anew in each round, so the test changes nothing in the
                    // gateway's database. The 2000 is SQLite's busy timeout in milliseconds, which
                    // lets a read wait out a short write lock.
                    SQLite::Database db(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
                    SQLite::Statement q(
                        db,
                        "SELECT status, patient_name, jpg_sent_telegram, pdf_sent_telegram"
                        " FROM jobs ORDER BY id");
                    while (q.executeStep()) {
                        rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                                        q.getColumn(2).getInt(), q.getColumn(3).getInt()});
                    }
                } catch (const std::exception&) {
                    // The file can exist before its table does, or stay locked beyond the timeout.
                    // Both count as "not yet" and lead to another round instead of ending the
                    // test.
                    return false;
                }
                return done(rows);
            },
            90s);
        return rows;
    }

    void TearDown() override {
        // Covers three cases: no gateway was started, the test already ended it, or it still runs.
        // Only the last one needs the interrupt, and the wait gives it time to finish before the
        // object is released.
        if (gateway && !gateway->wait(0ms)) {
            gateway->signal(SIGINT);
            gateway->wait(20s);
        }
        gateway.reset();
    }

    // Members are destroyed from last to first, so the gateway would go before the fake it talks
    // to and before the folder it writes to. Keep the gateway below both.
    TempDir root;
    FakeBotApi fake;
    fs::path data;
    int port = 0;
    std::unique_ptr<GatewayRun> gateway;
};

TEST_F(TelegramDeliveryTest, PrintReachesTheDefaultContactAsPhotoAndDocument) {
    start_gateway();
    print("TG-1", "AmalSaleh");
    const auto rows = rows_when(delivered);
    ASSERT_FALSE(rows.empty()) << gateway->err();
    for (const JobRow& row : rows) {
        EXPECT_EQ(row.status, "sent") << gateway->err();
        EXPECT_EQ(row.jpg_sent_telegram, 1);
        EXPECT_EQ(row.pdf_sent_telegram, 1);
        EXPECT_EQ(row.patient_name, "AmalSaleh");
    }
    const auto photos = fake.calls("sendPhoto");
    const auto documents = fake.calls("sendDocument");
    ASSERT_FALSE(photos.empty());
    ASSERT_FALSE(documents.empty());
    // Photos and documents must meet the same rules, so one loop takes both lists by pointer and
    // copies neither. The template "Film of {patient_name} ({patient_id})" filled with AmalSaleh
    // and TG-1 gives the caption expected here.
    for (const auto* calls : {&photos, &documents}) {
        for (const auto& call : *calls) {
            EXPECT_EQ(call.params["chat_id"], kChat);
            EXPECT_EQ(call.params["caption"], "Film of AmalSaleh (TG-1)");
            ASSERT_TRUE(call.file);
            EXPECT_FALSE(call.file->content.empty());
        }
    }
    EXPECT_TRUE(photos[0].file->content.starts_with("\xFF\xD8"));  // a JPEG
    EXPECT_TRUE(documents[0].file->content.starts_with("%PDF"));
    EXPECT_TRUE(documents[0].file->filename.ends_with(".pdf")) << documents[0].file->filename;

    // The gateway polls the bot too, and announced it on the console.
    EXPECT_TRUE(fake.wait_for_calls("getUpdates", 1, 10s));
    EXPECT_NE(gateway->out().find("Telegram bot: @ZovikTestBot"), std::string::npos)
        << gateway->out();
    const std::string log = read_file(data / "logs" / "zovik_dicom_gateway.log") + gateway->err();
    EXPECT_EQ(log.find(FAKE_BOT_TOKEN), std::string::npos);

    // An interrupt ends the gateway although its inbox is inside a long poll.
    gateway->signal(SIGINT);
    EXPECT_EQ(gateway->wait(20s), std::optional<int>(0)) << gateway->err();
    // Sanitizer reports go to standard error, and an undefined behaviour report ("runtime error")
    // does not by default change the exit code. The 0 checked above would not reveal it, hence the
    // search in the text.
    EXPECT_EQ(gateway->err().find("Sanitizer"), std::string::npos) << gateway->err();
    EXPECT_EQ(gateway->err().find("runtime error"), std::string::npos) << gateway->err();
}

TEST_F(TelegramDeliveryTest, ChatNotFoundMarksTheJobAndTheGatewayGoesOn) {
    // Both methods are set to fail before the gateway starts, so the first print already meets the
    // error and neither flag of its row can become 1.
    fake.fail("sendPhoto", FakeFailure::chat_not_found);
    fake.fail("sendDocument", FakeFailure::chat_not_found);
    start_gateway();
    print("TG-2", "FirstPrint");
    auto rows = rows_when(delivered);
    ASSERT_FALSE(rows.empty()) << gateway->err();
    for (const JobRow& row : rows) {
        EXPECT_EQ(row.status, "send_failed");
        EXPECT_EQ(row.jpg_sent_telegram, 0);
        EXPECT_EQ(row.pdf_sent_telegram, 0);
    }
    EXPECT_NE(gateway->err().find("Telegram send failed: Bad Request: chat not found"),
              std::string::npos);

    // The next print is delivered once the chat is reachable again.
    fake.fail("sendPhoto", FakeFailure::none);
    fake.fail("sendDocument", FakeFailure::none);
    print("TG-3", "SecondPrint");
    // The rows of the first print are settled as send_failed, so delivered alone would accept them
    // at once. The name of the last row makes the wait cover the second print; delivered comes
    // first because it rejects an empty list, on which back() must not be called.
    rows = rows_when([](const std::vector<JobRow>& r) {
        return delivered(r) && r.back().patient_name == "SecondPrint";
    });
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().patient_name, "SecondPrint") << gateway->err();
    EXPECT_EQ(rows.back().status, "sent");
    EXPECT_FALSE(gateway->wait(0ms));  // still running
}

// The gateway is killed while a Telegram upload hangs: the job's row already exists, and the next
// start marks it interrupted so the operator can resend it; nothing is converted or sent twice.
TEST_F(TelegramDeliveryTest, KilledDuringASlowSendLeavesAnInterruptedRow) {
    // The delay keeps the first upload open for 30 seconds, which leaves room to look at the row
    // and the temp folder and then kill the gateway in the middle of the send.
    fake.delay("sendPhoto", 30s);
    start_gateway();
    print("TG-K", "KilledPrint");
    ASSERT_TRUE(fake.wait_for_calls("sendPhoto", 1, 60s)) << gateway->err();
    // Any row will do here. Waiting for delivered would mean waiting for the end of the slow
    // upload, and the row is wanted while it is still pending.
    auto rows = rows_when([](const std::vector<JobRow>& r) { return !r.empty(); });
    ASSERT_EQ(rows.size(), 1u) << gateway->err();
    EXPECT_EQ(rows[0].status, "pending");
    EXPECT_EQ(rows[0].patient_name, "KilledPrint");
    const fs::path temp = root.path() / "tmp" / user_temp_name();
    EXPECT_TRUE(fs::is_empty(temp));  // the row holds the job: the temp file is gone
    gateway->signal(SIGKILL);
    // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137,
    // which tells the kill from an orderly exit with 0.
    ASSERT_EQ(gateway->wait(10s), std::optional<int>(128 + SIGKILL));

    // With the delay gone, a repeated send after the restart would reach the fake quickly. The
    // fake lives through both runs, so the count of one at the end is the upload from before the
    // kill.
    fake.delay("sendPhoto", 0ms);
    start_gateway();
    rows = rows_when(
        [](const std::vector<JobRow>& r) { return !r.empty() && r[0].status != "pending"; });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "interrupted");
    SQLite::Database db(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
    EXPECT_EQ(db.execAndGet("SELECT message FROM jobs").getString(),
              "The gateway stopped while this job was being delivered, so its delivery was not "
              "confirmed. Resend it from the job log.");
    EXPECT_NE(read_file(data / "logs" / "zovik_dicom_gateway.log")
                  .find("Marked 1 job(s) left pending by the previous run as interrupted."),
              std::string::npos);
    std::this_thread::sleep_for(4500ms);  // a few scans: nothing converted again
    EXPECT_EQ(rows_when([](const auto&) { return true; }).size(), 1u);
    EXPECT_EQ(fake.calls("sendPhoto").size(), 1u);
}

// The operator links the default contact's chat from the console while the gateway runs: the
// gateway's poller checks the link's code, a stranger's messages bind nothing, and the next print
// goes to the linked chat.
TEST_F(TelegramDeliveryTest, ConsoleLinkGivesTheDefaultContactItsChat) {
    start_gateway();
    // The link is made only after the gateway has begun to poll, since this test is about the
    // gateway's poller receiving the code and not the link process.
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 20s)) << gateway->err();
    GatewayRun link(root.path(), {"--telegram-link", "--skip-admin"},
                    {{"ZOVIK_TELEGRAM_API_URL", fake.base_url()}}, "_link");
    ASSERT_TRUE(link.started());
    std::string code;
    eventually(
        [&] {
            const std::string out = link.out();
            const auto at = out.find("https://t.me/ZovikTestBot?start=");
            if (at == std::string::npos) return false;
            // The searched text is 8 + 5 + 12 + 7 = 32 characters long (scheme, host with slash,
            // bot name, "?start="), and the code after it happens to be 32 long too. Output cut
            // off in the middle of the code gives a shorter string and another round.
            code = out.substr(at + 32, 32);
            return code.size() == 32;
        },
        30s);
    ASSERT_EQ(code.size(), 32u) << link.out() << link.err();
    EXPECT_FALSE(link.wait(0ms));  // waiting for the recipient

    fake.push_update(testing::private_text_update(666000111, "Stranger", "hello"));
    fake.push_update(testing::private_text_update(666000111, "Stranger", "/start"));
    fake.push_update(testing::private_text_update(555000777, "Nour", "/start " + code));
    EXPECT_EQ(link.wait(30s), std::optional<int>(0)) << link.out() << link.err();
    EXPECT_NE(link.out().find("Telegram chat 555000777 (Nour) linked to Dr Tele."),
              std::string::npos)
        << link.out();
    // Three messages were pushed but one answer is expected, to the chat that sent the code. The
    // stranger's plain text and bare /start get no reply.
    const auto thanks = fake.calls("sendMessage");
    ASSERT_EQ(thanks.size(), 1u);
    EXPECT_EQ(thanks[0].params["chat_id"], "555000777");

    print("TG-4", "LinkedPrint");
    const auto rows = rows_when(delivered);
    ASSERT_FALSE(rows.empty()) << gateway->err();
    EXPECT_EQ(rows.back().status, "sent") << gateway->err();
    ASSERT_FALSE(fake.calls("sendPhoto").empty());
    for (const auto& call : fake.calls("sendPhoto")) EXPECT_EQ(call.params["chat_id"], "555000777");
    for (const auto& call : fake.calls("sendDocument"))
        EXPECT_EQ(call.params["chat_id"], "555000777");
    const std::string log = read_file(data / "logs" / "zovik_dicom_gateway.log");
    EXPECT_EQ(log.find(code), std::string::npos);  // the one-time code stays out of the log
    EXPECT_EQ(log.find(FAKE_BOT_TOKEN), std::string::npos);
}

// Without a running gateway the link polls the bot itself, and ends cleanly once linked.
TEST_F(TelegramDeliveryTest, ConsoleLinkWithoutAGatewayPollsItself) {
    GatewayRun link(root.path(), {"--telegram-link", "--skip-admin"},
                    {{"ZOVIK_TELEGRAM_API_URL", fake.base_url()}}, "_link");
    std::string code;
    eventually(
        [&] {
            const std::string out = link.out();
            const auto at = out.find("?start=");
            if (at != std::string::npos) code = out.substr(at + 7, 32);
            return code.size() == 32;
        },
        30s);
    ASSERT_EQ(code.size(), 32u) << link.out() << link.err();
    // No gateway runs in this test, so a getUpdates call can come only from the link process.
    ASSERT_TRUE(fake.wait_for_calls("getUpdates", 1, 20s)) << link.err();
    fake.push_update(testing::private_text_update(555000777, "Nour", "/start " + code));
    EXPECT_EQ(link.wait(30s), std::optional<int>(0)) << link.out() << link.err();
    ASSERT_EQ(fake.calls("sendMessage").size(), 1u);
    EXPECT_EQ(fake.calls("sendMessage")[0].params["chat_id"], "555000777");
    ContactsDB db(data / "contacts.db");
    for (const Contact& c : db.list_contacts(std::string("telegram"))) {
        // Linking replaces the chat of the default contact, 555000111 until now, and leaves the
        // other contact with the 555000999 it got in SetUp.
        EXPECT_EQ(c.telegram_chat_id, c.is_default ? "555000777" : "555000999") << c.name;
    }
    EXPECT_EQ(link.err().find("Sanitizer"), std::string::npos) << link.err();
}

// An interrupt ends the wait at once and withdraws the code, which then binds nothing.
TEST_F(TelegramDeliveryTest, InterruptedConsoleLinkWithdrawsItsCode) {
    GatewayRun link(root.path(), {"--telegram-link", "--skip-admin"},
                    {{"ZOVIK_TELEGRAM_API_URL", fake.base_url()}}, "_link");
    // The link text on the console shows that the code exists. An interrupt sent earlier would
    // leave nothing to withdraw.
    ASSERT_TRUE(eventually([&] { return link.out().find("?start=") != std::string::npos; }, 30s))
        << link.out() << link.err();
    link.signal(SIGINT);
    EXPECT_EQ(link.wait(10s), std::optional<int>(1)) << link.out() << link.err();
    EXPECT_NE(link.out().find("Telegram link cancelled."), std::string::npos) << link.out();
    const auto bind = nlohmann::json::parse(read_file(data / "telegram_bind.json"));
    EXPECT_FALSE(bind.contains("link_code")) << bind.dump();
    EXPECT_FALSE(bind.contains("chat_id"));
}

// A Bot API that trickles its getMe answer holds neither the conversion nor the interrupt, and
// the console names the bot only once getMe has answered.
TEST_F(TelegramDeliveryTest, TricklingGetMeHoldsNothingBack) {
    fake.trickle("getMe", 1000ms);
    start_gateway();
    print("TG-5", "WhileTrickling");
    const auto rows = rows_when(delivered);
    ASSERT_FALSE(rows.empty()) << gateway->err();
    EXPECT_EQ(rows.back().patient_name, "WhileTrickling");
    EXPECT_EQ(gateway->out().find("Telegram bot"), std::string::npos) << gateway->out();
    // Taken before the signal so that the whole shutdown is measured. The wait allows 10 seconds
    // to collect the exit code, while the stricter 5 second limit is checked on its own.
    const auto interrupted = std::chrono::steady_clock::now();
    gateway->signal(SIGINT);
    EXPECT_EQ(gateway->wait(10s), std::optional<int>(0)) << gateway->err();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 5s);
}

TEST_F(TelegramDeliveryTest, UnreachableBotIsSaidSoWithoutTheToken) {
    fake.fail("getMe", FakeFailure::unauthorized);
    start_gateway();
    // The answer of getMe may come after the start has finished, so the console is polled. The
    // checks below then tell the failure line, which carries the API's reason, from the "Telegram
    // bot: @" line of a bot that answered.
    EXPECT_TRUE(eventually(
        [&] { return gateway->out().find("Telegram bot could not be reached") != std::string::npos; },
        20s));
    EXPECT_NE(gateway->out().find("Telegram bot could not be reached: Unauthorized"),
              std::string::npos)
        << gateway->out();
    EXPECT_EQ(gateway->out().find("Telegram bot: @"), std::string::npos);
    EXPECT_EQ(gateway->out().find(FAKE_BOT_TOKEN), std::string::npos);
}

}  // namespace
}  // namespace zovik::e2e
