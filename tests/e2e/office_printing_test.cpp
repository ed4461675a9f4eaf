// With print_enabled on, a DICOM print through the real gateway binary ends on paper: a PDF in the
// output folder of the private CUPS scheduler's default cups-pdf queue.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_dirs.h"
#include "gateway_run.h"
#include "platform/run_command.h"
#include "private_cups.h"
#include "runtime_files.h"

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;

// Plays one print through separate processes: a private print scheduler, the gateway started on
// settings written beforehand, and a print client. The port chosen here goes both into the
// settings and onto the client's command line, and the gateway's data folder under the temporary
// root is read back at the end. The checks follow the film outwards, from the PDF and the log to
// the job row and the exit status, polling where another process may still be at work.
const std::string kPrintClient = test::in_binary_dir("bin/zovik_print_client");

// Makes one loopback connection and closes it without sending anything, so true means only that
// something accepts on the port. If no socket could be made, connect fails on the descriptor -1
// and the result is false.
bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(OfficePrinting, AConvertedFilmIsPrintedOnTheDefaultQueue) {
    if (!test::PrivateCups::available()) GTEST_SKIP() << "needs cupsd with cups-pdf, run as root";
    test::PrivateCups cups;  // sets CUPS_SERVER, which the gateway inherits
    TempDir root;
    const fs::path data = root.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway";
    fs::create_directories(data);
    const int port = free_port_in(28000);
    // The messaging channels are off, which leaves the printer as the film's only way out among
    // these settings.
    const nlohmann::ordered_json settings{{"scp_port", port},
                                          {"print_enabled", true},
                                          {"selected_printer", ""},
                                          {"whatsapp_image_enabled", false},
                                          {"whatsapp_pdf_enabled", false},
                                          {"telegram_image_enabled", false},
                                          {"telegram_pdf_enabled", false}};
    write_file(data / "settings.json", settings.dump(2));

    GatewayRun gateway(root.path(),
                       {"--no-tray", "--skip-whatsapp", "--no-autostart", "--skip-admin"});
    // An early exit of the gateway also ends the wait, instead of using up the 30 seconds.
    ASSERT_TRUE(eventually([&] { return port_open(port) || gateway.wait(0ms); }, 30s))
        << gateway.err();
    const auto r = platform::run_command({kPrintClient, "--port", std::to_string(port),
                                          "--patient-id", "PR-1", "--patient-name", "PaperPrint"},
                                         60s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << r.error;

    const auto printed = cups.wait_for_output(1, 60s);
    ASSERT_FALSE(printed.empty()) << gateway.err();
    // The patient name sent by the client ties this PDF to this print.
    EXPECT_NE(printed[0].filename().string().find("PaperPrint"), std::string::npos) << printed[0];
    EXPECT_NE(gateway.err().find("Printed via lp: "), std::string::npos) << gateway.err();

    // The office print's own column says the paper came out.
    std::string office_print;
    // The PDF can appear before the gateway has recorded the result, hence the polling. Each try
    // opens the database afresh, read-only, and waits up to 2000 ms on a lock.
    EXPECT_TRUE(eventually(
        [&] {
            SQLite::Database db(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
            office_print = db.execAndGet("SELECT office_print FROM jobs").getString();
            return office_print == "printed";
        },
        20s))
        << office_print;
    SQLite::Database db(data / "jobs.db", SQLite::OPEN_READONLY, 2000);
    SQLite::Statement q(db, "SELECT printed, patient_name FROM jobs ORDER BY id");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 1);
    EXPECT_EQ(q.getColumn(1).getString(), "PaperPrint");

    // Comes last, since the checks above need a running gateway; status 0 within 20 seconds shows
    // that it ended by itself on SIGINT.
    gateway.signal(SIGINT);
    EXPECT_EQ(gateway.wait(20s), 0) << gateway.err();
}

}  // namespace
}  // namespace zovik::e2e
