#pragma once
// Runs a program with an argument vector (never through a shell), a time-out and captured output.
// No console window on Windows.
#include <chrono>
#include <string>
#include <vector>

namespace zovik::platform {

struct CommandResult {
    bool started = false;    // false: the program could not be run (error says why)
    bool timed_out = false;  // the program was stopped after the time-out
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string error;
};

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Windows command-line quoting of one argument (CommandLineToArgvW rules).
std::string quote_windows_argument(const std::string& arg);

}  // namespace zovik::platform
