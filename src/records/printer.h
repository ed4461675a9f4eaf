#pragma once
// Printing of finished job files: hands a PDF or JPG to the system (the image drawn through GDI
// on Windows, `lp` elsewhere) and lists the printers the operator can choose from. A named
// printer that fails is reported as failed, never replaced by another one.
#include <chrono>
#include <string>
#include <vector>

namespace zovik {

// True when the system accepted the print request for the file (not that paper came out).
// `printer` empty: the default printer. Paths are UTF-8.
bool print_file(const std::string& file_path, const std::string& printer = "");

// Prints the PDF when it exists and prints, else the JPG (on Windows the JPG first); true when one
// file was printed.
bool print_job_files(const std::string& jpg_path, const std::string& pdf_path,
                     const std::string& printer = "");

struct PrintResult {
    bool ok = false;
    std::string error;  // the printer's (or the system's) message when it failed
};

// One try at a job's office print: the PDF when it exists, else the JPG, each try bounded by
// `timeout`.
PrintResult print_job_once(const std::string& jpg_path, const std::string& pdf_path,
                           const std::string& printer, std::chrono::milliseconds timeout);

// Printer names, the default first, each once; empty when none can be found.
std::vector<std::string> list_printers();

// The PowerShell fallback of the Windows printer listing, with the program and time-out given,
// on any system (tests run it against a stand-in). Empty and a warning when it fails.
std::vector<std::string> list_printers_with_powershell(const std::string& powershell_program,
                                                       std::chrono::milliseconds timeout);

// Non-empty names, each once, first occurrence kept, `first` (when not empty) in front.
std::vector<std::string> _unique_printer_names(const std::string& first,
                                               const std::vector<std::string>& names);

}  // namespace zovik
