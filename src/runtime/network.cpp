// LAN address discovery and the Windows firewall rule of the Print SCP's port.
#include "runtime/network.h"

#include "platform/env.h"
#include "platform/run_command.h"
#include "runtime/logger.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace zovik {

namespace {

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t bad_socket = INVALID_SOCKET;
void close_socket(socket_t s) { ::closesocket(s); }
bool sockets_ready() {
    static const bool ok = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}
#else
using socket_t = int;
constexpr socket_t bad_socket = -1;
void close_socket(socket_t s) { ::close(s); }
bool sockets_ready() { return true; }
#endif

// Any public address serves: connecting a UDP socket sends nothing, it only makes the system pick
// the interface it would route through.
constexpr const char* probe_address = "8.8.8.8";
constexpr unsigned short probe_port = 80;

void add_address(std::vector<std::string>& list, const std::string& addr) {
    if (addr.empty() || addr.rfind("127.", 0) == 0) return;
    if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(addr);
}

std::string outgoing_interface_address() {
    socket_t s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == bad_socket) return {};
#ifdef _WIN32
    DWORD tv = 400;
#else
    timeval tv{0, 400000};
#endif
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(probe_port);
    ::inet_pton(AF_INET, probe_address, &remote.sin_addr);
    std::string result;
    if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_addr.s_addr != 0) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
        }
    }
    close_socket(s);
    return result;
}

std::vector<std::string> host_name_addresses() {
    std::vector<std::string> out;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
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

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The first `n` characters of UTF-8 text (a character is never cut in half).
std::string first_chars(const std::string& s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > s.size()) len = s.size() - i;
        i += len;
        ++count;
    }
    return s.substr(0, i);
}

// netsh from the system folder by its full path: the gateway runs elevated, and a bare name would
// also be looked up in the program's folder and the working folder first.
std::string system_netsh() {
#ifdef _WIN32
    wchar_t dir[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        std::wstring path = std::wstring(dir, n) + L"\\netsh.exe";
        int len = ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), nullptr,
                                        0, nullptr, nullptr);
        std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
        if (len > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), out.data(),
                                  len, nullptr, nullptr);
        if (!out.empty()) return out;
    }
#endif
    return "netsh";
}

}  // namespace

std::vector<std::string> list_lan_ipv4() {
    std::vector<std::string> list;
    if (!sockets_ready()) return list;
    add_address(list, outgoing_interface_address());
    for (const auto& a : host_name_addresses()) add_address(list, a);
    return list;
}

bool ensure_inbound_tcp_firewall_with(const std::string& netsh_program, int port,
                                      const std::string& rule_name,
                                      std::chrono::milliseconds timeout) {
    auto log = get_logger("network");
    const std::string port_text = std::to_string(port);
    const std::string name_arg = "name=" + rule_name;

    auto show = platform::run_command(
        {netsh_program, "advfirewall", "firewall", "show", "rule", name_arg}, timeout);
    if (!show.started || show.timed_out) {
        log->warn("Firewall rule helper failed: {}", show.error);
        return false;
    }
    if (show.exit_code == 0 && show.out.find(port_text) != std::string::npos) return true;

    auto add = platform::run_command({netsh_program, "advfirewall", "firewall", "add", "rule",
                                      name_arg, "dir=in", "action=allow", "protocol=TCP",
                                      "localport=" + port_text, "profile=any", "enable=yes"},
                                     timeout);
    if (!add.started || add.timed_out) {
        log->warn("Firewall rule helper failed: {}", add.error);
        return false;
    }
    if (add.exit_code == 0) {
        log->info("Windows firewall inbound rule added for TCP {}", port);
        return true;
    }
    std::string detail = trim(add.err);
    if (detail.empty()) detail = trim(add.out);
    log->warn("Could not add firewall rule for TCP {} (run as Administrator). {}", port,
              first_chars(detail, 200));
    return false;
}

bool ensure_inbound_tcp_firewall(int port, const std::string& rule_name) {
    if (!platform::is_windows()) return true;
    return ensure_inbound_tcp_firewall_with(system_netsh(), port, rule_name, std::chrono::seconds(8));
}

}  // namespace zovik
