#include "platform/run_command.h"

#include "helpers/args.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace zovik::platform;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

namespace {

std::string child() { return helper_program("platform_test_child").string(); }

std::string to_hex_line(const std::string& s) { return to_hex(s) + "\n"; }

}  // namespace

// "args" splits the child's wide command line itself; "program-args" takes what the platform
// layer gives a program's main (on Windows not the ANSI argv, which turns Arabic into '?').
TEST(RunCommand, QuotingRoundTripsThroughARealChild) {
    for (const char* mode : {"args", "program-args"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> argv = {child(), mode};
        argv.insert(argv.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
        auto r = run_command(argv, 30s);
        ASSERT_TRUE(r.started) << r.error;
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string expected;
        for (const auto& a : kAwkwardArguments) expected += to_hex_line(a);
        EXPECT_EQ(r.out, expected);
    }
}

TEST(RunCommand, CapturesExitCodeAndBothStreamsWithoutDeadlock) {
    // Far more than a pipe buffer on each stream.
    auto r = run_command({child(), "flood", "1000000"}, 60s);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(1000000, 'o'));
    EXPECT_EQ(r.err, std::string(1000000, 'e'));

    auto e = run_command({child(), "exit", "3"}, 30s);
    ASSERT_TRUE(e.started);
    EXPECT_EQ(e.exit_code, 3);
    EXPECT_TRUE(e.out.empty());
}

TEST(RunCommand, SleeperPastTheTimeOutIsStoppedAndReported) {
    auto t0 = std::chrono::steady_clock::now();
    // Long enough for the child to be fully started (Wine leaves the hidden console's host
    // behind when a child dies while it is still being set up).
    auto r = run_command({child(), "sleep", "60000"}, 2500ms);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.out.find("slept"), std::string::npos);
    EXPECT_LT(took, 30s);

    auto quick = run_command({child(), "sleep", "10"}, 30s);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.exit_code, 0);
    EXPECT_EQ(quick.out.substr(0, 5), "slept");
}

TEST(RunCommand, MissingProgramIsNotStarted) {
    auto r = run_command({helper_program("no_such_program").string(), "x"}, 5s);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
    auto empty = run_command({}, 5s);
    EXPECT_FALSE(empty.started);
    EXPECT_FALSE(empty.error.empty());
}
