// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "platform/win_util.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "dicom_scp/socket_os.h"

namespace zovik::scp::os {

namespace {

// Winsock has to be started before the first resolver or socket call; the once flag makes later or
// simultaneous listeners share one start.
void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string where(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// The system's text in UTF-8 (the wide FormatMessageW: the narrow one would give the ANSI code
// page's bytes, unreadable in a UTF-8 log for a system in another language).
std::string last_error_text() {
    // Read before anything else, since a later system call can replace the thread's last error.
    const int code = WSAGetLastError();
    std::string text = platform::win::error_text(static_cast<DWORD>(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

in_addr resolve_ipv4(const std::string& host, int port) {
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return addr;
    addrinfo hints{};
    // Limiting the answers to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("cannot resolve bind address " + where(host, port) + ": " +
                                 last_error_text());
    }
    // The first result is used, copied out before freeaddrinfo releases the list.
    addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return addr;
}

}  // namespace

int open_listener(const std::string& host, int port, int backlog) {
    ensure_winsock();
    // Checked before the cast to u_short, which would wrap: 70000 would become 4464. Port 0 passes
    // and lets the system choose a free port, which bound_port can then report.
    if (port < 0 || port > 65535)
        throw std::runtime_error("invalid TCP port " + std::to_string(port));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(port));
    sa.sin_addr = resolve_ipv4(host, port);

    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("cannot create socket: " + last_error_text());
    // Exclusive use: another program cannot take over the port while the SCP listens.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0) {
        // Taken before closesocket, which can overwrite the last error.
        const std::string reason = last_error_text();
        closesocket(s);
        throw std::runtime_error("cannot listen on " + where(host, port) + ": " + reason);
    }
    // A client can withdraw between the poll and the accept in accept_connection; a blocking
    // listener would then hang there past the timeout.
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    return static_cast<int>(s);
}

int bound_port(int fd) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

// Gives -1 for a timeout as well as for a failure; otherwise the caller owns the returned socket.
// The peer keeps its former content unless the address could be turned into text.
int accept_connection(int listen_fd, int timeout_ms, Endpoint& peer) {
    WSAPOLLFD pfd{static_cast<SOCKET>(listen_fd), POLLRDNORM, 0};
    if (WSAPoll(&pfd, 1, timeout_ms) <= 0 || !(pfd.revents & POLLRDNORM)) return -1;
    sockaddr_in sa{};
    int len = sizeof sa;
    SOCKET s = accept(static_cast<SOCKET>(listen_fd), reinterpret_cast<sockaddr*>(&sa), &len);
    if (s == INVALID_SOCKET) return -1;
    // Accepted sockets inherit the listener's non-blocking mode on Windows; DCMTK wants blocking.
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) != nullptr) {
        peer.address = text;
        peer.port = std::to_string(ntohs(sa.sin_port));
    }
    return static_cast<int>(s);
}

// Makes a second descriptor for the same connection within this process. Each one has to be
// closed, while a shutdown through either affects both.
int duplicate_socket(int fd) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(static_cast<SOCKET>(fd), GetCurrentProcessId(), &info) != 0) return -1;
    SOCKET copy =
        WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    return copy == INVALID_SOCKET ? -1 : static_cast<int>(copy);
}

// False means only that the time ran out: a hang-up or a failed poll also gives true.
bool wait_readable(int fd, int timeout_ms) {
    WSAPOLLFD pfd{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    return WSAPoll(&pfd, 1, timeout_ms) != 0;
}

// The descriptor stays open, so its number cannot pass to another socket while a thread still uses
// it; close_socket frees it.
void shutdown_socket(int fd) {
    if (fd >= 0) ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
}

void shutdown_receive(int fd) {
    if (fd >= 0) ::shutdown(static_cast<SOCKET>(fd), SD_RECEIVE);
}

void close_socket(int fd) {
    if (fd >= 0) closesocket(static_cast<SOCKET>(fd));
}

}  // namespace zovik::scp::os
