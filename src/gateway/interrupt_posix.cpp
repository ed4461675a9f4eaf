/*
 * Turns SIGINT and SIGTERM into a flag that the run loop can wait for. The handler sets the flag
 * and writes to a pipe; wait_for_interrupt sleeps in poll on the read end and answers from the
 * flag. Nothing here clears the flag, so after one signal each later wait returns true at once.
 */
#include "gateway/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace zovik::gateway {
namespace {

// The signal handler only writes a byte into a pipe (async-signal-safe); the run loop polls the
// other end. The signal may arrive on any thread.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_interrupted{false};

extern "C" void on_signal(int) {
    const int saved = errno;
    // Set before the write, so that a loop woken by the byte finds it true.
    g_interrupted.store(true);
    if (g_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    }
    errno = saved;
}

}  // namespace

void install_interrupt_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe(g_pipe) == 0) {
            for (int fd : g_pipe) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            }
        }
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    });
}

bool wait_for_interrupt(std::chrono::milliseconds timeout) {
    if (g_interrupted.load()) return true;
    // Without a pipe the wait is a plain sleep, and the flag is read after it.
    if (g_pipe[0] < 0) {
        ::usleep(static_cast<useconds_t>(timeout.count()) * 1000);
        return g_interrupted.load();
    }
    pollfd pfd{g_pipe[0], POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (rc > 0) {
        char buf[16];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
    }
    return g_interrupted.load();
}

void confirm_stopped() {}

}  // namespace zovik::gateway
