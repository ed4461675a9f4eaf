#include "platform/console.h"

#include "helpers/args.h"
#include "platform/run_command.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace zovik::platform;
using namespace zovik::platform::test_support;
using namespace std::chrono_literals;

namespace {

struct ConsoleCase {
    const char* locale;  // LC_ALL of the child (POSIX)
    std::string text;
    bool shown;
};

// Runs write_console_line in a child whose standard output is a pipe, with LC_ALL set for it
// (run_command passes this process's environment on); returns its standard output and error.
std::pair<std::string, std::string> console_child(const std::string& text, const char* locale) {
    auto old = get_env("LC_ALL");
    set_env("LC_ALL", locale);
    auto r = run_command({helper_program("platform_test_child").string(), "console", to_hex(text)}, 30s);
    if (old) set_env("LC_ALL", *old);
    else unset_env("LC_ALL");
    EXPECT_TRUE(r.started) << r.error;
    return {r.out, r.err};
}

}  // namespace

TEST(Console, LineIsWrittenOnlyWhenTheEncodingCanShowIt) {
    const std::string arabic = "الطابعة تعمل";
#ifdef _WIN32
    // A pipe takes the console's output code page: ASCII passes, Arabic letters do not fit the
    // default Western code page of a fresh Windows (or Wine) session.
    std::vector<ConsoleCase> cases = {
        {"", "plain ASCII line", true},
        {"", arabic, false},
    };
#else
    std::vector<ConsoleCase> cases = {
        {"C.UTF-8", "plain ASCII line", true},
        {"C.UTF-8", arabic + " ok", true},
        {"C", "plain ASCII line", true},
        {"C", arabic, false},
        {"C", "caf\xc3\xa9", false},
    };
#endif
    for (const auto& c : cases) {
        auto [out, err] = console_child(c.text, c.locale);
        if (c.shown) {
            EXPECT_EQ(out, c.text + "\n") << c.locale << " " << c.text;
            EXPECT_EQ(err.substr(0, 2), "ok") << c.text;
        } else {
            EXPECT_EQ(out, "") << c.locale << " " << c.text;
            EXPECT_EQ(err.substr(0, 7), "refused") << c.text;
        }
    }
}
