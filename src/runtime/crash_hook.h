#pragma once
// The last resort for failures that nothing else caught: the failure's text goes to "boot.log"
// (and an error box on Windows), then the default handling ends the process.
#include <exception>
#include <filesystem>

namespace zovik {

// Records the failure in boot.log; never fails.
void _early_crash_hook(std::exception_ptr failure);

// Makes _early_crash_hook the process's handler of uncaught failures (std::set_terminate).
void install_crash_hook();

// Where boot.log goes: LOCALAPPDATA\ZOVIK DICOM Gateway on Windows, the data folder elsewhere.
std::filesystem::path crash_log_folder();

}  // namespace zovik
