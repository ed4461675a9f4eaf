#pragma once
// The last resort for failures that nothing else caught: the failure's text goes to "boot.log"
// and to the log, then the process ends. During start-up an error box (Windows) tells the
// operator; after start-up nobody may be there to close one, so the process just ends.
#include <exception>
#include <filesystem>
#include <string>

namespace zovik {

// Records the failure in boot.log; never fails.
void _early_crash_hook(std::exception_ptr failure);

// The program is past its start-up: from now on an uncaught failure shows no error box.
void mark_startup_complete();
bool startup_complete();

// Run before the start-up error box is shown (and never again), so that a process that cannot
// go on does not hold what a restart needs while the box waits for the operator (the
// single-instance lock). Set it once the lock is taken.
void set_before_fatal_box(void (*release)());

// The start-up error box: runs the function of set_before_fatal_box first. Never fails.
void show_startup_failure(const std::string& message);

// Makes _early_crash_hook the process's handler of uncaught failures (std::set_terminate).
void install_crash_hook();

// Where boot.log goes: LOCALAPPDATA\ZOVIK DICOM Gateway on Windows, the data folder elsewhere.
std::filesystem::path crash_log_folder();

}  // namespace zovik
