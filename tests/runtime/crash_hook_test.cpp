#include "runtime/crash_hook.h"

#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zovik {
namespace {

TEST(CrashHook, WritesTheFailureToBootLogInTheDataFolder) {
    mark_startup_complete();  // no error box: nobody closes it in a test
    EXPECT_EQ(crash_log_folder(), paths().DATA_DIR);
    const auto boot_log = paths().DATA_DIR / "boot.log";
    test::write_file(boot_log, "an earlier crash that is much longer than the new one\n");

    _early_crash_hook(std::make_exception_ptr(std::out_of_range("index 7")));
    EXPECT_EQ(test::read_file(boot_log), "Traceback (outermost failure first):\n  std::out_of_range: index 7\n");
}

// (GoogleTest's death tests do not run under Wine: the Windows lane runs the test above.)
#ifndef _WIN32
TEST(CrashHookDeathTest, UncaughtFailureIsRecordedThenEndsTheProcess) {
    const auto boot_log = paths().DATA_DIR / "boot.log";
    std::filesystem::remove(boot_log);
    EXPECT_DEATH(
        {
            install_crash_hook();
            std::thread([] { throw std::runtime_error("nothing caught this"); }).join();
        },
        "std::runtime_error: nothing caught this");
    EXPECT_NE(test::read_file(boot_log).find("std::runtime_error: nothing caught this"), std::string::npos);
}

// After start-up the failure goes to boot.log and the log, and the process ends at once: no
// error box waits for an operator while the process holds the single-instance lock.
TEST(CrashHookDeathTest, FailureAfterStartUpIsLoggedAndEndsTheProcess) {
    const auto boot_log = paths().DATA_DIR / "boot.log";
    const auto log_file = paths().LOG_DIR / "zovik_dicom_gateway.log";
    std::filesystem::remove(boot_log);
    EXPECT_DEATH(
        {
            setup_logger();
            install_crash_hook();
            mark_startup_complete();
            std::thread([] { throw std::logic_error("after start-up"); }).join();
        },
        "std::logic_error: after start-up");
    EXPECT_NE(test::read_file(boot_log).find("std::logic_error: after start-up"), std::string::npos);
    const std::string log = test::read_file(log_file);
    EXPECT_NE(log.find("CRITICAL - The program ended after an uncaught failure:"), std::string::npos) << log;
    EXPECT_NE(log.find("std::logic_error: after start-up"), std::string::npos) << log;
}
#endif

}  // namespace
}  // namespace zovik
