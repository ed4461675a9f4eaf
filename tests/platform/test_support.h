#pragma once
// Shared pieces of the platform tests: a fresh temporary folder per test and the paths of the
// helper programs built beside the test executables.
#include "helpers/utf8_path.h"
#include "platform/env.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace zovik::platform::test_support {

// Arguments that stress the Windows quoting rules: blanks, empty, quotes, backslashes before
// quotes and at the end, a line break, non-ASCII text.
inline const std::vector<std::string> kAwkwardArguments = {
    "plain", "", "two words", "tab\there", "say \"hi\"", "\"", "\"\"", "back\\slash",
    "trailing\\", "trailing space\\", "C:\\Program Files\\", "\\\"", "a\\\\\"b", "\\\\",
    "name=ZOVIK DICOM Gateway", "new\nline", "عربي و English", "  lead and trail  ",
};

inline std::filesystem::path helper_program(const std::string& name) {
    return executable_path().parent_path() / (name + (is_windows() ? ".exe" : ""));
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        std::random_device rd;
        dir_ = system_temp_dir() / ("zovik_platform_test_" + std::to_string(current_process_id()) +
                                    "_" + std::to_string(counter++) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
};

// Starts the test child with `args`, pipes on both ends unless told otherwise.
inline std::optional<Process> start_child(std::vector<std::string> args, bool pipes = true) {
    ProcessOptions o;
    o.program = helper_program("platform_test_child");
    o.args = std::move(args);
    o.pipe_stdin = pipes;
    o.out = pipes ? ChildStream::pipe : ChildStream::null;
    // Not CTest's pipe: a helper that outlived its test would hold it open and stall the run.
    o.err = ChildStream::null;
    std::string error;
    auto p = Process::start(o, &error);
    EXPECT_TRUE(p) << error;
    return p;
}

}  // namespace zovik::platform::test_support
