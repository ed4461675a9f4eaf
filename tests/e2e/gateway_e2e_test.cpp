// The real gateway binary: command line, start-up, interrupt and start-up failures.
#include "gateway_run.h"
#include "platform/run_command.h"

#include <gtest/gtest.h>

namespace zovik::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the built gateway as a child process and judges it by its exit code, its captured output
// and the log in a private home folder. Settings have to be on disk before the process starts, and
// output is read after it has ended. All runs inside one test share the same folder, so the tests
// that search the log in a loop delete it at the end of each round; a line left by an earlier
// round would otherwise satisfy the search.
class GatewayE2E : public ::testing::Test {
protected:
    // GatewayRun sets HOME to the "home" folder below the root, so this path has to follow from
    // that. start_gateway looks for the start-up line under the same path; a change here must be
    // made in gateway_log_path as well.
    fs::path data_dir() const { return dir_.path() / "home" / ".local" / "share" / "ZOVIK DICOM Gateway"; }
    fs::path log_file() const { return data_dir() / "logs" / "zovik_dicom_gateway.log"; }
    std::string log() const { return read_file(log_file()); }
    void write_settings(const std::string& json) { write_file(data_dir() / "settings.json", json); }

    TempDir dir_;
};

TEST_F(GatewayE2E, HelpEndsWithZero) {
    GatewayRun run(dir_.path(), {"-h"});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(10s), 0);
    // rfind with position 0 can match at the very start only, so this demands that the version
    // line comes first.
    EXPECT_EQ(run.out().rfind("ZOVIK DICOM Gateway v1.0.0\n", 0), 0u) << run.out();
    EXPECT_NE(run.out().find("--skip-whatsapp"), std::string::npos);
    // Asking for help must end before the gateway opens its log.
    EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(GatewayE2E, UsageErrorsEndWithTwo) {
    for (const auto& args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--page", "nope"}}) {
        GatewayRun run(dir_.path(), args);
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.wait(10s), 2) << args[0];
        // Usage text and error belong on standard error; standard output stays empty for callers
        // that read it.
        EXPECT_TRUE(run.out().empty()) << run.out();
        EXPECT_NE(run.err().find("Usage:"), std::string::npos) << run.err();
        EXPECT_NE(run.err().find("error"), std::string::npos) << run.err();
    }
}

// Starts, answers a C-ECHO, and shuts down in order on SIGINT and on SIGTERM.
TEST_F(GatewayE2E, InterruptShutsDownInOrderWithZero) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // A folder name the C locale cannot show comes out with "?" instead of failing.
        const std::string images = (dir_.path() / "\xd8\xb5\xd9\x88\xd8\xb1").string() + "/";
        // Ports from 21000 up to 21999 are tried. The lambda runs again for each attempt, so the
        // settings file names the port of the attempt about to start.
        StartedGateway started =
            start_gateway(dir_.path(), 21000,
                          [&](int p) {
                              write_settings("{\"scp_port\": " + std::to_string(p) +
                                             ", \"images_directory\": \"" + images + "\"}");
                          },
                          {"--no-tray", "--skip-whatsapp"}, {{"LC_ALL", "C"}, {"LANG", "C"}});
        // The pointer is tested first, since a null one must not be dereferenced; the assertion
        // also guards the reference taken next.
        ASSERT_TRUE(started.run && started.run->started());
        GatewayRun& run = *started.run;
        const int port = started.port;
        // start_gateway also returns after a failed start or a timeout, so success has to be
        // confirmed here.
        ASSERT_NE(log().find("started successfully"), std::string::npos) << run.out() << run.err();

        // The called title differs from the gateway's own ZOVIK_SCP, and the echo must still
        // succeed. The calling title is looked for in the log further down.
        const auto echo = platform::run_command(
            {"echoscu", "-aet", "ANY_MODALITY", "-aec", "WHATEVER", "127.0.0.1", std::to_string(port)}, 20s);
        EXPECT_TRUE(echo.started && echo.exit_code == 0) << echo.err << echo.error;

        run.signal(sig);
        EXPECT_EQ(run.wait(15s), 0);
        const std::string out = run.out();
        // The folder name is three letters of two bytes each. The expected text has three question
        // marks, one for each letter and not one for each byte.
        const std::string expected_lines[] = {
            "ZOVIK DICOM Gateway v1.0.0 - Starting up...\n",
            "DICOM SCP listening on ALL network interfaces, port " + std::to_string(port) + ", AE Title=ZOVIK_SCP\n",
            "Configure the modality: Called AE=ZOVIK_SCP  IP=",
            "  Port=" + std::to_string(port) + "\n",
            "On the DICOM device use Print SCP / DICOM Printer with those values, then send C-ECHO (Verification) "
            "first.\n",
            "WhatsApp client skipped (--skip-whatsapp).\n",
            "Converter watching OS temp (auto-deleted) -> " + (dir_.path() / "???").string() + "/ + ",
            "Messaging enabled (WA img/pdf=True/True, TG img/pdf=True/True)\n",
            "\nShutting down ZOVIK DICOM Gateway...\n",
        };
        // Each search resumes after the end of the previous match, so the lines must appear in
        // this order while other output may stand between them.
        std::size_t at = 0;
        for (const std::string& line : expected_lines) {
            const auto found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << out;
            at = found + line.size();
        }
        const std::string text = log();
        const auto interrupt = text.find(" - INFO - Keyboard interrupt received; shutting down...\n");
        const auto stopped = text.find(" - INFO - DICOM Print SCP stopped.\n");
        EXPECT_NE(text.find("C-ECHO received from ANY_MODALITY (127.0.0.1)"), std::string::npos) << text;
        ASSERT_NE(interrupt, std::string::npos) << text;
        ASSERT_NE(stopped, std::string::npos) << text;
        EXPECT_LT(interrupt, stopped);
        // The replacement characters concern the printed text alone: the folder on disk must carry
        // its real name.
        EXPECT_TRUE(fs::is_directory(images));
        fs::remove(log_file());
    }
}

// The listener cannot come up: the start-up failure with code 1, the reason in the log.
TEST_F(GatewayE2E, ListenerFailuresEndTheStartUpWithOne) {
    // The port stays occupied for the whole test, so neither case can find it free by chance.
    HeldPort taken(HeldPort::Mode::listening);
    const std::string cases[] = {
        "{\"scp_port\": " + std::to_string(taken.port()) + "}",
        // A documentation address that no local interface holds: binding fails locally.
        "{\"scp_port\": " + std::to_string(taken.port()) + ", \"scp_bind_host\": \"203.0.113.1\"}",
    };
    for (const std::string& settings : cases) {
        SCOPED_TRACE(settings);
        write_settings(settings);
        GatewayRun run(dir_.path(), {"--no-tray", "--skip-whatsapp"});
        ASSERT_TRUE(run.started());
        // On a timeout wait returns an empty optional, which is unequal to 1, so a gateway that
        // hangs fails here too.
        EXPECT_EQ(run.wait(30s), 1);
        EXPECT_NE(run.err().find("Startup failed: DICOM Print SCP failed to start.\n"), std::string::npos)
            << run.err();
        // Connection details must not be announced for a listener that never came up.
        EXPECT_EQ(run.out().find("Configure the modality"), std::string::npos) << run.out();
        const std::string text = log();
        EXPECT_NE(text.find(" - ERROR - DICOM Print SCP crashed: "), std::string::npos) << text;
        EXPECT_NE(text.find(" - ERROR - Startup failed: DICOM Print SCP failed to start.\n"), std::string::npos)
            << text;
        fs::remove(log_file());
    }
}

}  // namespace
}  // namespace zovik::e2e
