/*
 * Checks the quoting of single arguments for a Windows command line, first against fixed results
 * and then by a round trip. For the round trip the quoted arguments are joined with blanks and
 * taken apart again by a splitter written here, so the rules can be tested on any platform without
 * starting a process.
 */
#include "platform/run_command.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zovik::platform::quote_windows_argument;
using zovik::platform::test_support::kAwkwardArguments;

// Splits a command line the way CommandLineToArgvW splits the arguments after the program name:
// 2n backslashes before a quote give n backslashes and toggle quoting, 2n+1 give n and a literal
// quote, "" inside quotes is a literal quote, other backslashes are literal.
std::vector<std::string> split_windows(const std::string& cmd) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < cmd.size()) {
        while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
        if (i >= cmd.size()) break;
        std::string arg;
        bool quoted = false;
        // A blank ends the argument only outside quotes.
        while (i < cmd.size() && (quoted || (cmd[i] != ' ' && cmd[i] != '\t'))) {
            size_t bs = 0;
            while (i < cmd.size() && cmd[i] == '\\') ++bs, ++i;
            if (i < cmd.size() && cmd[i] == '"') {
                arg.append(bs / 2, '\\');
                // An odd run escapes the quote: three backslashes and a quote give one backslash
                // and a literal quote, and quoting stays as it was.
                if (bs % 2) {
                    arg.push_back('"');
                    ++i;
                } else if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.append(bs, '\\');
                // Tested again because the run of backslashes may have ended at a blank or at the
                // end of the text, which must not be taken into the argument.
                if (i < cmd.size() && (quoted || (cmd[i] != ' ' && cmd[i] != '\t'))) arg.push_back(cmd[i++]);
            }
        }
        // Added even when empty, so that "" counts as an argument.
        out.push_back(arg);
    }
    return out;
}

}  // namespace

TEST(QuoteWindowsArgument, LeavesSimpleArgumentsAlone) {
    EXPECT_EQ(quote_windows_argument("advfirewall"), "advfirewall");
    EXPECT_EQ(quote_windows_argument("C:\\dir\\file.exe"), "C:\\dir\\file.exe");
    EXPECT_EQ(quote_windows_argument("localport=5104"), "localport=5104");
}

TEST(QuoteWindowsArgument, KnownForms) {
    EXPECT_EQ(quote_windows_argument(""), "\"\"");
    EXPECT_EQ(quote_windows_argument("a b"), "\"a b\"");
    EXPECT_EQ(quote_windows_argument("a\"b"), "\"a\\\"b\"");
    // The last backslash is doubled because the closing quote follows it; the one before the blank
    // stays single.
    EXPECT_EQ(quote_windows_argument("dir\\ x\\"), "\"dir\\ x\\\\\"");
    // The backslash before the quote is doubled and one more escapes the quote, which makes three.
    EXPECT_EQ(quote_windows_argument("x\\\"y"), "\"x\\\\\\\"y\"");
}

TEST(QuoteWindowsArgument, RoundTripsThroughTheSplittingRules) {
    std::string cmd;
    // The blank after the last argument is harmless: the splitter skips it and stops.
    for (const auto& a : kAwkwardArguments) cmd += quote_windows_argument(a) + " ";
    EXPECT_EQ(split_windows(cmd), kAwkwardArguments) << cmd;
}
