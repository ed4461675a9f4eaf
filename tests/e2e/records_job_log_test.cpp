// A print from a DICOM client through the real gateway binary ends as job rows in jobs.db.
#include <algorithm>
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_dirs.h"
#include "ports.h"
#include "runtime/clock.h"
#include "ui/views/job_log_model.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real gateway and print client as child processes under a throwaway home folder and
// checks what a print leaves in jobs.db. The tests start the gateway, print to it, then poll the
// database, because the rows are written by another process. The fixture holds the folders, the
// chosen port and the gateway's process id, which the start, print, wait and clean-up steps share.
// One test also feeds the gateway's databases to the job log model, and another starts with a
// jobs.db that is not a database.
const std::string kGateway = zovik::test::in_binary_dir("bin/zovik-dicom-gateway");
const std::string kPrintClient = zovik::test::in_binary_dir("bin/zovik_print_client");

// A file that cannot be opened reads as an empty string, so callers can poll gateway.out before it
// exists.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a program with HOME and TMPDIR inside the test folder; output goes to log_file.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& home, const fs::path& log_file) {
    // The parent gets the child's id, or -1 when the fork fails; everything below runs only in the
    // child, so these environment changes do not reach the test process.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", (home / "tmp").c_str(), 1);
    unsetenv("ZOVIK_DEV_LAUNCH");
    unsetenv("DISPLAY");
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Both streams share one descriptor, so errors and normal output land in the same file in the
    // order written. The file is opened for appending, so a second print adds to client.out.
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit ends the child without running the test process's exit
    // handlers; wait_exit then reports 127.
    _exit(127);
}

// Blocks until the child ends. A normal exit gives its own code; death by a signal gives 128 plus
// the signal number, so SIGKILL (9) gives 137 and never looks like success.
int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class GatewayJobLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zovik_e2e_records_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        fs::create_directories(home / "tmp");
        data = home / ".local" / "share" / "ZOVIK DICOM Gateway";
        // The folder must exist before the gateway runs, because settings.json, and in one test
        // jobs.db, are written into it first and ofstream creates no folders.
        fs::create_directories(data);
    }

    // Called again for every candidate port, replacing the previous file. No output folders are
    // set here, so the films go to the gateway's default place under the data folder.
    void write_settings(int scp_port) {
        std::ofstream(data / "settings.json")
            << "{\"scp_port\": " << scp_port
            << ", \"print_enabled\": false, \"whatsapp_image_enabled\": false, "
               "\"whatsapp_pdf_enabled\": false,"
               " \"telegram_image_enabled\": false, \"telegram_pdf_enabled\": false}";
    }

    void TearDown() override {
        // -1 means there is no child to stop. The check matters because kill with -1 would signal
        // every process this user may signal.
        if (gateway > 0) {
            kill(gateway, SIGINT);
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            int status = 0;
            // waitpid gives 0 while the gateway still runs and its id once it has ended, which
            // also reaps it.
            while (waitpid(gateway, &status, WNOHANG) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
            }
            // Gives 0 only if the gateway outlived the 15 seconds. If the loop already reaped it,
            // this returns -1 and the forced kill is skipped.
            if (waitpid(gateway, &status, WNOHANG) == 0) {
                kill(gateway, SIGKILL);
                waitpid(gateway, &status, 0);
            }
            // Read after the process has ended, so reports that a sanitizer prints at exit are
            // included.
            const std::string out = read_all(home / "gateway.out");
            EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
            EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
        }
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // Starts the gateway on a free port of 26000-26999 and waits until it has started; one that
    // ends because another process took that port in between is started again on another.
    void start_gateway() {
        bool exited = false;
        port = zovik::test::start_on_free_port(26000, [&](int candidate) {
            write_settings(candidate);
            // Output is appended, so text left by an earlier attempt could be taken for this one's
            // start message or address error.
            fs::remove(home / "gateway.out");
            gateway =
                spawn({kGateway, "--no-tray", "--skip-whatsapp", "--no-autostart", "--skip-admin"},
                      home, home / "gateway.out");
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (read_all(home / "gateway.out").find("started successfully") ==
                       std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                int status = 0;
                // The child is reaped here, so its id is cleared at once; otherwise TearDown could
                // signal an unrelated process that was given the same number.
                if (waitpid(gateway, &status, WNOHANG) == gateway) {
                    gateway = -1;
                    if (zovik::test::says_address_in_use(read_all(home / "gateway.out")))
                        return false;
                    // The gateway ended for a reason other than a taken port. Returning true stops
                    // the search for ports, and the flag makes the assertion below fail with the
                    // output.
                    exited = true;
                    return true;
                }
                std::this_thread::sleep_for(100ms);
            }
            return true;
        });
        ASSERT_FALSE(exited) << read_all(home / "gateway.out");
        ASSERT_NE(read_all(home / "gateway.out").find("started successfully"), std::string::npos)
            << read_all(home / "gateway.out");
    }

    void print(const std::string& patient_name) {
        const pid_t client = spawn({kPrintClient, "--port", std::to_string(port), "--patient-id",
                                    "E2E-1", "--patient-name", patient_name},
                                   home, home / "client.out");
        ASSERT_EQ(wait_exit(client), 0) << read_all(home / "client.out");
    }

    // The job rows once `count` of them exist (or whatever exists after the time-out).
    struct Row {
        // Filled by position in wait_for_rows, so the member order must match the column order of
        // its SELECT.
        std::string status, patient_name, error_message, message, jpg_path, pdf_path, dicom_path;
        int printed = -1;
    };
    // The rows once there are `count` of them and every one has its final status.
    std::vector<Row> wait_for_rows(std::size_t count, std::chrono::seconds timeout = 60s) {
        std::vector<Row> rows;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            rows.clear();
            try {
                if (fs::exists(data / "jobs.db")) {
                    SQLite::Database db(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
                    SQLite::Statement q(
                        db,
                        "SELECT status, patient_name, error_message, message, jpg_path, pdf_path,"
                        " dicom_path, printed FROM jobs ORDER BY id");
                    while (q.executeStep()) {
                        rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                                        q.getColumn(2).getString(), q.getColumn(3).getString(),
                                        q.getColumn(4).getString(), q.getColumn(5).getString(),
                                        q.getColumn(6).getString(), q.getColumn(7).getInt()});
                    }
                }
            } catch (const std::exception&) {
                // A read that fails midway, for instance while the table does not exist yet, must
                // not leave a partial list; the next round starts afresh.
                rows.clear();
            }
            // A converted file's row says "pending" until its delivery has been tried.
            if (rows.size() >= count &&
                std::none_of(rows.begin(), rows.end(),
                             [](const Row& r) { return r.status == "pending"; }))
                break;
            std::this_thread::sleep_for(200ms);
        }
        return rows;
    }

    fs::path home, data;
    int port = 0;
    pid_t gateway = -1;
};

TEST_F(GatewayJobLogTest, PrintedFilmIsRecordedAsConvertedJob) {
    ASSERT_TRUE(fs::exists(kPrintClient)) << kPrintClient;
    start_gateway();
    EXPECT_TRUE(fs::exists(data / "contacts.db"));  // created at start-up, before any service
    print("أحمد إبراهيم");
    // One printed image box, one conversion, one row.
    const auto rows = wait_for_rows(1);
    ASSERT_EQ(rows.size(), 1u) << read_all(home / "gateway.out");
    for (const Row& row : rows) {
        EXPECT_EQ(row.status, "converted");
        EXPECT_EQ(row.printed, 1);
        EXPECT_EQ(row.error_message, "Conversion completed");
        EXPECT_EQ(row.message, "Conversion completed");
        EXPECT_EQ(row.patient_name, "أحمد_إبراهيم");  // the converter's person-name token
        EXPECT_TRUE(fs::exists(row.jpg_path)) << row.jpg_path;
        EXPECT_TRUE(fs::exists(row.pdf_path)) << row.pdf_path;
        EXPECT_NE(row.dicom_path.find("print_"), std::string::npos) << row.dicom_path;
    }
    // Once a later print is recorded, the watcher has scanned again since the first one was
    // recorded (older files come first in a scan): nothing of the first print is recorded twice.
    print("Later Film");
    // With one row from the first film this waits for two. Rows come in id order, so index 0 must
    // be the first patient and index 1 the later one.
    const auto all = wait_for_rows(2 * rows.size());
    ASSERT_EQ(all.size(), 2 * rows.size()) << read_all(home / "gateway.out");
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].patient_name, i < rows.size() ? "أحمد_إبراهيم" : "Later_Film") << i;
}

// What the operator then sees: the print's card in the job log page, and its PDF opened from it.
TEST_F(GatewayJobLogTest, APrintThroughTheGatewayAppearsInTheJobLogPage) {
    ASSERT_TRUE(fs::exists(kPrintClient)) << kPrintClient;
    start_gateway();
    using namespace zovik;
    print("سارة محمود");
    const auto rows = wait_for_rows(1);
    ASSERT_EQ(rows.size(), 1u) << read_all(home / "gateway.out");
    std::vector<std::string> opened;
    views::JobLogModel::Options o;
    o.jobs = std::make_shared<JobsDB>(data / "jobs.db");
    o.contacts = std::make_shared<ContactsDB>(data / "contacts.db");
    o.settings_path = data / "settings.json";
    o.today = timefmt::utc_date(std::chrono::system_clock::now());
    // Runs posted work at once on the calling thread, as no event loop runs here to take it.
    o.post = [](std::function<void()> f) { f(); };
    // Records the path and reports success instead of launching a viewer.
    o.open = [&](const std::string& path) {
        opened.push_back(path);
        return true;
    };
    o.printers = [] { return std::vector<std::string>{}; };
    views::JobLogModel log(std::move(o));
    log.refresh();
    ASSERT_EQ(log.cards().size(), 1u) << log.summary();
    const views::JobCard& card = log.cards()[0];
    // Number and name each keep their own direction (marks around them).
    EXPECT_EQ(card.title,
              "\u200E#" + std::to_string(card.job.id) + "\u200E  \u200Fسارة_محمود\u200F");
    // substr counts bytes: the text up to "PDF" takes 15, the two spaces 2, the middle dot 2 in
    // UTF-8 and the last space 1, making 20.
    EXPECT_EQ(card.files.substr(0, 20), "Files: JPG, PDF  · ");
    log.open_job_file(card.job.id, "pdf");
    EXPECT_EQ(opened, std::vector<std::string>{rows[0].pdf_path});
}

TEST_F(GatewayJobLogTest, JobsFileThatIsNotSQLiteDoesNotStopConverting) {
    ASSERT_TRUE(fs::exists(kPrintClient)) << kPrintClient;
    // The temporary stream closes at the end of this statement, so all 4096 bytes are on disk
    // before the gateway starts.
    std::ofstream(data / "jobs.db") << std::string(4096, 'x');
    start_gateway();
    print("Broken Jobs");
    std::error_code ec;
    // The broken file is moved aside at start and a new one made: the film gets its row there
    // and its temp file goes.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto recorded = [&] {
        try {
            SQLite::Database db(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
            return db.execAndGet("SELECT count(*) FROM jobs").getInt() == 1;
        } catch (const std::exception&) {
            // The new database may not be readable yet; that counts as not recorded, so the loop
            // below tries again.
            return false;
        }
    };
    while (std::chrono::steady_clock::now() < deadline && !recorded())
        std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(recorded()) << read_all(home / "gateway.out");
    std::size_t moved = 0;
    for (const auto& e : fs::directory_iterator(data, ec))
        moved += e.path().filename().string().starts_with("jobs.db.corrupt-");
    EXPECT_EQ(moved, 1u);
    // Starts at 1 so that the loop looks at the folder at least once. The temp file may outlast
    // its job row for a moment, hence up to 10 seconds of polling.
    std::size_t temp_files = 1;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         temp_files != 0 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
        // Reset on each pass, so the final value is the latest count and not a sum over passes.
        temp_files = 0;
        for (const auto& e : fs::directory_iterator(home / "tmp" / ("zovik_dicom_gateway-" + std::to_string(::geteuid())), ec))
            temp_files += e.path().extension() == ".dcm";
    }
    EXPECT_EQ(temp_files, 0u);
    std::size_t jpgs = 0;
    for (const auto& e : fs::recursive_directory_iterator(data / "Dicom", ec)) {
        if (e.path().extension() == ".jpg") ++jpgs;
    }
    EXPECT_GE(jpgs, 1u);
    // 0 means the child exists and has not ended; an exited gateway would give its id instead.
    EXPECT_EQ(waitpid(gateway, nullptr, WNOHANG), 0);  // still running
}

}  // namespace
