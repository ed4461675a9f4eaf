// LAN address discovery and the Windows firewall rule of the Print SCP's port.
#include "runtime/network.h"

#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/run_command.h"
#include "runtime/logger.h"
#include "runtime/network_os.h"

#include <algorithm>

namespace zovik {

namespace {

// Any public address serves: connecting a UDP socket sends nothing, it only makes the system pick
// the interface it would route through.
constexpr const char* probe_address = "8.8.8.8";
constexpr unsigned short probe_port = 80;

void add_address(std::vector<std::string>& list, const std::string& addr) {
    if (addr.empty() || addr.rfind("127.", 0) == 0) return;
    // A linear search instead of a set keeps the order of discovery, which callers rely on to find
    // the preferred address first.
    if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(addr);
}

std::string trim(const std::string& s) {
    // The carriage return is in the set because command output split at "\n" can keep one at the
    // end of each line.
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
        // The lead byte gives the length: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4 is 0xE, so 3;
        // 0xF0 >> 3 is 0x1E, so 4. A stray continuation byte matches none of these and counts as
        // one character, so the loop always moves forward.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence broken off at the end of the text is clamped, which keeps i within the
        // string.
        if (i + len > s.size()) len = s.size() - i;
        i += len;
        ++count;
    }
    return s.substr(0, i);
}

// True when a rule listed by "netsh advfirewall firewall show rule" has a LocalPort field whose
// value (one port or a comma-separated list) holds exactly `port`; a port that merely contains
// the digits (111120 for 11112) or digits elsewhere in the listing do not count.
bool rule_lists_port(const std::string& listing, const std::string& port) {
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = trim(listing.substr(start, end - start));
        // Moved on before the continue below, which would otherwise look at the same line forever.
        start = end + 1;
        const std::size_t colon = line.find(':');
        // The whole field name must match, so "RemotePort" or a rule name containing the port is
        // passed over. The scan goes on through all lines, because a listing can hold several
        // rules of the same name.
        if (colon == std::string::npos || trim(line.substr(0, colon)) != "LocalPort") continue;
        const std::string value = line.substr(colon + 1);
        std::size_t from = 0;
        // For the value "80,11112" (size 8) the first item is [0,2) and the second starts at 3. No
        // further comma is found, so comma becomes 8 and the next from, 9, ends the loop.
        while (from <= value.size()) {
            std::size_t comma = value.find(',', from);
            if (comma == std::string::npos) comma = value.size();
            if (trim(value.substr(from, comma - from)) == port) return true;
            from = comma + 1;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> list_lan_ipv4() {
    std::vector<std::string> list;
    // Goes first because the order of the list is the order of preference. The host name often
    // resolves to this same address, which add_address then drops.
    add_address(list, detail::outgoing_ipv4_for(probe_address, probe_port, 400));
    for (const auto& a : detail::host_name_ipv4()) add_address(list, a);
    return list;
}

// Text for a person to paste, so the rule name is quoted here. Keep its options in step with the
// argument list in ensure_inbound_tcp_firewall_with, or the printed command and the automatic one
// would create different rules.
std::string firewall_rule_command(int port, const std::string& rule_name) {
    return "netsh advfirewall firewall add rule name=\"" + rule_name +
           "\" dir=in action=allow protocol=TCP localport=" + std::to_string(port) +
           " profile=any enable=yes";
}

FirewallRule firewall_rule_with(const std::string& netsh_program, int port,
                                const std::string& rule_name, std::chrono::milliseconds timeout) {
    const auto show = platform::run_command(
        {netsh_program, "advfirewall", "firewall", "show", "rule", "name=" + rule_name}, timeout);
    // Without a finished run the exit code and output say nothing about the rule, so this must not
    // be reported as missing.
    if (!show.started || show.timed_out) return FirewallRule::unknown;
    // A non-zero exit code counts as missing too: netsh fails that way when no rule matches the
    // name.
    return show.exit_code == 0 && rule_lists_port(show.out, std::to_string(port))
               ? FirewallRule::present
               : FirewallRule::missing;
}

// Works in up to two commands: show the rule, then add it if the port is not listed. Each command
// gets the full timeout, so a call can block for about twice that. Every path that returns false
// has logged a warning first.
bool ensure_inbound_tcp_firewall_with(const std::string& netsh_program, int port,
                                      const std::string& rule_name,
                                      std::chrono::milliseconds timeout, bool elevated) {
    auto log = get_logger("network");
    const std::string port_text = std::to_string(port);
    const std::string name_arg = "name=" + rule_name;

    auto show = platform::run_command(
        {netsh_program, "advfirewall", "firewall", "show", "rule", name_arg}, timeout);
    if (!show.started || show.timed_out) {
        log->warn("Firewall rule helper failed: {}", show.error);
        return false;
    }
    // Checked before the rights, so a process without administrator rights still succeeds when the
    // rule is there. It also keeps repeated starts from piling up identical rules.
    if (show.exit_code == 0 && rule_lists_port(show.out, port_text)) return true;
    if (!elevated) {
        const std::string message = fmt::format(
            "The Windows firewall has no inbound rule for TCP {}: other computers may not reach "
            "the gateway. To add it, run in a Command Prompt opened as administrator: {}",
            port, firewall_rule_command(port, rule_name));
        log->warn("{}", message);
        platform::write_console_line(message);
        return false;
    }

    // Only adds and never changes a rule: after a change of port, the rule for the old port stays
    // and a second one of the same name joins it, which the check above finds next time.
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
    // The reason for a refusal may arrive on either stream, so standard output is used when the
    // error stream is blank.
    if (detail.empty()) detail = trim(add.out);
    // The detail is limited to 200 characters, counted as characters and not bytes so that a
    // localized message stays valid UTF-8.
    log->warn("Could not add firewall rule for TCP {} (run as Administrator). {}", port,
              first_chars(detail, 200));
    return false;
}

bool ensure_inbound_tcp_firewall(int port, const std::string& rule_name) {
    // Off Windows nothing is run or logged, and true means that there is nothing to do.
    if (!platform::is_windows()) return true;
    return ensure_inbound_tcp_firewall_with(detail::netsh_program(), port, rule_name,
                                            std::chrono::seconds(8), platform::is_user_an_admin());
}

}  // namespace zovik
