#include "records/printer.h"

#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "platform/run_command.h"
#include "records/printer_os.h"
#include "runtime/logger.h"

namespace zovik {
namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("records.printer");
    return *logger;
}

std::filesystem::path utf8_path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

bool is_existing_file(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(utf8_path(path), ec);
}

std::string trim_spaces(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool print_file(const std::string& file_path, const std::string& printer) {
    if (!is_existing_file(file_path)) {
        log().error("Print skipped; file missing: {}", file_path);
        return false;
    }
    const detail::PrintOutcome outcome =
        detail::print_existing_file(file_path, trim_spaces(printer));
    if (!outcome.ok) log().error("Print failed for {}: {}", file_path, outcome.error);
    return outcome.ok;
}

bool print_job_files(const std::string& jpg_path, const std::string& pdf_path,
                     const std::string& printer) {
#ifdef _WIN32
    // Windows draws the film image itself (GDI); a PDF would need a viewer's print verb.
    for (const std::string* candidate : {&jpg_path, &pdf_path}) {
#else
    for (const std::string* candidate : {&pdf_path, &jpg_path}) {
#endif
        if (is_existing_file(*candidate) && print_file(*candidate, printer)) return true;
    }
    return false;
}

PrintResult print_job_once(const std::string& jpg_path, const std::string& pdf_path,
                           const std::string& printer, std::chrono::milliseconds timeout) {
    const std::string& file = is_existing_file(pdf_path) ? pdf_path : jpg_path;
    if (!is_existing_file(file)) return {false, "the film's PDF and JPG files are missing"};
    const detail::PrintOutcome outcome =
        detail::print_existing_file(file, trim_spaces(printer), timeout);
    if (!outcome.ok) log().error("Print failed for {}: {}", file, outcome.error);
    return {outcome.ok, outcome.error};
}

std::vector<std::string> list_printers() { return detail::system_printers(); }

std::vector<std::string> list_printers_with_powershell(const std::string& powershell_program,
                                                       std::chrono::milliseconds timeout) {
    const auto r = platform::run_command(
        {powershell_program, "-NoProfile", "-Command", "Get-Printer | ForEach-Object { $_.Name }"},
        timeout);
    if (!r.started || r.timed_out || r.exit_code != 0) {
        std::string why = !r.started    ? r.error
                          : r.timed_out ? "timed out"
                                        : "exit status " + std::to_string(r.exit_code);
        if (r.started && !r.timed_out && !trim_spaces(r.err).empty())
            why += ": " + trim_spaces(r.err);
        log().warn("Could not enumerate printers via PowerShell: {}", why);
        return {};
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        names.push_back(trim_spaces(r.out.substr(start, end - start)));
        start = end + 1;
    }
    return _unique_printer_names("", names);
}

std::vector<std::string> _unique_printer_names(const std::string& first,
                                               const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& n) {
        if (!n.empty() && seen.insert(n).second) out.push_back(n);
    };
    add(first);
    for (const auto& n : names) add(n);
    return out;
}

}  // namespace zovik
