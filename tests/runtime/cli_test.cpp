/*
 * Feeds command lines to parse_args and compares the exit code, the options and the text written
 * to the two streams passed in. An absent exit code means the program should carry on with the
 * parsed options, 0 means help was shown on the first stream, and 2 means a usage error was
 * reported on the second.
 */
#include "runtime/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zovik {
namespace {

// The expected options count only when exit_code is empty; rows that end with 0 or 2 leave them at
// their defaults.
struct CliCase {
    std::vector<std::string> args;
    std::optional<int> exit_code;
    GatewayOptions expected;
};

// Starts from default options, so a row states just what differs from them. The plain function
// pointer accepts lambdas without captures only.
GatewayOptions with(void (*edit)(GatewayOptions&)) {
    GatewayOptions o;
    edit(o);
    return o;
}

TEST(ParseArgs, OptionsAndExitCodes) {
    // Both "--page logs" and "--page=logs" forms work and the last page wins, while flags refuse
    // any value, even "=false". Help after an unknown option still ends with 0, but help after a
    // bad page name ends with 2. In "--page -h" the second word does not count as a request for
    // help.
    const CliCase cases[] = {
        {{}, std::nullopt, {}},
        {{"--skip-whatsapp", "--no-tray"}, std::nullopt, with([](GatewayOptions& o) {
             o.skip_whatsapp = o.no_tray = true;
         })},
        {{"--skip-admin", "--no-autostart"}, std::nullopt, with([](GatewayOptions& o) {
             o.skip_admin = o.no_autostart = true;
         })},
        {{"--ui", "--page", "reports"}, std::nullopt, with([](GatewayOptions& o) {
             o.ui = true, o.page = "reports";
         })},
        {{"--page=contacts", "--ui"}, std::nullopt, with([](GatewayOptions& o) {
             o.ui = true, o.page = "contacts";
         })},
        // A page without --ui is accepted and changes nothing else.
        {{"--page", "logs"}, std::nullopt, with([](GatewayOptions& o) { o.page = "logs"; })},
        {{"--page", "logs", "--page", "support"}, std::nullopt, with([](GatewayOptions& o) {
             o.page = "support";
         })},
        {{"--no-tray", "--no-tray"}, std::nullopt, with([](GatewayOptions& o) {
             o.no_tray = true;
         })},
        {{"--telegram-link"}, std::nullopt, with([](GatewayOptions& o) {
             o.telegram_link = true;
         })},
        {{"--telegram-link=yes"}, 2, {}},
        {{"--telegram-link", "--contact", "Dr Nour Salem"},
         std::nullopt,
         with([](GatewayOptions& o) {
             o.telegram_link = true;
             o.contact = "Dr Nour Salem";
         })},
        {{"--page", "nope"}, 2, {}},
        {{"--no-tray=false"}, 2, {}},
        {{"--ui=1"}, 2, {}},
        {{"--page"}, 2, {}},
        {{"--bogus"}, 2, {}},
        {{"stray"}, 2, {}},
        {{"-h"}, 0, {}},
        {{"--no-tray", "--help"}, 0, {}},
        // The help option ends the command line; an error before it still counts.
        {{"-h", "--page", "nope"}, 0, {}},
        {{"--bogus", "--help", "--no-tray=1"}, 0, {}},
        {{"--page", "nope", "-h"}, 2, {}},
        {{"--page", "-h"}, 2, {}},
    };
    for (const CliCase& c : cases) {
        // Fresh streams for each case, because the last check in the loop requires that a
        // successful parse printed nothing.
        std::ostringstream out, err;
        const ParsedArgs parsed = parse_args(c.args, out, err);
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.exit_code, c.exit_code) << label;
        // The options are not compared once parsing has asked the program to stop.
        if (c.exit_code) continue;
        const GatewayOptions& o = parsed.options;
        EXPECT_EQ(o.skip_whatsapp, c.expected.skip_whatsapp) << label;
        EXPECT_EQ(o.skip_admin, c.expected.skip_admin) << label;
        EXPECT_EQ(o.ui, c.expected.ui) << label;
        EXPECT_EQ(o.page, c.expected.page) << label;
        EXPECT_EQ(o.no_tray, c.expected.no_tray) << label;
        EXPECT_EQ(o.no_autostart, c.expected.no_autostart) << label;
        EXPECT_EQ(o.telegram_link, c.expected.telegram_link) << label;
        EXPECT_EQ(o.contact, c.expected.contact) << label;
        EXPECT_TRUE(out.str().empty() && err.str().empty()) << label;
    }
}

TEST(ParseArgs, HelpGoesToStandardOutputWithTheHelpTexts) {
    std::ostringstream out, err;
    ASSERT_EQ(parse_args({"-h"}, out, err).exit_code, 0);
    const std::string help = out.str();
    EXPECT_TRUE(err.str().empty());
    // A result of 0 from rfind with start 0 means the help begins with this line.
    EXPECT_EQ(help.rfind("ZOVIK DICOM Gateway v1.0.0\n", 0), 0u) << help;
    for (const char* text : {"Do not start the WhatsApp Web client (useful for headless CI).",
                             "Do not request Administrator elevation (dev/CI only).",
                             "Open the settings window only (no DICOM SCP).", "UI page to open with --ui.",
                             "Keep a visible console instead of a system-tray icon.",
                             "Do not register the Windows logon auto-start task."}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

TEST(ParseArgs, UsageErrorPrintsUsageAndErrorOnStandardError) {
    std::ostringstream out, err;
    // The error goes to the second stream alone and has to repeat the rejected value, so the user
    // can see which argument was wrong.
    ASSERT_EQ(parse_args({"--page", "nope"}, out, err).exit_code, 2);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("Usage:"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("error:"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("nope"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace zovik
