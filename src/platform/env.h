#pragma once
// Inputs of the data locations and small environment helpers.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zovik::platform {

std::optional<std::string> get_env(const std::string& name);  // absent when unset
bool set_env(const std::string& name, const std::string& value);
bool unset_env(const std::string& name);
std::filesystem::path executable_path();
// The program's arguments after its own name, in UTF-8. On Windows they are split from the wide
// command line: main's argv holds them in the ANSI code page, which turns letters outside it
// (Arabic among them) into '?'.
std::vector<std::string> program_arguments(int argc, char** argv);
std::filesystem::path home_dir();
std::filesystem::path system_temp_dir();            // honours TMPDIR (POSIX) / GetTempPathW (Windows)
std::optional<std::filesystem::path> local_app_data();  // LOCALAPPDATA, or AppData\Local under the home
bool drive_d_exists();                               // always false off Windows
bool is_windows();
// Creates a folder (with parents) private to the user where the system has such a notion (0700).
// On POSIX an existing folder is made private too, and one owned by another user is refused.
bool create_private_dirs(const std::filesystem::path& dir);

}  // namespace zovik::platform
