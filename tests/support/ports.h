#pragma once
// TCP ports for tests on loopback, without a window in which another process can take them.
// - A port this process must keep (a "closed port", or one that must look taken) is held by a
//   socket bound to port 0: the system picks it, and nothing else can bind it while the holder
//   lives. A closed port is bound without listening, so a connect to it is refused.
// - A server that binds its own port (the SCP, the gateway binary) is given a number that nothing
//   holds right now and, when it reports the address in use because another process took the
//   number in between, is started again on another one.
// Header-only, POSIX sockets or Winsock; no gtest, so any test folder can use it.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "platform/process.h"

namespace zovik::test {

namespace ports_detail {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket NO_SOCKET = INVALID_SOCKET;
// Winsock is started once for the process and stays started (the code under test uses it too).
inline bool sockets_ready() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}
inline Socket open_tcp() {
    if (!sockets_ready()) return NO_SOCKET;
    // No inheritance: a child process must not keep the port.
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
inline void close_socket(Socket s) { ::closesocket(s); }
// Without exclusive use a Windows server that sets SO_REUSEADDR could bind the port anyway.
inline void claim_exclusively(Socket s) {
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}
#else
using Socket = int;
inline constexpr Socket NO_SOCKET = -1;
inline Socket open_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void close_socket(Socket s) { ::close(s); }
inline void claim_exclusively(Socket) {}
#endif

}  // namespace ports_detail

// A TCP socket of this process (a descriptor on POSIX, a SOCKET on Windows).
using Socket = ports_detail::Socket;
inline constexpr Socket NO_SOCKET = ports_detail::NO_SOCKET;
inline void close_socket(Socket s) {
    if (s != NO_SOCKET) ports_detail::close_socket(s);
}
// A new TCP socket that child processes do not inherit, or NO_SOCKET.
inline Socket open_tcp_socket() { return ports_detail::open_tcp(); }

// A plain TCP connection to ip:port that never says anything (NO_SOCKET when the connect fails).
inline Socket connect_silently(const char* ip, int port) {
    const Socket s = ports_detail::open_tcp();
    if (s == NO_SOCKET) return NO_SOCKET;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ports_detail::close_socket(s);
        return NO_SOCKET;
    }
    return s;
}

// Bounds how long a receive on `s` waits.
inline void set_receive_timeout(Socket s, int milliseconds) {
#ifdef _WIN32
    const DWORD limit = static_cast<DWORD>(milliseconds);
#else
    const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
#endif
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

// What recv returns for one byte: 1, 0 when the peer closed the connection, below 0 on an error
// (a reset counts as the peer closing it on Windows, where a closed socket with unread data
// resets the connection).
inline int receive_byte(Socket s) {
    char byte = 0;
    const int got = static_cast<int>(::recv(s, &byte, 1, 0));
#ifdef _WIN32
    if (got < 0 && WSAGetLastError() == WSAECONNRESET) return 0;
#endif
    return got;
}

// Sends all `size` bytes in one call; the number sent, or below 0 on an error (never a signal).
inline int send_bytes(Socket s, const void* data, int size) {
#ifdef _WIN32
    return ::send(s, static_cast<const char*>(data), size, 0);
#else
    return static_cast<int>(::send(s, data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
#endif
}

// A port held by a socket of this process until release() or destruction.
class HeldPort {
  public:
    enum class Mode {
        closed,     // bound only: connects are refused
        listening,  // accepts connections that nobody answers: the port looks taken
    };
    explicit HeldPort(Mode mode = Mode::closed) {
        fd_ = ports_detail::open_tcp();
        if (fd_ == ports_detail::NO_SOCKET) return;
        ports_detail::claim_exclusively(fd_);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);  // also blocks a later bind to 127.0.0.1
        socklen_t len = sizeof sa;
        // No SO_REUSEADDR: a server that sets it still cannot share the port with this socket.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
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
        if (fd_ != ports_detail::NO_SOCKET) ports_detail::close_socket(fd_);
        fd_ = ports_detail::NO_SOCKET;
    }

  private:
    ports_detail::Socket fd_ = ports_detail::NO_SOCKET;
    int port_ = 0;
};

// A port of [first, first + count) that nothing is bound to right now, or 0. Ranges below the
// system's ephemeral ports keep outgoing connections off it; another test process may still take
// it, so pair it with start_on_free_port.
inline int free_port_in(int first, int count = 1000) {
    static std::mt19937 pick(static_cast<unsigned>(platform::current_process_id()) ^
                             std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = first + static_cast<int>(pick() % static_cast<unsigned>(count));
        const ports_detail::Socket fd = ports_detail::open_tcp();
        if (fd == ports_detail::NO_SOCKET) return 0;
        ports_detail::claim_exclusively(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ports_detail::close_socket(fd);
        if (free) return port;
    }
    return 0;
}

// True when `text` (a log, an error output, an exception text) tells of a listener whose
// address was already in use.
inline bool says_address_in_use(const std::string& text) {
#ifdef _WIN32
    // The system's own text for WSAEADDRINUSE, as the listeners report it.
    char* buffer = nullptr;
    FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, WSAEADDRINUSE, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string reason = buffer != nullptr ? buffer : "error " + std::to_string(WSAEADDRINUSE);
    if (buffer != nullptr) LocalFree(buffer);
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return text.find(reason) != std::string::npos;
#else
    return text.find(std::strerror(EADDRINUSE)) != std::string::npos;
#endif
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
