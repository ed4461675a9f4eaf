#pragma once
// The operating-system side of the network helpers (network_os_posix.cpp / network_os_win.cpp).
#include <string>
#include <vector>

namespace zovik::detail {

// The local IPv4 address the system picks for traffic to `remote_ipv4`:`port`, found by connecting
// a UDP socket (which sends nothing); empty when there is none or on any failure.
std::string outgoing_ipv4_for(const char* remote_ipv4, unsigned short port, int timeout_ms);

// The IPv4 addresses this machine's host name resolves to; empty on failure.
std::vector<std::string> host_name_ipv4();

// How to name netsh for run_command: its full path in the system folder on Windows.
std::string netsh_program();
// A program of the system folder by its full path on Windows (C:\Windows\System32\<file>), so
// that a copy planted in the program's or the working folder is never run; `file` elsewhere.
std::string system_program(const std::string& file);

}  // namespace zovik::detail
