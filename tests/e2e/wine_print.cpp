// One real print end to end against the Windows build of the gateway running under Wine: the
// Linux print client prints a 16-bit grayscale film to it over 127.0.0.1, and its JPG, PDF, job
// row and Telegram delivery are read back from Linux. The prefix's Windows user has Arabic letters
// in its name (USER when the prefix was made), so its LOCALAPPDATA, the gateway's data folder, and
// every path the gateway builds there have non-ASCII characters. Runs when ZOVIK_WINDOWS_GATEWAY
// names the .exe and WINEPREFIX the prefix (the Windows lane sets both).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fake_bot_api.h"
#include "print_support.h"
#include "records/contacts_db.h"

namespace zovik::e2e {
namespace {

using testing::FAKE_BOT_TOKEN;
using testing::FakeBotApi;

constexpr const char* kChat = "555000222";

// The Windows form of a path inside the prefix's drive_c.
std::string windows_path(const fs::path& drive_c, const fs::path& p) {
    std::string rel = fs::relative(p, drive_c).string();
    for (char& c : rel)
        if (c == '/') c = '\\';
    return "C:\\" + rel;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST(WinePrintTest, APrintUnderWineGivesJpgPdfJobRowAndTelegramDelivery) {
    const std::string exe = env_or_empty("ZOVIK_WINDOWS_GATEWAY");
    const std::string prefix = env_or_empty("WINEPREFIX");
    if (exe.empty() || prefix.empty())
        GTEST_SKIP() << "ZOVIK_WINDOWS_GATEWAY and WINEPREFIX are not set (run by the Windows lane)";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    const fs::path drive_c = fs::path(prefix) / "drive_c";
    ASSERT_TRUE(fs::is_directory(drive_c)) << drive_c;

    // The data folder is the prefix user's own LOCALAPPDATA. Wine names the profile after the Unix
    // user when the prefix is created (the lane runs as a user with Arabic letters), so every path
    // the gateway builds in its data folder has non-ASCII characters.
    const std::string user = env_or_empty("USER");
    ASSERT_FALSE(user.empty()) << "USER names the prefix's Windows user";
    const fs::path profile = drive_c / "users" / user;
    ASSERT_TRUE(fs::is_directory(profile / "AppData" / "Local"))
        << profile << " is not the profile of this prefix's user";
    const fs::path data = profile / "AppData" / "Local" / "ZOVIK DICOM Gateway";
    fs::remove_all(data);
    fs::create_directories(data);
    // The output folders, inside drive_c so that both sides name the same files.
    const fs::path root = drive_c / "zovik-e2e" / std::to_string(::getpid());
    fs::remove_all(root);
    const fs::path images = root / "بيانات محلية" / "صور";
    const fs::path pdfs = root / "بيانات محلية" / "pdf";

    // Wine turns arguments, environment and file names into UTF-16 through the Unix locale: a
    // UTF-8 one keeps the Arabic letters (in the C locale they would become '?').
    ::setenv("LC_ALL", "C.UTF-8", 1);

    FakeBotApi fake;
    {
        ContactsDB db(data / "contacts.db");
        db.set_default(db.add_contact("د. سامي", kChat, "telegram").id);
    }

    std::unique_ptr<GatewayRun> gateway;
    const int port = ::zovik::test::start_on_free_port(25000, [&](int p) {
        nlohmann::ordered_json settings{{"scp_port", p},
                                        {"telegram_bot_token", FAKE_BOT_TOKEN},
                                        {"images_directory", windows_path(drive_c, images) + "\\"},
                                        {"pdfs_directory", windows_path(drive_c, pdfs) + "\\"},
                                        {"whatsapp_image_enabled", false},
                                        {"whatsapp_pdf_enabled", false},
                                        {"print_enabled", false}};
        write_file(data / "settings.json", settings.dump(2));
        const std::size_t log_before = read_file(data / "logs" / "zovik_dicom_gateway.log").size();
        gateway = std::make_unique<GatewayRun>(
            root, std::vector<std::string>{exe, "--no-tray", "--skip-whatsapp", "--no-autostart",
                                           "--skip-admin"},
            std::vector<std::pair<std::string, std::string>>{
                {"ZOVIK_TELEGRAM_API_URL", fake.base_url()},
                {"WINEDEBUG", "-all"}},
            "", "/usr/bin/wine");
        const auto this_run = [&] {
            return read_file(data / "logs" / "zovik_dicom_gateway.log").substr(log_before);
        };
        eventually(
            [&] {
                return this_run().find("started successfully") != std::string::npos ||
                       gateway->wait(std::chrono::milliseconds(0)).has_value();
            },
            120s);
        return !(gateway->wait(0ms).has_value() && says_address_in_use(this_run()));
    });
    ASSERT_NE(port, 0);
    ASSERT_FALSE(gateway->wait(0ms)) << gateway->out() << gateway->err();
    const std::string log_path = (data / "logs" / "zovik_dicom_gateway.log").string();
    ASSERT_NE(read_file(log_path).find("started successfully"), std::string::npos)
        << read_file(log_path) << gateway->err();
    // The log's day record sits beside the log (its name is the log's own plus a suffix).
    EXPECT_TRUE(fs::is_regular_file(data / "logs" / "zovik_dicom_gateway.log.day"));

    const ClientRun client = print_with_client(
        port, {"--bits-stored", "16", "--rows", "240", "--columns", "180", "--patient-id", "W-1",
               "--patient-name", "Wine^Print"});
    ASSERT_EQ(client.result.exit_code, 0) << client.result.out << client.result.err;

    std::vector<JobRow> rows;
    ASSERT_TRUE(eventually(
        [&] {
            rows = job_rows(data / "jobs.db");
            return !rows.empty() && rows.back().status != "pending";
        },
        120s))
        << read_file(log_path);
    // Found at all: the job database is in the Arabic user's own profile folder.
    ASSERT_EQ(rows.size(), 1u) << windows_path(drive_c, data / "jobs.db");
    EXPECT_EQ(rows[0].status, "sent") << rows[0].message << "\n" << read_file(log_path);
    EXPECT_EQ(rows[0].patient_id, "W-1");

    // The job row as Linux's own sqlite3 reads the file the Windows program wrote.
    const auto sql = platform::run_command(
        {"sqlite3", (data / "jobs.db").string(),
         "SELECT status, jpg_sent_telegram, pdf_sent_telegram FROM jobs"},
        60s);
    EXPECT_EQ(sql.exit_code, 0) << sql.err;
    EXPECT_EQ(sql.out, "sent|1|1\n");

    const auto jpgs = PrintGateway::names_in(images);
    const auto pdf_names = PrintGateway::names_in(pdfs);
    ASSERT_EQ(jpgs.size(), 1u) << read_file(log_path);
    ASSERT_EQ(pdf_names.size(), 1u);
    const JpegHeader h = jpeg_header(images / *jpgs.begin());
    EXPECT_EQ(h.width, 180);
    EXPECT_EQ(h.height, 240);
    expect_image_page(pdfs / *pdf_names.begin(), 180, 240);

    ASSERT_TRUE(fake.wait_for_calls("sendPhoto", 1, 60s));
    ASSERT_TRUE(fake.wait_for_calls("sendDocument", 1, 60s));
    const auto photo = fake.calls("sendPhoto").at(0);
    const auto document = fake.calls("sendDocument").at(0);
    ASSERT_TRUE(photo.file && document.file);
    EXPECT_EQ(photo.file->content, read_file(images / *jpgs.begin()));
    EXPECT_EQ(document.file->content, read_file(pdfs / *pdf_names.begin()));

    // An interrupt reaches the program as a console control event: it stops and exits cleanly.
    gateway->signal(SIGINT);
    EXPECT_EQ(gateway->wait(60s), 0) << gateway->err() << read_file(log_path);
    fs::remove_all(root);
}

}  // namespace
}  // namespace zovik::e2e
