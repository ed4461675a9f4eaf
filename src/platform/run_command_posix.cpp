// POSIX run_command: posix_spawnp with an argument vector, stdout and stderr read through pipes
// with poll (no deadlock when the child fills one of them), SIGKILL after the time-out.
#include "platform/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zovik::platform {

namespace {

struct Pipe {
    int r = -1, w = -1;
    ~Pipe() { close_both(); }
    void close_both() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
        r = w = -1;
    }
};

bool read_some(int& fd, std::string& into) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        ::close(fd);  // end of file or error: this stream is done
        fd = -1;
        return false;
    }
}

void drain(int& fd, std::string& into) {
    while (fd >= 0) {
        size_t before = into.size();
        if (!read_some(fd, into) || into.size() == before) break;
    }
}

int decode_status(int status) {
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    CommandResult res;
    if (argv.empty() || argv[0].empty()) {
        res.error = "no program given";
        return res;
    }
    Pipe out, err;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        res.error = std::string("pipe: ") + std::strerror(errno);
        return res;
    }
    out.r = p[0];
    out.w = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        res.error = std::string("pipe: ") + std::strerror(errno);
        return res;
    }
    err.r = p[0];
    err.w = p[1];

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.w, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err.w, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened elsewhere without close-on-exec stay out of the child too.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out stops whatever the program started too; default signal
    // handling in the child whatever the caller ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out.w);
    ::close(err.w);
    out.w = err.w = -1;
    if (rc != 0) {
        res.error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return res;
    }
    res.started = true;
    ::fcntl(out.r, F_SETFL, ::fcntl(out.r, F_GETFL) | O_NONBLOCK);
    ::fcntl(err.r, F_SETFL, ::fcntl(err.r, F_GETFL) | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool exited = false;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
            break;
        }
        if (w < 0 && errno != EINTR) {
            // Reaped elsewhere (SIGCHLD ignored by the program): it has ended, code unknown.
            exited = true;
            status = -1;
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Short slices: the loop also watches for the child's end, which a pipe kept open by a
        // grandchild would never report.
        int slice = static_cast<int>(left < 20 ? left + 1 : 20);
        pollfd fds[2];
        nfds_t n = 0;
        if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
        if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
        int pr = ::poll(fds, n, slice);
        if (pr > 0) {
            for (nfds_t i = 0; i < n; ++i) {
                if (!fds[i].revents) continue;
                if (fds[i].fd == out.r) read_some(out.r, res.out);
                else if (fds[i].fd == err.r) read_some(err.r, res.err);
            }
        }
    }
    if (!exited) {
        res.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // What the program wrote before it ended is still in the pipes.
    drain(out.r, res.out);
    drain(err.r, res.err);
    res.exit_code = decode_status(status);
    if (res.timed_out) res.error = argv[0] + " did not finish within the time-out";
    return res;
}

}  // namespace zovik::platform
