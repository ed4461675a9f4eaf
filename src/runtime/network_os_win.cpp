// Winsock for the network helpers, and where netsh lives.
#include "runtime/network_os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace zovik::detail {

namespace {

// The static is initialized once, even with several threads calling, and keeps its result: a
// failed start is not tried again. Both socket functions below must call this first, because
// Winsock calls fail before WSAStartup.
bool winsock_ready() {
    static const bool ok = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

}  // namespace

std::string outgoing_ipv4_for(const char* remote_ipv4, unsigned short port, int timeout_ms) {
    if (!winsock_ready()) return {};
    // The no-inherit flag keeps the handle out of child processes, such as the netsh runs, which
    // could otherwise hold the socket open.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return {};
    // Winsock takes these time-outs as a DWORD of milliseconds, not as a timeval.
    DWORD tv = static_cast<DWORD>(timeout_ms);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    std::string result;
    if (::inet_pton(AF_INET, remote_ipv4, &remote.sin_addr) == 1 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        int len = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            result = text;
    }
    ::closesocket(s);
    return result;
}

std::vector<std::string> host_name_ipv4() {
    std::vector<std::string> out;
    if (!winsock_ready()) return out;
    char name[256] = {};
    // One byte of the zeroed buffer is held back as a terminator. An empty name is refused as well
    // as an error.
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With a single socket type requested, an address is not repeated for each type.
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

// netsh is named by its full path in the system folder, since a bare name would also be looked
// up in the program's folder and the working folder first.
std::string netsh_program() { return system_program("netsh.exe"); }

// Returns UTF-8. When the system folder cannot be read or the conversion fails, it falls back to
// the bare file name, which is then subject to the normal program search.
std::string system_program(const std::string& file) {
    wchar_t dir[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    // GetSystemDirectoryW returns 0 on failure and the size it needs when the buffer is too small,
    // so either case leaves dir without a usable path. On success n does not count the terminator.
    if (n == 0 || n >= MAX_PATH) return file;
    // The file name is widened one char at a time, so it has to be plain ASCII.
    std::wstring path = std::wstring(dir, n) + L"\\" + std::wstring(file.begin(), file.end());
    // The first call only measures. As the length is passed explicitly, no terminator is counted:
    // "C:\Windows\System32\netsh.exe" gives 29, exactly the size of the string filled next.
    int len = ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0,
                                    nullptr, nullptr);
    if (len <= 0) return file;
    std::string out(static_cast<size_t>(len), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), out.data(), len, nullptr,
                          nullptr);
    return out;
}

}  // namespace zovik::detail
