/*
 * Implements the socket primitives with POSIX and Linux calls, for IPv4. A listener is opened
 * non-blocking and polled with a time limit, while the connections accepted from it are blocking.
 * Opening a listener throws with the reason; accepting, duplicating and asking for the port report
 * failure as -1.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "dicom_scp/socket_os.h"

namespace zovik::scp::os {

namespace {

std::string where(const std::string& host, int port) { return host + ":" + std::to_string(port); }

in_addr resolve_ipv4(const std::string& host, int port) {
    in_addr addr{};
    // A dotted address needs no lookup. For a name, AF_INET in the hints restricts the answers to
    // IPv4, which the cast to sockaddr_in relies on; the first answer is used.
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        throw std::runtime_error("cannot resolve bind address " + where(host, port) + ": " +
                                 gai_strerror(rc));
    }
    addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return addr;
}

}  // namespace

int open_listener(const std::string& host, int port, int backlog) {
    // Checked before the cast to 16 bits, which would turn 65616 into 80. Port 0 passes: the
    // system then picks a free port, which bound_port() reports.
    if (port < 0 || port > 65535) {
        throw std::runtime_error("invalid TCP port " + std::to_string(port));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr = resolve_ipv4(host, port);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot create socket: ") + std::strerror(errno));
    const int on = 1;
    // Lets a restart bind the port while connections of the previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
        // close() may change errno, so the reason is kept first.
        const int err = errno;
        close(fd);
        throw std::runtime_error("cannot listen on " + where(host, port) + ": " +
                                 std::strerror(err));
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

int accept_connection(int listen_fd, int timeout_ms, Endpoint& peer) {
    pollfd pfd{listen_fd, POLLIN, 0};
    // A connection can vanish between poll and accept4; as the listener is non-blocking, that
    // gives -1 instead of a hang.
    if (poll(&pfd, 1, timeout_ms) <= 0 || !(pfd.revents & POLLIN)) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // accept4 without SOCK_NONBLOCK: the connection is blocking whatever the listener is.
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    if (fd == 0) {
        // DCMTK treats descriptor 0 as "no socket"; move it out of the way.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    // DIMSE answers are small writes; without this each one can wait for a delayed ACK.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char text[INET_ADDRSTRLEN] = {};
    if (sa.sin_family == AF_INET && inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) {
        peer.address = text;
        peer.port = std::to_string(ntohs(sa.sin_port));
    }
    return fd;
}

// Both descriptors name one socket: closing one leaves the other usable, while a shutdown through
// either affects both.
int duplicate_socket(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool wait_readable(int fd, int timeout_ms) {
    pollfd pfd{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc != 0;
}

// The descriptor number stays taken until it is closed, so a thread still using it cannot hit an
// unrelated socket.
void shutdown_socket(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void shutdown_receive(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

// Accepts a negative descriptor, so relisten() can pass on the result of release_listener()
// unchecked.
void close_socket(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace zovik::scp::os
