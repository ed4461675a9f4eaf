#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "platform/env.h"
#include "shell/switches.h"
#include "shell_test_support.h"

using namespace zovik;
using namespace zovik::shell;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

TEST(Switches, OnlyTheThreeLowerCaseSpellingsSwitchOn) {
    struct Case {
        const char* value;
        bool on;
    };
    // White space around the value is dropped, but what remains must match exactly: " true\t"
    // becomes "true" and is on, while "1 1" keeps its inner space and is off.
    const Case cases[] = {{"1", true},    {"yes", true},   {"true", true},   {" true\t", true},
                          {"\n1 ", true}, {"TRUE", false}, {"Yes", false},   {"0", false},
                          {"", false},    {"on", false},   {"truee", false}, {"1 1", false}};
    for (const auto& c : cases) EXPECT_EQ(switch_value_on(c.value), c.on) << "'" << c.value << "'";
}

namespace {

class LogonTask : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        platform::set_env("FAKE_SCHTASKS_LOG", path_utf8(dir_ / "calls.log"));
        platform::set_env("FAKE_SCHTASKS_STORE", path_utf8(dir_ / "tasks.txt"));
    }
    void TearDown() override {
        // FAKE_SCHTASKS_MODE is set by a test and not by SetUp, yet it is cleared here: the helper
        // falls back to "ok" only when it is unset, so a leftover "refused" would fail the next
        // registration.
        for (const char* v : {"FAKE_SCHTASKS_LOG", "FAKE_SCHTASKS_STORE", "FAKE_SCHTASKS_MODE"})
            platform::unset_env(v);
        TempDirTest::TearDown();
    }
    // A file that cannot be opened gives an empty list, just as an empty file does.
    static std::vector<std::string> lines_of(const std::filesystem::path& p) {
        std::vector<std::string> out;
        std::ifstream in(p);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void register_task(const std::string& command) {
        _register_logon_task(helper_program("fake_schtasks").string(), TASK_NAME, command, 20s);
    }
};

}  // namespace

// The arguments reach the tool one by one (quoted by the Windows rules on Windows), and a second
// registration replaces the first task.
TEST_F(LogonTask, RegistersWithTheArgumentsAndReplacesTheTask) {
    const std::string first =
        _autostart_launch_command("C:\\Program Files\\ZOVIK DICOM Gateway\\zovik.exe");
    EXPECT_EQ(first, "\"C:\\Program Files\\ZOVIK DICOM Gateway\\zovik.exe\"");
    const std::string second = _autostart_launch_command("D:\\moved \"here\"\\zovik.exe");
    test::LogCapture log("autostart");
    register_task(first);
    register_task(second);

    const auto calls = lines_of(dir_ / "calls.log");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "/Create|/TN|ZOVIK DICOM Gateway|/TR|" + first + "|/SC|ONLOGON|/IT|/F");
    EXPECT_EQ(calls[1], "/Create|/TN|ZOVIK DICOM Gateway|/TR|" + second + "|/SC|ONLOGON|/IT|/F");
    EXPECT_EQ(lines_of(dir_ / "tasks.txt"),
              std::vector<std::string>{"ZOVIK DICOM Gateway|" + second});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info|Windows auto-start registered (task: ZOVIK DICOM Gateway)",
                               "info|Windows auto-start registered (task: ZOVIK DICOM Gateway)"}));

    EXPECT_TRUE(_delete_logon_task(helper_program("fake_schtasks").string(), TASK_NAME, 20s));
    EXPECT_EQ(lines_of(dir_ / "calls.log").back(), "/Delete|/TN|ZOVIK DICOM Gateway|/F");
    EXPECT_TRUE(lines_of(dir_ / "tasks.txt").empty());
}

#ifdef _WIN32
// Never a bare name: that would also find a schtasks.exe planted in the program's folder.
TEST(LogonTaskTool, IsTheSystemFoldersSchtasks) {
    const std::string tool = _schtasks_program();
    EXPECT_TRUE(std::filesystem::path(tool).is_absolute()) << tool;
    std::string lower;
    for (char c : tool)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_NE(lower.find("\\system32\\schtasks.exe"), std::string::npos) << tool;
}
#endif

TEST_F(LogonTask, RefusalsAndAMissingToolAreLoggedOnly) {
    struct Case {
        const char* mode;
        const char* program;  // empty: the stand-in
        const char* line;     // expected start of the one log line
    };
    const Case cases[] = {
        {"refused", "", "warning|Windows auto-start task not registered: ERROR: Access is denied."},
        {"refused_stdout", "",
         "warning|Windows auto-start task not registered: ERROR: Access is denied."},
        {"refused_silently", "", "warning|Windows auto-start task not registered: "},
        {"ok", "no-such-schtasks-program", "error|Could not register Windows auto-start task: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        platform::set_env("FAKE_SCHTASKS_MODE", c.mode);
        test::LogCapture log("autostart");
        const std::string program =
            *c.program ? c.program : helper_program("fake_schtasks").string();
        _register_logon_task(program, TASK_NAME, "\"C:\\zovik.exe\"", 20s);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        if (*c.program)
            EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        else if (std::string(c.mode) == "refused_silently")
            EXPECT_EQ(lines[0], c.line + program + " ended with exit code 5");
        else
            EXPECT_EQ(lines[0], c.line);
    }
}
