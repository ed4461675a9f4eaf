#include "platform/opener.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace zovik::platform;
using namespace zovik::platform::test_support;

class Opener : public TempDirTest {};

// Only refusals are tried with the system's own handler: an accepted target would start a real
// browser or viewer.
TEST_F(Opener, RefusesWhatTheSystemCannotOpen) {
    EXPECT_FALSE(open_with_system(""));
#ifdef _WIN32
    // Under Wine the shell starts a desktop process that outlives the test with its output
    // streams, which stalls the test runner; the shell call is left to real Windows.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "ShellExecuteW is not run under Wine";
#endif
    EXPECT_FALSE(open_with_system((dir_ / "no such file.pdf").string()));
}

#ifndef _WIN32
// A stand-in xdg-open found first on PATH: the target arrives as one argument, never through a
// shell, and the handler's verdict is the result.
TEST_F(Opener, HandsTheTargetToXdgOpenAsOneArgument) {
    auto script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/called\"\n"
                             "exit \"${FAKE_OPEN_CODE:-0}\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto old_path = get_env("PATH");
    set_env("PATH", dir_.string() + ":" + old_path.value_or("/usr/bin:/bin"));
    const std::string target = "https://t.me/zovik_bot?start=a b;touch injected&x=$(id)";

    EXPECT_TRUE(open_with_system(target));
    std::ifstream in(dir_ / "called");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "1\n" + target + "\n");

    set_env("FAKE_OPEN_CODE", "4");
    EXPECT_FALSE(open_with_system("mailto:support@example.com"));
    unset_env("FAKE_OPEN_CODE");
    if (old_path) set_env("PATH", *old_path);
}
#endif
