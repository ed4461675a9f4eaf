/*
 * Checks that a failure's type and text are written to boot.log in the data folder, both when the
 * hook is called directly and when an uncaught exception ends a process.
 */
#include "runtime/crash_hook.h"

#include "runtime/constants.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zovik {
namespace {

TEST(CrashHook, WritesTheFailureToBootLogInTheDataFolder) {
    EXPECT_EQ(crash_log_folder(), paths().DATA_DIR);
    const auto boot_log = paths().DATA_DIR / "boot.log";
    test::write_file(boot_log, "an earlier crash that is much longer than the new one\n");

    _early_crash_hook(std::make_exception_ptr(std::out_of_range("index 7")));
    // Comparing the whole file shows that the earlier text was replaced, not appended to.
    EXPECT_EQ(test::read_file(boot_log), "Traceback (outermost failure first):\n  std::out_of_range: index 7\n");
}

TEST(CrashHookDeathTest, UncaughtFailureIsRecordedThenEndsTheProcess) {
    const auto boot_log = paths().DATA_DIR / "boot.log";
    std::filesystem::remove(boot_log);
    // The block runs in a child process, so the hook is not installed in this one. The exception
    // has to leave a thread's function, because that calls std::terminate.
    EXPECT_DEATH(
        {
            install_crash_hook();
            std::thread([] { throw std::runtime_error("nothing caught this"); }).join();
        },
        "std::runtime_error: nothing caught this");
    EXPECT_NE(test::read_file(boot_log).find("std::runtime_error: nothing caught this"), std::string::npos);
}

}  // namespace
}  // namespace zovik
