#pragma once
// Network helpers of the Print SCP: the machine's LAN addresses and the Windows firewall rule for
// its port.
#include <chrono>
#include <string>
#include <vector>

namespace zovik {

// IPv4 address texts of this machine, loopback excluded, in the order found (the interface that
// would carry traffic to the Internet first, then the host name's addresses). May be empty.
std::vector<std::string> list_lan_ipv4();

// True when an inbound TCP allow rule for `port` exists or was added; always true off Windows.
// Without administrator rights a missing rule is not tried (netsh would refuse): the log and the
// console say so, with the command that adds it.
bool ensure_inbound_tcp_firewall(int port, const std::string& rule_name = "ZOVIK DICOM Gateway");

// What netsh says of the inbound rule for the Print SCP's port.
enum class FirewallRule {
    not_applicable,  // not Windows: no Windows firewall to look at
    present,         // a rule of that name lists the port
    missing,         // netsh answered and no rule of that name lists the port
    unknown,         // netsh could not be run or did not answer in time
};

// Asks `netsh_program` ("advfirewall firewall show rule name=<rule_name>") on any system (tests
// run it against a stand-in for netsh); logs nothing.
FirewallRule firewall_rule_with(const std::string& netsh_program, int port,
                                const std::string& rule_name, std::chrono::milliseconds timeout);

// The command an administrator runs to add the rule.
std::string firewall_rule_command(int port, const std::string& rule_name = "ZOVIK DICOM Gateway");

// The work of ensure_inbound_tcp_firewall with the netsh program and the time-out of each command
// given, on any system (tests run it against a stand-in for netsh).
bool ensure_inbound_tcp_firewall_with(const std::string& netsh_program, int port,
                                      const std::string& rule_name,
                                      std::chrono::milliseconds timeout, bool elevated = true);

}  // namespace zovik
