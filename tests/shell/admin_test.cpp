#include "shell/admin.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/env.h"
#include "platform/run_command.h"
#include "shell/console.h"
#include "shell_test_support.h"

using namespace zovik;
using namespace zovik::shell;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

TEST(ElevationCheck, TheChecksComeInTheirOrder) {
    using C = ElevationCheck;
    struct Case {
        // The rows below fill its four flags by position; going by the results they are: on
        // Windows, development launch, skipped by the environment, already administrator.
        ElevationInputs in;
        std::vector<std::string> args;
        C expected;
    };
    // Several rows give more than one reason to stay, to show which check wins. The third has the
    // skip flag, administrator rights and --skip-admin together, yet packaged_build is the answer
    // because that check comes earlier. "--skip-admin=1" does not count as the argument: the whole
    // word has to match.
    const Case cases[] = {
        {{false, true, false, false}, {}, C::not_windows},
        {{true, false, false, false}, {}, C::packaged_build},  // even for a user without rights
        {{true, false, true, true}, {"--skip-admin"}, C::packaged_build},
        {{true, true, true, false}, {}, C::skip_env},
        {{true, true, false, false}, {"--no-tray", "--skip-admin"}, C::skip_argument},
        {{true, true, false, false}, {"--skip-admin=1"}, C::elevate},
        {{true, true, false, true}, {}, C::already_admin},
        {{true, true, false, false}, {"--page", "logs"}, C::elevate},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(_elevation_check(cases[i].in, cases[i].args), cases[i].expected) << "case " << i;
}

TEST(ElevationParameters, EachArgumentIsQuotedByTheWindowsRules) {
    EXPECT_EQ(_elevation_parameters({}), "");
    EXPECT_EQ(_elevation_parameters({"--no-tray", "--page", "logs"}), "--no-tray --page logs");
    // A blank or a tab calls for quotes, and so does an empty argument, which would otherwise
    // vanish from the command line and shift those after it.
    EXPECT_EQ(_elevation_parameters({"two words", "", "tab\there"}),
              "\"two words\" \"\" \"tab\there\"");
    EXPECT_EQ(_elevation_parameters({"say \"hi\"", "C:\\dir\\", "C:\\a b\\"}),
              "\"say \\\"hi\\\"\" C:\\dir\\ \"C:\\a b\\\\\"");
    // Backslashes before a quote are doubled and the quote gets one more: the two here become 2 x
    // 2 + 1 = 5.
    EXPECT_EQ(_elevation_parameters({"a\\\\\"b"}), "\"a\\\\\\\\\\\"b\"");
}

TEST(WindowlessVariant, OnlyOnWindowsWithTheVariantPresent) {
    const auto dir = platform::system_temp_dir() /
                     ("zovik_windowless_" + std::to_string(platform::current_process_id()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "zovik.exe") << "x";
    std::ofstream(dir / "zovikw.exe") << "x";
    std::ofstream(dir / "lonely.exe") << "x";
    // Letters outside the ANSI code page survive in the variant's name.
    const auto arabic = dir / utf8_path("بوابة.exe"), arabic_w = dir / utf8_path("بوابةw.exe");
    std::ofstream(arabic) << "x";
    std::ofstream(arabic_w) << "x";
    EXPECT_EQ(_windowless_variant(arabic, true), arabic_w);
    EXPECT_EQ(_windowless_variant(dir / "zovik.exe", true), dir / "zovikw.exe");
    EXPECT_EQ(_windowless_variant(dir / "zovikw.exe", true), dir / "zovikw.exe");
    EXPECT_EQ(_windowless_variant(dir / "zovik.exe", false), dir / "zovik.exe");
    EXPECT_EQ(_windowless_variant(dir / "lonely.exe", true), dir / "lonely.exe");
    std::filesystem::remove_all(dir);
}

namespace {

class ElevatedRelaunch : public TempDirTest {
  protected:
    // Unset before the base class cleans up, so no later helper is pointed at this test's record.
    void TearDown() override {
        platform::unset_env("SHELL_RECORD_FILE");
        TempDirTest::TearDown();
    }
};

}  // namespace

// On Windows the relaunch really goes through ShellExecuteW "runas" (Wine starts the program
// without a prompt): the started program receives the arguments unchanged. Elsewhere the call is
// not available, which ends with status 1 and the message for it.
TEST_F(ElevatedRelaunch, StartsTheProgramWithTheArgumentsOrSaysWhy) {
    const auto record = dir_ / "record.txt";
    platform::set_env("SHELL_RECORD_FILE", path_utf8(record));
    // Each of these is easily damaged on the way: a blank, an empty text, inner quotes, a
    // backslash before the closing quote, and letters outside ASCII.
    const std::vector<std::string> args = {"--no-tray",  "two words", "",
                                           "say \"hi\"", "C:\\a b\\", "عربي"};
    test::StderrCapture capture(dir_ / "stderr.txt");
    const int status = _relaunch_elevated(helper_program("shell_record_args"), args, dir_);
    const std::string err = capture.text();
    if (!platform::is_windows()) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, std::string(ELEVATION_UNAVAILABLE) + "\n");
        return;
    }
    EXPECT_EQ(status, 0) << err;
    // Status 0 says that the program was started, not that it has finished, so the record is
    // waited for.
    const auto got = test::wait_for_record(record, 20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, args);
}

TEST_F(ElevatedRelaunch, AFailedStartEndsWithTheDeclinedMessage) {
    if (!platform::is_windows()) GTEST_SKIP() << "ShellExecuteW exists only on Windows";
    test::StderrCapture capture(dir_ / "stderr.txt");
    // A program that does not exist makes the start fail without anyone declining; the message and
    // status are the same as for a refused prompt.
    const int status = _relaunch_elevated(dir_ / "missing.exe", {"--no-tray"}, dir_);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(capture.text(), std::string(ELEVATION_DECLINED) + "\n");
}

namespace {

class ConsoleRelaunch : public TempDirTest {
  protected:
    void TearDown() override {
        for (const char* v : {"SHELL_RECORD_FILE", "ZOVIK_DEV_LAUNCH", "ZOVIK_WINDOWLESS"})
            platform::unset_env(v);
        TempDirTest::TearDown();
    }
};

}  // namespace

// A development launch on Windows starts its console-less variant once, with the same arguments and
// the marker, and ends with 0; the packaged build, the marked copy and other systems stay.
TEST_F(ConsoleRelaunch, OnlyAnUnmarkedDevelopmentLaunchOnWindowsRelaunches) {
    struct Case {
        const char* dev_launch;  // ZOVIK_DEV_LAUNCH
        const char* marker;      // ZOVIK_WINDOWLESS, nullptr: unset
        bool relaunched;
    };
    // The marker counts as "1" or as "yes" with blanks around it, but "TRUE" in capitals does not,
    // so that row relaunches on Windows. On other systems every row stays.
    const Case cases[] = {{"1", nullptr, platform::is_windows()},
                          {"", nullptr, false},
                          {"1", "1", false},
                          {"1", " yes ", false},
                          {"1", "TRUE", platform::is_windows()}};
    const std::vector<std::string> args = {"--page", "two words", ""};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        // One record for each case, so that an earlier one cannot be taken for the result of this
        // round.
        const auto record = dir_ / ("record" + std::to_string(i) + ".txt");
        platform::set_env("SHELL_RECORD_FILE", path_utf8(record));
        platform::set_env("ZOVIK_DEV_LAUNCH", c.dev_launch);
        if (c.marker)
            platform::set_env("ZOVIK_WINDOWLESS", c.marker);
        else
            platform::unset_env("ZOVIK_WINDOWLESS");
        // A successful relaunch ends the process that asked for it, so a separate probe program
        // does the asking and not the test itself.
        std::vector<std::string> argv = {helper_program("relaunch_probe").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = platform::run_command(argv, 20s);
        ASSERT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.exit_code, 0);
        // The exit code is 0 either way; only the word "stayed" in the output tells whether the
        // probe went on.
        EXPECT_EQ(run.out.find("stayed") != std::string::npos, !c.relaunched) << run.out;
        if (!c.relaunched) continue;
        const auto got = test::wait_for_record(record, 20s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->args, args);
        // The copy carries the marker, which is what keeps it from starting yet another copy, as
        // in the third row. In the "TRUE" row the old value has been replaced.
        EXPECT_EQ(got->values.at("ZOVIK_WINDOWLESS"), "1");
        EXPECT_EQ(utf8_path(got->values.at("cwd")), helper_program("relaunch_probe").parent_path());
    }
}
