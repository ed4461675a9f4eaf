#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "helpers/args.h"
#include "platform/run_command.h"
#include "test_support.h"

#ifndef _WIN32
#include <fstream>
#endif

using namespace zovik::platform;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

namespace {

// True once the process has ended. On Linux an ended process whose new parent never reaps it
// stays a zombie that still answers signal 0, so its state is looked at as well.
bool has_ended(long pid) {
    if (!process_alive(pid)) return true;
#ifndef _WIN32
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    auto close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) return true;
    return content[close + 2] == 'Z' || content[close + 2] == 'X';
#else
    return false;
#endif
}

bool ends_within(long pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_ended(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return has_ended(pid);
}

class ProcessTest : public TempDirTest {};

}  // namespace

TEST(Process, ChildAnswersThroughItsPipes) {
    auto p = start_child({"echo"});
    ASSERT_TRUE(p);
    std::string line;
    for (std::string text : {"first", "", "zweite Zeile", "ثالث"}) {
        ASSERT_TRUE(p->write_line(text));
        ASSERT_EQ(p->read_line(line, 10s), ReadStatus::line);
        EXPECT_EQ(line, "echo:" + text);
    }
    // Nothing more to read yet: the read gives up after its time-out.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p->read_line(line, 100ms), ReadStatus::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
    p->close_stdin();
    EXPECT_EQ(p->read_line(line, 10s), ReadStatus::closed);
    EXPECT_EQ(p->wait(10s), 0);
    EXPECT_FALSE(p->write_line("after the end"));
}

// A child that takes its standard streams as a line channel: its console lines go to standard
// error, so the parent reads only the channel's lines.
TEST(StdioChannel, ConsoleLinesNeverMixIntoTheChannel) {
    auto p = start_child({"channel"});
    ASSERT_TRUE(p);
    std::string line;
    for (std::string text : {"{\"op\": \"stop\"}", "", "عربي"}) {
        ASSERT_TRUE(p->write_line(text));
        ASSERT_EQ(p->read_line(line, 10s), ReadStatus::line);
        EXPECT_EQ(line, "chan:" + text);
    }
    p->close_stdin();
    EXPECT_EQ(p->read_line(line, 10s), ReadStatus::closed);
    EXPECT_EQ(p->wait(10s), 0);
}

// The DevTools pipe layout: the child reads one extra pipe and writes the other, named to it by
// placeholder, while its standard streams keep working.
TEST(Process, ExtraPipesCarryBytesBothWays) {
    ProcessOptions o;
    o.program = helper_program("platform_test_child");
    o.args = {"relay", "{pipe:0}", "{pipe:1}"};
    o.out = ChildStream::pipe;
    o.err = ChildStream::null;
    o.extra_pipes = {PipeDirection::to_child, PipeDirection::from_child};
    std::string error;
    auto p = Process::start(o, &error);
    ASSERT_TRUE(p) << error;
    std::string sent;
    for (int i = 0; i < 2000; ++i) sent += "{\"id\":" + std::to_string(i) + ",\"t\":\"نص\"}" + '\0';
    ASSERT_TRUE(p->write_pipe(0, sent));
    p->close_pipe(0);
    std::string got;
    while (p->read_pipe(1, got, 10s) == ReadStatus::line) {
    }
    EXPECT_EQ(got, sent);
    std::string line;
    ASSERT_EQ(p->read_line(line, 10s), ReadStatus::line);
    EXPECT_EQ(line, std::to_string(sent.size()));
    EXPECT_EQ(p->wait(10s), 0);
    // The child's end is gone: writes fail instead of raising SIGPIPE, a missing pipe is refused.
    EXPECT_FALSE(p->write_pipe(0, "late"));
    EXPECT_FALSE(p->write_pipe(7, "none"));
    EXPECT_EQ(p->read_pipe(7, got, 10ms), ReadStatus::closed);
}

TEST(Process, PipePlaceholdersAreReplaced) {
    const std::vector<std::string> values = {"3", "4"};
    const struct {
        std::string arg, expected;
    } cases[] = {
        {"--remote-debugging-io-pipes={pipe:0},{pipe:1}", "--remote-debugging-io-pipes=3,4"},
        {"{pipe:1}", "4"},
        {"{pipe:2}", "{pipe:2}"},
        {"{pipe:x}", "{pipe:x}"},
        {"{pipe:0", "{pipe:0"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(substitute_pipe_placeholders(c.arg, values), c.expected) << c.arg;
}

TEST(Process, ExitCodePidAndLiveness) {
    auto p = start_child({"pid"});
    ASSERT_TRUE(p);
    std::string line;
    ASSERT_EQ(p->read_line(line, 10s), ReadStatus::line);
    EXPECT_EQ(std::stol(line), p->pid());
    EXPECT_EQ(p->wait(10s), 0);

    auto q = start_child({"exit", "7"}, false);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->wait(10s), 7);
    EXPECT_FALSE(q->running());

    EXPECT_TRUE(process_alive(current_process_id()));
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(-5));
}

TEST(Process, WaitTimesOutAndTerminateEndsTheChild) {
    auto p = start_child({"stdin-eof"});
    ASSERT_TRUE(p);
    const long pid = p->pid();
    // Fully started first (Wine leaves the hidden console's host behind when a child dies while
    // it is still being set up).
    std::string line;
    ASSERT_EQ(p->read_line(line, 20s), ReadStatus::line);
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(p->wait(150ms), std::nullopt);
    EXPECT_TRUE(p->running());
    p->terminate();
    EXPECT_FALSE(p->running());
    EXPECT_TRUE(p->wait(0ms).has_value());
    EXPECT_TRUE(ends_within(pid, 5s));
}

TEST_F(ProcessTest, EnvironmentOverridesAndWorkingFolder) {
    ASSERT_TRUE(set_env("ZOVIK_TEST_INHERITED", "from parent"));
    ASSERT_TRUE(set_env("ZOVIK_TEST_REMOVED", "present"));
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"env", "ZOVIK_TEST_INHERITED"}, "from parent"},
        {{"env", "ZOVIK_TEST_SET"}, "قيمة set"},
        {{"env", "ZOVIK_TEST_REMOVED"}, "<unset>"},
        {{"cwd"}, path_utf8(std::filesystem::canonical(dir_))},
    };
    for (const auto& c : cases) {
        ProcessOptions o;
        // Named relative to our working folder, which is not the child's.
        o.program = std::filesystem::path(".") /
                    std::filesystem::relative(helper_program("platform_test_child"));
        o.args = c.args;
        o.env = {{"ZOVIK_TEST_SET", "قيمة set"}, {"ZOVIK_TEST_REMOVED", std::nullopt}};
        o.working_dir = dir_;
        o.out = ChildStream::pipe;
        std::string error;
        auto p = Process::start(o, &error);
        ASSERT_TRUE(p) << error;
        std::string line;
        ASSERT_EQ(p->read_line(line, 10s), ReadStatus::line) << c.args[0];
        if (c.args[0] == "cwd")
            EXPECT_EQ(path_utf8(std::filesystem::canonical(utf8_path(line))), c.expected);
        else
            EXPECT_EQ(line, c.expected) << c.args[1];
        EXPECT_EQ(p->wait(10s), 0);
    }
    unset_env("ZOVIK_TEST_INHERITED");
    unset_env("ZOVIK_TEST_REMOVED");
}

TEST(Process, StartFailuresAreReported) {
    std::string error;
    ProcessOptions o;
    o.program = helper_program("no_such_program");
    EXPECT_FALSE(Process::start(o, &error));
    EXPECT_FALSE(error.empty());

    error.clear();
    o.program = helper_program("platform_test_child");
    o.working_dir = "/no/such/folder/at/all";
    EXPECT_FALSE(Process::start(o, &error));
    EXPECT_FALSE(error.empty());
}

// A program installed below a folder with Arabic letters (a profile named in Arabic) starts, by
// both ways of starting one, and gets its arguments and working folder whole.
TEST_F(ProcessTest, AProgramInAFolderWithArabicLettersStarts) {
    const auto folder = dir_ / utf8_path("برامج المستخدم");
    std::filesystem::create_directories(folder);
    const auto program = folder / helper_program("platform_test_child").filename();
    std::filesystem::copy_file(helper_program("platform_test_child"), program);

    ProcessOptions o;
    o.program = program;
    o.args = {"cwd"};
    o.working_dir = folder;
    o.out = ChildStream::pipe;
    std::string error, line;
    auto p = Process::start(o, &error);
    ASSERT_TRUE(p) << error;
    ASSERT_EQ(p->read_line(line, 10s), ReadStatus::line);
    EXPECT_EQ(std::filesystem::canonical(utf8_path(line)), std::filesystem::canonical(folder));
    EXPECT_EQ(p->wait(10s), 0);

    const auto r = run_command({path_utf8(program), "args", "عربي"}, 30s);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, to_hex("عربي") + "\n");
}

TEST(Process, ChildSeesEndOfInputWhenTheParentClosesIt) {
    auto p = start_child({"stdin-eof"});
    ASSERT_TRUE(p);
    std::string line;
    ASSERT_EQ(p->read_line(line, 10s), ReadStatus::line);
    EXPECT_EQ(line, "ready");
    EXPECT_EQ(p->read_line(line, 200ms), ReadStatus::timeout);
    p->close_stdin();
    ASSERT_EQ(p->read_line(line, 10s), ReadStatus::line);
    EXPECT_EQ(line, "eof");
    EXPECT_EQ(p->wait(10s), 0);
}

TEST(Process, OwnExecutableIsTheDefaultProgram) {
    // This test program started again with a filter that matches no test: it lists nothing and
    // ends with 0.
    ProcessOptions o;
    o.args = {"--gtest_filter=NoSuchSuite.NoSuchTest"};
    o.out = ChildStream::pipe;
    std::string error;
    auto p = Process::start(o, &error);
    ASSERT_TRUE(p) << error;
    std::string all, line;
    while (p->read_line(line, 30s) == ReadStatus::line) all += line + "\n";
    EXPECT_EQ(p->wait(30s), 0);
    EXPECT_NE(all.find("0 tests"), std::string::npos) << all;
}

TEST(Process, KillWithParentEndsTheChildWhenItsParentIsKilled) {
    auto parent = start_child({"parent"});
    ASSERT_TRUE(parent);
    std::string line;
    ASSERT_EQ(parent->read_line(line, 20s), ReadStatus::line);
    ASSERT_EQ(line.rfind("error", 0), std::string::npos) << line;
    const long grandchild = std::stol(line);
    ASSERT_GT(grandchild, 0);
    // It runs while its parent runs...
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(has_ended(grandchild));
    // ...and ends when the parent is killed without any chance to clean up.
    parent->terminate();
    EXPECT_TRUE(ends_within(grandchild, 10s));
}
