// POSIX sockets for the network helpers.
#include "runtime/network_os.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zovik::detail {

std::string outgoing_ipv4_for(const char* remote_ipv4, unsigned short port, int timeout_ms) {
    // SOCK_CLOEXEC keeps the descriptor out of programs this process starts in the meantime.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return {};
    // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 and 500000, 400
    // becomes 0 and 400000.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    std::string result;
    // inet_pton returns 1 only for a valid dotted address, so a host name is refused here and
    // never looked up.
    if (::inet_pton(AF_INET, remote_ipv4, &remote.sin_addr) == 1 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            result = text;
    }
    ::close(s);
    return result;
}

std::vector<std::string> host_name_ipv4() {
    std::vector<std::string> out;
    char name[256] = {};
    // The last byte is left out of the size given, so the name stays zero-terminated even if it
    // was cut short.
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type makes getaddrinfo return an address once, not once for each socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    return out;
}

std::string netsh_program() { return "netsh"; }
std::string system_program(const std::string& file) { return file; }

}  // namespace zovik::detail
