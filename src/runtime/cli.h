#pragma once
// The command line of the gateway and the control panel.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zovik {

inline constexpr const char* UI_PAGES[] = {"dashboard", "settings", "reports", "contacts", "logs", "support"};

struct GatewayOptions {
    bool skip_whatsapp = false;
    bool skip_admin = false;
    bool ui = false;
    std::string page = "dashboard";
    bool no_tray = false;
    bool no_autostart = false;
    bool telegram_link = false;
    std::string contact;  // with --telegram-link: the contact (id or name) to link; "" = default
    // "on" or "off": the start at logon is switched so (setting and logon start), and the process
    // ends; "" = not asked.
    std::string autostart;
};

struct ParsedArgs {
    GatewayOptions options;
    // Set when parsing ends the process: 0 after the help, 2 after a usage error (the usage and
    // the error went to `err`).
    std::optional<int> exit_code;
};

// `args` excludes the program name. Help goes to `out`, usage errors to `err`.
ParsedArgs parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
ParsedArgs parse_args(const std::vector<std::string>& args);  // standard output and error

}  // namespace zovik
