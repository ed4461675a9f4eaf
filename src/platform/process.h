#pragma once
// Child processes: the program's own executable or another one, with arguments, environment
// overrides and a working folder; optional pipes to its standard input and output. No console
// window on Windows and no inherited handles beyond the child's standard streams.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zovik::platform {

// What a child's standard output or error is connected to.
enum class ChildStream {
    null,     // the null device
    inherit,  // the parent's own stream
    pipe,     // a pipe the parent reads (standard output only)
};

struct ProcessOptions {
    std::filesystem::path program;   // empty: this program's own executable
    std::vector<std::string> args;   // the arguments after the program name
    // Variables set (value) or removed (nullopt) in the child; the rest is inherited.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::filesystem::path working_dir;  // empty: the parent's
    bool pipe_stdin = false;            // false: the null device
    ChildStream out = ChildStream::inherit;
    ChildStream err = ChildStream::inherit;  // pipe is treated as inherit
    // The child ends when this process ends, however it ends (a kill-on-close job on Windows,
    // PR_SET_PDEATHSIG on Linux). Destroying the Process object alone does not end the child.
    bool kill_with_parent = false;
};

enum class ReadStatus { line, timeout, closed };

class Process {
public:
    // Starts the child; absent (with `error` filled) when it could not be started.
    static std::optional<Process> start(const ProcessOptions& options, std::string* error = nullptr);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    // Closes the pipes and the handle; the child keeps running unless the pipes were its reason.
    ~Process();

    long pid() const;

    // Writes `line` + "\n" to the child's standard input in one go. False when there is no pipe or
    // the child has closed it.
    bool write_line(std::string_view line);
    void close_stdin();

    // One line of the child's standard output without its line end ("\r\n" or "\n"); a last line
    // without an end is returned when the stream closes. `timeout` bounds the wait.
    ReadStatus read_line(std::string& line, std::chrono::milliseconds timeout);

    // The exit code once the child has ended (128 + signal number for a signal on POSIX);
    // absent when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    // Ends the child at once (SIGKILL / TerminateProcess) and reaps it.
    void terminate();

private:
    struct Impl;
    explicit Process(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True when a process with this id exists and may be inspected by us: an id of 0 or below, a
// permission error and any other failure count as not alive.
bool process_alive(long pid);

long current_process_id();

}  // namespace zovik::platform
