// POSIX: fork twice so that the program is adopted by init (or the nearest subreaper) and never
// becomes our zombie; the middle process starts a new session first, so signals of our terminal
// or process group do not reach it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/detached.h"
#include "platform/env.h"
#include "platform/spawn_posix.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zovik::platform {

namespace {

bool read_all(int fd, void* buf, size_t size) {
    auto* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<long> start_detached(const ProcessOptions& o, std::string* error) {
    auto fail = [&](const std::string& what) -> std::optional<long> {
        if (error) *error = what;
        return std::nullopt;
    };
    std::string program = o.program.empty() ? executable_path().string() : o.program.string();
    if (program.empty()) return fail("cannot find this program's executable");
    if (program.find('/') == std::string::npos)
        return fail("cannot run " + program + ": no folder given");
    program = std::filesystem::absolute(program).string();

    std::vector<std::string> args_s{program};
    args_s.insert(args_s.end(), o.args.begin(), o.args.end());
    const std::vector<char*> argv = spawn_detail::exec_array(args_s);
    std::vector<std::string> env_s = spawn_detail::child_environment(o);
    const std::vector<char*> envp = spawn_detail::exec_array(env_s);
    const std::string cwd = o.working_dir.string();

    // The middle process reports the program's pid, then the program reports an errno when
    // execve fails; a clean close after the pid means the program is running.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return fail(std::string("cannot open /dev/null: ") + std::strerror(errno));
    }

    const pid_t middle = ::fork();
    if (middle == 0) {
        // Only async-signal-safe calls from here to execve.
        ::setsid();
        const pid_t program_pid = ::fork();
        if (program_pid != 0) {
            const long id = program_pid;
            ssize_t ignored = ::write(report[1], &id, sizeof id);
            (void)ignored;
            ::_exit(program_pid > 0 ? 0 : 1);
        }
        auto die = [&](int err) {
            ssize_t ignored = ::write(report[1], &err, sizeof err);
            (void)ignored;
            ::_exit(127);
        };
        spawn_detail::reset_signals_in_child();
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            if (::dup2(devnull, fd) < 0) die(errno);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
        ::execve(program.c_str(), argv.data(), envp.data());
        die(errno);
    }
    ::close(report[1]);
    ::close(devnull);
    if (middle < 0) {
        ::close(report[0]);
        return fail(std::string("cannot start a process: ") + std::strerror(errno));
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    long pid = -1;
    int child_errno = 0;
    const bool have_pid = read_all(report[0], &pid, sizeof pid);
    const bool exec_failed = have_pid && read_all(report[0], &child_errno, sizeof child_errno);
    ::close(report[0]);
    if (!have_pid || pid <= 0) return fail("cannot start a process: the second fork failed");
    if (exec_failed) return fail("cannot run " + program + ": " + std::strerror(child_errno));
    return pid;
}

}  // namespace zovik::platform
