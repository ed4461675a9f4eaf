#pragma once
// The system side of printing (printer_os_posix.cpp / printer_os_win.cpp).
#include <chrono>
#include <string>
#include <vector>

namespace zovik::detail {

struct PrintOutcome {
    bool ok = false;
    std::string error;  // why it failed, for the "Print failed" line
};

// Prints an existing file on `printer` (already trimmed; empty: the default printer) and logs the
// success line of the path it took. `timeout` bounds a print command that does not return (`lp`;
// the Windows path hands the file to the spooler and returns).
PrintOutcome print_existing_file(const std::string& file_path, const std::string& printer,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The printers as the system lists them, the default first (duplicates allowed).
std::vector<std::string> system_printers();

// Windows: PowerShell by its full path in the system folder, for the listing's fallback.
std::string powershell_program();

}  // namespace zovik::detail
