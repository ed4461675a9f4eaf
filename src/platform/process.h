#pragma once
// Child processes: the program's own executable or another one, with arguments, environment
// overrides and a working folder; optional pipes to its standard input and output, and extra
// pipes for protocols that use their own channels. No console window on Windows and no inherited
// handles beyond the child's standard streams and the extra pipes.
#include <chrono>
#include <cstddef>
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

// The direction of an extra pipe beyond the standard streams.
enum class PipeDirection {
    to_child,    // the child reads, the parent writes
    from_child,  // the child writes, the parent reads
};

// The text in an argument that stands for extra pipe N as the child sees it (its descriptor
// number on POSIX, its inherited handle value on Windows): "{pipe:0}", "{pipe:1}", ...
inline constexpr const char* EXTRA_PIPE_PLACEHOLDER = "{pipe:";

struct ProcessOptions {
    std::filesystem::path program;  // empty: this program's own executable
    std::vector<std::string> args;  // the arguments after the program name
    // Variables set (value) or removed (nullopt) in the child; the rest is inherited.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::filesystem::path working_dir;  // empty: the parent's
    bool pipe_stdin = false;            // false: the null device
    ChildStream out = ChildStream::inherit;
    ChildStream err = ChildStream::inherit;  // pipe is treated as inherit
    // When set, the child's standard error goes to this file (created or emptied), whatever
    // `err` says; the Windows build takes the null device instead.
    std::filesystem::path err_file;
    // The child ends when this process ends, however it ends (a kill-on-close job on Windows,
    // PR_SET_PDEATHSIG on Linux). Destroying the Process object alone does not end the child.
    bool kill_with_parent = false;
    // Extra pipes, in order. On POSIX the child finds extra pipe N as descriptor 3 + N; on Windows
    // as an inherited handle whose value replaces "{pipe:N}" in the arguments.
    std::vector<PipeDirection> extra_pipes;
};

enum class ReadStatus { line, timeout, closed };

class Process {
  public:
    // Starts the child; absent (with `error` filled) when it could not be started.
    static std::optional<Process> start(const ProcessOptions& options,
                                        std::string* error = nullptr);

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

    // Writes all of `bytes` to extra pipe `index` (a to_child pipe). False when the pipe does not
    // exist or the child has closed its end.
    bool write_pipe(std::size_t index, std::string_view bytes);
    // Appends what extra pipe `index` (a from_child pipe) holds to `data`, waiting at most
    // `timeout` for the first byte: line when bytes came, closed when the child's end is closed
    // and nothing is left. Safe to call from one thread while another writes a different pipe.
    ReadStatus read_pipe(std::size_t index, std::string& data, std::chrono::milliseconds timeout);
    void close_pipe(std::size_t index);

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

// `arg` with every "{pipe:N}" replaced by values[N]; a placeholder with an unknown N stays.
std::string substitute_pipe_placeholders(const std::string& arg,
                                         const std::vector<std::string>& values);

long current_process_id();

// Windows: ends this process at once with `code`, after flushing the C streams, without the DLLs'
// detach code (that of Qt Quick's libraries can wait forever there for threads the system has
// already ended, which keeps a finished process and its pid around). Elsewhere it returns, and
// the caller ends as usual.
void end_process_early(int code);

}  // namespace zovik::platform
