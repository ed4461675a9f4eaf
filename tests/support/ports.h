#pragma once
// TCP ports for tests on loopback, without a window in which another process can take them.
// - A port this process must keep (a "closed port", or one that must look taken) is held by a
//   socket bound to port 0: the system picks it, and nothing else can bind it while the holder
//   lives. A closed port is bound without listening, so a connect to it is refused.
// - A server that binds its own port (the SCP, the gateway binary) is given a number that nothing
//   holds right now and, when it reports the address in use because another process took the
//   number in between, is started again on another one.
// Header-only and POSIX, like the rest of tests/support; no gtest, so any test folder can use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace zovik::test {

// A port held by a socket of this process until release() or destruction.
class HeldPort {
  public:
    enum class Mode {
        closed,     // bound only: connects are refused
        listening,  // accepts connections that nobody answers: the port looks taken
    };
    explicit HeldPort(Mode mode = Mode::closed) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);  // also blocks a later bind to 127.0.0.1
        socklen_t len = sizeof sa;
        // No SO_REUSEADDR: a server that sets it still cannot share the port with this socket.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            (mode == Mode::listening && ::listen(fd_, 16) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            release();
            return;
        }
        port_ = ntohs(sa.sin_port);
    }
    ~HeldPort() { release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // 0 when no socket could be bound.
    int port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port of [first, first + count) that nothing is bound to right now, or 0. Ranges below the
// system's ephemeral ports keep outgoing connections off it; another test process may still take
// it, so pair it with start_on_free_port.
inline int free_port_in(int first, int count = 1000) {
    static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = first + static_cast<int>(pick() % static_cast<unsigned>(count));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

// True when `text` (a log, an error output, an exception text) tells of a listener whose
// address was already in use.
inline bool says_address_in_use(const std::string& text) {
    return text.find(std::strerror(EADDRINUSE)) != std::string::npos;
}

// Starts a server that binds its own port: `start(port)` brings it up on `port` and returns true,
// or returns false after cleaning up when the port turned out to be taken (it throws or fails a
// test for anything else). Tries ports of [first, first + count) until one works, at most
// `attempts` times; returns the port it runs on, or 0.
template <class Start>
int start_on_free_port(int first, Start&& start, int attempts = 8, int count = 1000) {
    for (int i = 0; i < attempts; ++i) {
        const int port = free_port_in(first, count);
        if (port != 0 && start(port)) return port;
    }
    return 0;
}

}  // namespace zovik::test
