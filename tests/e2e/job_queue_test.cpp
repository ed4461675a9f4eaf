// The jobs database as the gateway's queue, through the real binary: a film is delivered only once
// its row exists (a locked or corrupt jobs.db holds it back, it is never delivered twice), and a
// hung print command holds up neither the conversion nor the delivery of later films.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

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

const std::string kPrintClient = test::in_binary_dir("bin/zovik_print_client");
constexpr const char* kChat = "555000111";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Row {
    std::string status;
    std::string patient_name;
    std::string office_print;
};

class JobQueueE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kPrintClient)) << kPrintClient;
        data = root.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
        fs::create_directories(data);
        ContactsDB db(data / "contacts.db");
        db.set_default(db.add_contact("Dr Tele", kChat, "telegram").id);
    }

    void write_settings(int scp_port) {
        const nlohmann::ordered_json settings{{"telegram_bot_token", FAKE_BOT_TOKEN},
                                              {"whatsapp_image_enabled", false},
                                              {"whatsapp_pdf_enabled", false},
                                              {"print_enabled", print_enabled},
                                              {"scp_port", scp_port}};
        write_file(data / "settings.json", settings.dump(2));
    }

    void start_gateway(std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("ZOVIK_TELEGRAM_API_URL", fake.base_url());
        StartedGateway started = e2e::start_gateway(
            root.path(), 29000, [&](int p) { write_settings(p); },
            {"--no-tray", "--skip-whatsapp", "--no-autostart", "--skip-admin"}, env);
        port = started.port;
        gateway = std::move(started.run);
        ASSERT_TRUE(gateway && gateway->started());
        ASSERT_FALSE(gateway->wait(0ms)) << gateway->out() << gateway->err();
    }

    void stop_gateway() {
        gateway->signal(SIGINT);
        ASSERT_EQ(gateway->wait(60s), std::optional<int>(0)) << gateway->err();
    }

    void print(const std::string& patient_id, const std::string& patient_name) {
        const platform::CommandResult r =
            platform::run_command({kPrintClient, "--port", std::to_string(port), "--patient-id",
                                   patient_id, "--patient-name", patient_name},
                                  60s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err << r.error;
    }

    std::vector<Row> rows() const {
        std::vector<Row> out;
        try {
            if (!fs::exists(data / "jobs.db")) return out;
            SQLite::Database db(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
            SQLite::Statement q(db, "SELECT * FROM jobs ORDER BY id");
            const bool has_office_print = q.getColumnCount() > 0 && [&] {
                for (int i = 0; i < q.getColumnCount(); ++i)
                    if (std::string(q.getColumnName(i)) == "office_print") return true;
                return false;
            }();
            while (q.executeStep())
                out.push_back({q.getColumn("status").getString(),
                               q.getColumn("patient_name").getString(),
                               has_office_print ? q.getColumn("office_print").getString() : ""});
        } catch (const std::exception&) {
            out.clear();
        }
        return out;
    }

    bool sent_rows(std::size_t n) const {
        const auto r = rows();
        if (r.size() != n) return false;
        for (const Row& row : r)
            if (row.status != "sent") return false;
        return true;
    }

    std::string log_text() const { return read_file(gateway_log_path(root.path())); }
    fs::path temp_folder() const { return root.path() / "tmp" / user_temp_name(); }

    void TearDown() override {
        if (gateway && !gateway->wait(0ms)) {
            gateway->signal(SIGKILL);
            gateway->wait(20s);
        }
    }

    TempDir root;
    FakeBotApi fake;
    fs::path data;
    bool print_enabled = false;
    int port = 0;
    std::unique_ptr<GatewayRun> gateway;
};

// jobs.db stays locked by another process for longer than the gateway's 10 s wait: the film is
// not delivered while its row cannot be written, is delivered once (photo and document) when the
// lock goes, and a restart delivers nothing again.
TEST_F(JobQueueE2E, ALockedJobsDatabaseHoldsTheFilmBackUntilItsRowIsWritten) {
    start_gateway();
    {
        SQLite::Database holder(data / "jobs.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        holder.exec("BEGIN EXCLUSIVE");
        print("LK-1", "LockedDb");
        // Two failed writes: the gateway has moved past the point where it could have delivered.
        ASSERT_TRUE(
            eventually([&] { return occurrences(log_text(), "Could not record") >= 2; }, 90s))
            << gateway->err();
        EXPECT_TRUE(fake.calls("sendPhoto").empty()) << "delivered without its row";
        EXPECT_TRUE(fake.calls("sendDocument").empty());
        holder.exec("ROLLBACK");
    }
    ASSERT_TRUE(eventually([&] { return sent_rows(1); }, 120s)) << gateway->err();
    EXPECT_EQ(fake.calls("sendPhoto").size(), 1u);
    EXPECT_EQ(fake.calls("sendDocument").size(), 1u);
    EXPECT_TRUE(eventually([&] { return fs::is_empty(temp_folder()); }, 10s));
    stop_gateway();

    start_gateway();
    ASSERT_TRUE(eventually(
        [&] { return log_text().find("Temp folder watcher started") != std::string::npos; }, 30s));
    stop_gateway();  // the watcher has scanned once when it stops
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(fake.calls("sendPhoto").size(), 1u);
    EXPECT_EQ(fake.calls("sendDocument").size(), 1u);
}

// A jobs.db that is no database is moved aside at start: the film gets its row in a new one, is
// delivered once, and the next start delivers nothing again.
TEST_F(JobQueueE2E, ACorruptJobsDatabaseIsMovedAsideAndTheFilmIsDeliveredOnce) {
    write_file(data / "jobs.db", std::string(8192, 'x'));
    start_gateway();
    print("CR-1", "CorruptDb");
    ASSERT_TRUE(eventually([&] { return sent_rows(1); }, 90s)) << gateway->err();
    bool moved = false;
    for (const auto& entry : fs::directory_iterator(data))
        moved = moved || entry.path().filename().string().starts_with("jobs.db.corrupt-");
    EXPECT_TRUE(moved);
    EXPECT_TRUE(fs::exists(data / "jobs_db_notice.json"));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(temp_folder()); }, 10s));
    stop_gateway();

    start_gateway();
    stop_gateway();
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(fake.calls("sendPhoto").size(), 1u);
}

// `lp` never returns: the second film is converted and reaches Telegram while the first film's
// print command still hangs.
TEST_F(JobQueueE2E, AHungPrintCommandHoldsUpNeitherConversionNorDelivery) {
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin);
    const fs::path started = root.path() / "lp_started";
    write_file(bin / "lp", "#!/bin/sh\necho $$ >> '" + started.string() + "'\nexec sleep 600\n");
    fs::permissions(bin / "lp", fs::perms::owner_all);
    print_enabled = true;
    start_gateway({{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}});

    print("HP-1", "FirstFilm");
    ASSERT_TRUE(eventually([&] { return !read_file(started).empty(); }, 60s)) << gateway->err();
    const std::string first_lp = read_file(started);
    print("HP-2", "SecondFilm");
    ASSERT_TRUE(eventually([&] { return sent_rows(2); }, 60s)) << gateway->err();
    EXPECT_EQ(read_file(started), first_lp) << "the first print command was given up on";
    EXPECT_EQ(fake.calls("sendPhoto").size(), 2u);
    const auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].patient_name, "SecondFilm");
    EXPECT_EQ(r[1].office_print, "pending");
    stop_gateway();
    // The stand-in print command the gateway left hanging.
    std::istringstream pids(read_file(started));
    for (long pid = 0; pids >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace zovik::e2e
