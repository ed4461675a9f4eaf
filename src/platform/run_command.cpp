// Portable part of run_command: the Windows command-line quoting rules.
#include "platform/run_command.h"

namespace zovik::platform {

// The rules CommandLineToArgvW (and the C runtime) use to split a command line: an argument with
// no blank and no quote stands as it is; otherwise it is wrapped in quotes, a quote inside is
// escaped with a backslash, and the backslashes right before a quote (an inner one or the closing
// one) are doubled. Backslashes elsewhere are literal.
std::string quote_windows_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out;
    out.reserve(arg.size() + 2);
    out.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

}  // namespace zovik::platform
