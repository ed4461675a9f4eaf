#pragma once
// A path named by UTF-8 text, and the UTF-8 text of a path, for the tests and their helper
// programs. A std::string converted to a path directly is read in the ANSI code page on Windows,
// which garbles every letter outside it (an Arabic user name in the temporary folder, for one).
#include <filesystem>
#include <string>

inline std::filesystem::path utf8_path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string path_utf8(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}
