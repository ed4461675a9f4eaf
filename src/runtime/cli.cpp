/*
 * Turns a list of arguments into a ParsedArgs by binding each option to a field of its
 * GatewayOptions, so an option that is not given leaves its field at the struct default. The list
 * is first cut after a help request and then reversed for the parser. Help and usage errors become
 * text on the given streams plus an exit code, which the caller has to check before using the
 * options.
 */
#include "runtime/cli.h"

#include "runtime/constants.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <iterator>

namespace zovik {

ParsedArgs parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    ParsedArgs parsed;
    GatewayOptions& o = parsed.options;

    CLI::App app(std::string(APP_NAME) + " v" + APP_VERSION, "zovik-dicom-gateway");
    // Flags take no value ("--no-tray=false" is a usage error); a repeated --page keeps the last.
    app.add_flag("--skip-whatsapp", o.skip_whatsapp, "Do not start the WhatsApp Web client (useful for headless CI).")
        ->disable_flag_override();
    app.add_flag("--skip-admin", o.skip_admin, "Do not request Administrator elevation (dev/CI only).")
        ->disable_flag_override();
    app.add_flag("--ui", o.ui, "Open the settings window only (no DICOM SCP).")->disable_flag_override();
    // The default_str text only appears in the help; the page used when the option is absent comes
    // from GatewayOptions, so change both together.
    app.add_option("--page", o.page, "UI page to open with --ui.")
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(UI_PAGES), std::end(UI_PAGES))))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->default_str("dashboard");
    app.add_flag("--no-tray", o.no_tray, "Keep a visible console instead of a system-tray icon.")
        ->disable_flag_override();
    app.add_flag("--no-autostart", o.no_autostart, "Do not register the Windows logon auto-start task.")
        ->disable_flag_override();
    app.add_flag("--telegram-link", o.telegram_link,
                 "Print the Telegram bot link, wait until the recipient presses Start, and give that chat to the "
                 "default Telegram contact, or to the one --contact names (for sites without a desktop).")
        ->disable_flag_override();
    app.add_option("--contact", o.contact, "With --telegram-link: the contact to link, by id or by name.")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--autostart", o.autostart,
                   "Switch the start at logon on or off (the autostart_enabled setting and the logon task), then "
                   "exit (the installer uses it).")
        ->check(CLI::IsMember(std::vector<std::string>{"on", "off"}))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // The help option ends the command line where it stands: what follows it is not looked at.
    const auto help =
        std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
    // One past the help option, so that option itself is still parsed: --ui -h --bogus is cut to
    // --ui -h and handed over as -h, --ui.
    const auto end = help == args.end() ? help : help + 1;
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(std::make_reverse_iterator(end), args.rend());
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise a help
    // request would end with 2 and an error line.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        parsed.exit_code = 0;
    } catch (const CLI::ParseError& e) {
        err << app.help() << "error: " << e.what() << "\n";
        parsed.exit_code = 2;
    }
    return parsed;
}

ParsedArgs parse_args(const std::vector<std::string>& args) { return parse_args(args, std::cout, std::cerr); }

}  // namespace zovik
