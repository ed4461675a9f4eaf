// Printing off Windows: `lp` prints, CUPS lists the destinations.
#include <cups/cups.h>
#include <fmt/format.h>

#include "platform/run_command.h"
#include "records/printer.h"
#include "records/printer_os.h"
#include "runtime/logger.h"

namespace zovik::detail {
namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("records.printer");
    return *logger;
}

// Trailing newlines, carriage returns and spaces are dropped first, otherwise the text after the
// last newline would be empty: "a\nb\n" gives "b". Text without a newline comes back whole, and
// blank input gives "".
std::string last_line(const std::string& s) {
    std::string t = s;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace

PrintOutcome print_existing_file(const std::string& file_path, const std::string& printer,
                                 std::chrono::milliseconds timeout) {
    // One argument each, never through a shell: a printer name with quotes or shell characters
    // reaches lp as it is.
    std::vector<std::string> argv{"lp"};
    if (!printer.empty()) {
        argv.push_back("-d");
        argv.push_back(printer);
    }
    // Ends lp's options, so a path that begins with a dash is still taken as a file.
    argv.push_back("--");
    argv.push_back(file_path);
    const auto r = platform::run_command(argv, timeout);
    // A command that never ran or ran out of time is reported before the exit status is looked at.
    if (!r.started) return {false, r.error};
    if (r.timed_out)
        return {false,
                fmt::format("lp did not answer within {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
    if (r.exit_code != 0) {
        // lp's error stream is preferred; its normal output is used only when that stream is
        // empty.
        std::string why = last_line(r.err.empty() ? r.out : r.err);
        return {false, "lp exited with status " + std::to_string(r.exit_code) +
                           (why.empty() ? "" : ": " + why)};
    }
    log().info("Printed via lp: {}", file_path);
    return {true, {}};
}

std::vector<std::string> system_printers() {
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    if (n <= 0) {
        // Having no printers is not an error: the warning appears only when CUPS reports a status
        // beyond its successful ones.
        if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
            log().warn("Could not list printers through CUPS: {}", cupsLastErrorString());
        }
        cupsFreeDests(n, dests);
        return {};
    }
    std::string default_name;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        if (!dests[i].name) continue;
        // Copied into a string because the names belong to `dests`, which is freed before the list
        // is returned.
        std::string name = dests[i].name;
        // An instance ("queue/instance") prints on its queue; the chooser offers queues.
        if (dests[i].is_default && default_name.empty()) default_name = name;
        if (!dests[i].instance) names.push_back(name);
    }
    cupsFreeDests(n, dests);
    return _unique_printer_names(default_name, names);
}

}  // namespace zovik::detail
