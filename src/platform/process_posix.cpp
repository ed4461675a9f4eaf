// POSIX child processes: fork + execve so that the child can set PR_SET_PDEATHSIG and get exactly
// the descriptors it should (every other one is marked close-on-exec before execve).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/spawn_posix.h"

#ifndef CLOSE_RANGE_CLOEXEC
// Defined only where the system headers lack it. A kernel that does not know the flag makes
// close_range fail, and the child then marks the descriptors one by one.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zovik::platform {

namespace {

// Leaves -1 behind, so closing the same variable twice does nothing the second time; start's
// cleanup and the destructor of Impl rely on that.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Folds both ways of ending into one number: exit(3) gives 3, death by SIGKILL (9) gives 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process. Children
// that must end with the process are therefore forked on one thread that lives as long as the
// process does.
class SpawnerThread {
  public:
    static SpawnerThread& instance() {
        static SpawnerThread* s = new SpawnerThread();  // never destroyed: the thread never ends
        return *s;
    }
    // Runs `job` on the spawner thread and returns once it has finished. The queued wrapper holds
    // references to this frame (`job`, `done`), which is valid only because the caller waits here.
    // Calling this from inside a job would block for good, since the one thread that could run the
    // new job is the one waiting.
    void run(const std::function<void()>& job) {
        std::unique_lock lk(mu_);
        bool done = false;
        queue_.push_back([&] {
            job();
            std::lock_guard g(mu_);
            done = true;
            cv_.notify_all();
        });
        // Callers and the loop wait on the same condition variable, so all are woken; waking just
        // one could reach another caller instead of the loop.
        cv_.notify_all();
        cv_.wait(lk, [&] { return done; });
    }

  private:
    SpawnerThread() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !queue_.empty(); });
                // The job is moved out and the lock dropped before it runs: the wrapper takes mu_
                // itself to set `done`, and the mutex is not recursive.
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// Resolves a program name before the fork, because execve does no PATH search of its own. Returns
// an empty string when no entry of PATH holds an executable file of that name.
std::string find_in_path(const std::string& name) {
    // A path with a folder counts from our working folder, not from the child's.
    if (name.find('/') != std::string::npos) return std::filesystem::absolute(name).string();
    std::string path = get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    // `<=` rather than `<` so that an empty last entry counts too: "/bin:" yields "/bin" and then,
    // with start == 5 == size, an empty entry, which means the current folder.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        // X_OK also succeeds on a folder that may be entered, so folders are ruled out separately.
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
            return candidate;
        start = end + 1;
    }
    return {};
}

// Moves `fd` onto `target` in the child (async-signal-safe calls only).
bool place_fd(int fd, int target) {
    // dup2 onto the same number does nothing and would leave close-on-exec set, so execve would
    // close the stream; the flag is cleared by hand instead. A real dup2 copy starts with the flag
    // off.
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) >= 0;
}

// Writes all of `data` to `fd`. A child that closed its end must not kill us with SIGPIPE: the
// signal is blocked on this thread for the write and a SIGPIPE the write raised is taken away.
bool write_all(int fd, std::string_view data) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending is not ours, and must not be swallowed below.
    const bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    const char* p = data.data();
    size_t left = data.size();
    // A pipe may take only part of the data, so the loop goes on from where the last write
    // stopped.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Must happen before the old mask returns, or the pending SIGPIPE would be delivered at that
    // moment. The zero timeout keeps this from blocking when the write failed for another reason
    // and raised no signal.
    if (!ok && !was_pending) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

}  // namespace

// Owns the parent's pipe ends and the duty to reap the child. A descriptor of -1 means not piped
// or already closed.
struct Process::Impl {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    // Bytes read from the child but not yet returned by read_line: further lines, or the start of
    // an unfinished one.
    std::string out_buf;
    std::vector<int> extra;  // parent ends of the extra pipes
    // Once true, the system may give the pid to another process, so it must no longer be waited
    // for or signalled.
    bool reaped = false;
    // Stays -1 when the child could not be waited for.
    int exit_code = -1;

    ~Impl() {
        close_fd(in_fd);
        close_fd(out_fd);
        for (int& fd : extra) close_fd(fd);
        if (!reaped && pid > 0) {
            // Nobody waits for it any more; reap it when it ends so that it leaves no zombie.
            pid_t p = pid;
            // The wait can last as long as the child, so it must not hold up the destructor; the
            // thread gets its own copy of the pid because this object is going away.
            std::thread([p] {
                while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }

    // Collects the child's status if it has ended, or waits for that when `block` is set. With
    // WNOHANG, waitpid returns 0 for a child still running, which leaves `reaped` false. Later
    // calls return at once and keep the stored exit code.
    bool try_reap(bool block) {
        if (reaped) return true;
        int status = 0;
        pid_t w;
        do {
            w = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        } while (w < 0 && errno == EINTR);
        if (w == pid) {
            reaped = true;
            exit_code = decode_status(status);
        } else if (w < 0) {
            reaped = true;  // not our child any more (or never was): nothing left to wait for
        }
        return reaped;
    }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it. A moved-from
// Process has a null impl_, which is why the methods below test it.
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

// Prepares strings, arrays and descriptors first, then forks, then waits on a private pipe to
// learn whether execve succeeded. A missing program or folder is thus reported here as a failed
// start, not later as an exit code.
std::optional<Process> Process::start(const ProcessOptions& o, std::string* error) {
    auto fail = [&](const std::string& what) -> std::optional<Process> {
        if (error) *error = what;
        return std::nullopt;
    };
    std::string program = o.program.empty() ? executable_path().string() : o.program.string();
    if (program.empty()) return fail("cannot find this program's executable");
    std::string path = find_in_path(program);
    if (path.empty()) return fail("cannot run " + program + ": not found");

    const size_t n_extra = o.extra_pipes.size();
    std::vector<std::string> child_fds;
    // With two extra pipes this is {"3", "4"}, so an argument "{pipe:1}" becomes "4".
    for (size_t i = 0; i < n_extra; ++i) child_fds.push_back(std::to_string(3 + i));
    std::vector<std::string> args_s;
    args_s.push_back(program);
    for (const auto& a : o.args) args_s.push_back(substitute_pipe_placeholders(a, child_fds));
    // Arguments and environment are built before the fork: the child may not allocate, since
    // another thread could have held the heap's lock at the moment of the fork.
    const std::vector<char*> argv = spawn_detail::exec_array(args_s);

    std::vector<std::string> env_s = spawn_detail::child_environment(o);
    const std::vector<char*> envp = spawn_detail::exec_array(env_s);

    std::string cwd = o.working_dir.string();
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int errfile = o.err_file.empty() ? -1
                                     : ::open(o.err_file.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Extra pipe i: [0] read end, [1] write end; the child keeps the one of its direction.
    std::vector<std::array<int, 2>> extra(n_extra, {-1, -1});
    // Closes whatever the arrays still hold, on failure and success alike. Ends handed over to
    // Impl are set to -1 beforehand, so they survive.
    auto cleanup = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        for (auto& p : extra) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        close_fd(devnull);
        close_fd(errfile);
    };
    bool extra_ok = true;
    for (auto& p : extra) extra_ok = extra_ok && ::pipe2(p.data(), O_CLOEXEC) == 0;
    if (devnull < 0 || !extra_ok || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (o.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (o.out == ChildStream::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
        // The message is built before cleanup, whose close calls could change errno.
        std::string msg = std::string("cannot create pipes: ") + std::strerror(errno);
        cleanup();
        return fail(msg);
    }
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    // Caps the child's fallback loop over descriptors; sysconf gives -1 when there is no fixed
    // limit.
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    const pid_t parent = ::getpid();
    const int child_in = o.pipe_stdin ? in_pipe[0] : devnull;
    const int child_out = o.out == ChildStream::pipe   ? out_pipe[1]
                          : o.out == ChildStream::null ? devnull
                                                       : STDOUT_FILENO;
    // An error file takes precedence over `err`; `pipe` falls into the last branch and so acts as
    // inherit.
    const int child_err = errfile >= 0               ? errfile
                          : o.err == ChildStream::null ? devnull
                                                       : STDERR_FILENO;
    const bool pdeathsig = o.kill_with_parent;
    // Close-on-exec makes this pipe the success signal: a working execve closes it and the parent
    // reads end of file, while a failing step writes its errno first.
    const int report = err_pipe[1];
    std::vector<int> child_extra;
    for (size_t i = 0; i < n_extra; ++i)
        child_extra.push_back(o.extra_pipes[i] == PipeDirection::to_child ? extra[i][0]
                                                                          : extra[i][1]);
    // The first number above the child's final set: with two extra pipes, 3 and 4 are taken and
    // this is 5.
    const int first_free = static_cast<int>(3 + n_extra);

    pid_t pid = -1;
    int fork_errno = 0;
    auto do_fork = [&] {
        pid = ::fork();
        if (pid != 0) {
            // errno belongs to the thread that forked, which may be the spawner thread, so it is
            // copied for the caller.
            fork_errno = errno;
            return;
        }
        // Child: only async-signal-safe calls from here to execve.
        auto die = [&](int err) {
            ssize_t ignored = ::write(report, &err, sizeof err);
            (void)ignored;
            ::_exit(127);
        };
        if (pdeathsig) {
            // A forked child does not inherit this setting, so it makes it itself. The parent is
            // checked afterwards, because a check made before would miss a parent ending in
            // between.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
            if (::getppid() != parent) ::_exit(127);  // the parent ended before the prctl
        }
        spawn_detail::reset_signals_in_child();
        // The extra pipes first move above their targets, so that placing one cannot overwrite
        // another (or a standard stream's source).
        for (size_t i = 0; i < n_extra; ++i) {
            // F_DUPFD picks the lowest free number from first_free up. Without this step, child
            // ends sitting at 4 and 3 would clash: placing the first on 3 would destroy the
            // second.
            int high = ::fcntl(child_extra[i], F_DUPFD, first_free);
            if (high < 0) die(errno);
            child_extra[i] = high;
        }
        if (!place_fd(child_in, STDIN_FILENO)) die(errno);
        if (child_out != STDOUT_FILENO && !place_fd(child_out, STDOUT_FILENO)) die(errno);
        if (child_err != STDERR_FILENO && !place_fd(child_err, STDERR_FILENO)) die(errno);
        // Placed after the standard streams, whose sources may themselves sit on one of these
        // numbers.
        for (size_t i = 0; i < n_extra; ++i)
            if (!place_fd(child_extra[i], static_cast<int>(3 + i))) die(errno);
        // Marked rather than closed, because `report` must stay usable until execve has succeeded.
        // The loop covers systems where close_range fails.
        if (::close_range(first_free, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = first_free; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
        ::execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve failed, as it does not return on success.
        die(errno);
    };
    if (o.kill_with_parent)
        SpawnerThread::instance().run(do_fork);
    else
        do_fork();

    if (pid < 0) {
        cleanup();
        return fail(std::string("cannot start a process: ") + std::strerror(fork_errno));
    }
    // The parent must drop its copies of the child's ends. With this one open, the read below
    // would never see end of file; with out_pipe[1] open, read_line would never see the stream
    // close.
    close_fd(err_pipe[1]);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    int child_errno = 0;
    ssize_t n;
    do {
        // Blocks until the child has either started the program (0 bytes) or reported an errno.
        n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // The child is already on its way out through _exit, so this wait is short and leaves no
        // zombie.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        cleanup();
        return fail("cannot run " + program + ": " + std::strerror(child_errno));
    }
    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->in_fd = in_pipe[1];
    impl->out_fd = out_pipe[0];
    in_pipe[1] = out_pipe[0] = -1;
    for (size_t i = 0; i < n_extra; ++i) {
        // A reference, so that the -1 below lands in the array and cleanup closes just the child's
        // end.
        int& parent_end = o.extra_pipes[i] == PipeDirection::to_child ? extra[i][1] : extra[i][0];
        impl->extra.push_back(parent_end);
        parent_end = -1;
    }
    cleanup();
    return Process(std::move(impl));
}

long Process::pid() const { return impl_ ? impl_->pid : -1; }

bool Process::write_line(std::string_view line) {
    if (!impl_ || impl_->in_fd < 0) return false;
    // Text and line end go into one buffer, so that they normally reach the pipe in a single
    // write.
    std::string data(line);
    data.push_back('\n');
    return write_all(impl_->in_fd, data);
}

bool Process::write_pipe(std::size_t index, std::string_view bytes) {
    if (!impl_ || index >= impl_->extra.size() || impl_->extra[index] < 0) return false;
    return write_all(impl_->extra[index], bytes);
}

// Returns after the first successful read, with up to 65536 bytes, so a long message may need
// several calls. The deadline is fixed at entry, so interrupted polls do not extend the wait.
ReadStatus Process::read_pipe(std::size_t index, std::string& data,
                              std::chrono::milliseconds timeout) {
    if (!impl_ || index >= impl_->extra.size()) return ReadStatus::closed;
    int& fd = impl_->extra[index];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (fd < 0) return ReadStatus::closed;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // poll takes a negative timeout as endless. With 0 it still looks once, so data already
        // there is found even when the time is up.
        if (left < 0) left = 0;
        pollfd pfd{fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) return ReadStatus::timeout;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
            return ReadStatus::line;
        }
        // A closed far end also wakes poll, and read then gives 0. Closing our end here makes the
        // next round, and later calls, answer closed.
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
    }
}

void Process::close_pipe(std::size_t index) {
    // The slot stays in the vector as -1, so the other pipes keep their indexes.
    if (impl_ && index < impl_->extra.size()) close_fd(impl_->extra[index]);
}

void Process::close_stdin() {
    if (impl_) close_fd(impl_->in_fd);
}

// Serves lines from out_buf and reads more only when it holds no complete one. If "a\r\nb\nc"
// arrives and the stream then closes, successive calls give "a", "b", "c" and then closed. After a
// timeout a partial line stays buffered for the next call.
ReadStatus Process::read_line(std::string& line, std::chrono::milliseconds timeout) {
    if (!impl_) return ReadStatus::closed;
    auto& b = impl_->out_buf;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = b.find('\n');
        if (nl != std::string::npos) {
            line.assign(b, 0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            b.erase(0, nl + 1);
            return ReadStatus::line;
        }
        // The stream has ended: the unfinished rest is handed out once, and the emptied buffer
        // makes the next call report closed.
        if (impl_->out_fd < 0) {
            if (b.empty()) return ReadStatus::closed;
            line = std::move(b);
            b.clear();
            return ReadStatus::line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0) left = 0;
        pollfd pfd{impl_->out_fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) return ReadStatus::timeout;
        char buf[4096];
        ssize_t n = ::read(impl_->out_fd, buf, sizeof buf);
        if (n > 0)
            b.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            close_fd(impl_->out_fd);
    }
}

// Polls, since waitpid has no timeout. The pause grows 1, 2, 4, 8, 16, 32 ms and stays there, cut
// short so as not to sleep past the deadline. The child is checked before the clock, so a timeout
// of 0 is a plain query, and repeated calls after the end return the same code.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (!impl_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (!impl_->try_reap(false)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    return impl_->exit_code;
}

// A false answer may have reaped the child; its exit code is kept for a later wait.
bool Process::running() { return impl_ && !impl_->try_reap(false); }

void Process::terminate() {
    // An ended child keeps its pid until it is reaped, so the kill below cannot reach another
    // process as long as `reaped` is false.
    if (!impl_ || impl_->reaped) return;
    ::kill(impl_->pid, SIGKILL);
    impl_->try_reap(true);
}

bool process_alive(long pid) {
    // The cast back and forth rejects ids that do not fit: with a 32-bit pid_t, 4294967297 would
    // otherwise be tested as process 1.
    if (pid <= 0 || pid != static_cast<pid_t>(pid)) return false;
    // Signal 0 delivers nothing and only runs the existence and permission checks. A child that
    // has ended but is not yet reaped still counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

long current_process_id() { return static_cast<long>(::getpid()); }

void end_process_early(int) {}

}  // namespace zovik::platform
