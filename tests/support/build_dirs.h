#pragma once
// The build folder a test program (or benchmark) belongs to and the source folder that build was
// configured from, found at run time: no compile line carries the clone's path, so the compiler
// cache serves a clone at another path too. The build folder is the first folder above the
// program's own that holds CMakeCache.txt (the programs sit in the build tree, under CTest and
// when started by hand alike); the source folder is that cache's CMAKE_HOME_DIRECTORY.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/env.h"

namespace zovik::test {

namespace build_dirs_detail {

// UTF-8 text to a path and back (a narrow std::string is read in the ANSI code page on Windows).
inline std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8_text(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

struct Dirs {
    std::filesystem::path binary;
    std::filesystem::path source;
};

// The folders for a program at `program`; throws with the reason when they cannot be found.
inline Dirs find_build_dirs(const std::filesystem::path& program) {
    std::error_code ec;
    for (std::filesystem::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const std::filesystem::path cache = dir / "CMakeCache.txt";
        if (std::filesystem::is_regular_file(cache, ec)) {
            std::ifstream in(cache);
            const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.rfind(key, 0) != 0) continue;
                std::string source = line.substr(key.size());
#ifdef _WIN32
                // The cache of a cross build holds the host's path; under Wine its root is Z:.
                if (!source.empty() && source.front() == '/') source = "Z:" + source;
#endif
                return {dir, utf8_path(source)};
            }
            throw std::runtime_error(utf8_text(cache) + " names no source folder (CMAKE_HOME_DIRECTORY)");
        }
        if (dir == dir.parent_path()) break;
    }
    throw std::runtime_error("no CMakeCache.txt in any folder above " + utf8_text(program) +
                             ": the test programs run from their build folder");
}

inline const Dirs& build_dirs() {
    static const Dirs dirs = find_build_dirs(platform::executable_path());
    return dirs;
}

}  // namespace build_dirs_detail

// The build folder (the preset's binary folder: bin/, tests/, CMakeCache.txt).
inline const std::filesystem::path& binary_dir() { return build_dirs_detail::build_dirs().binary; }
// The source folder the build was configured from.
inline const std::filesystem::path& source_dir() { return build_dirs_detail::build_dirs().source; }
// A file below the build folder ("bin/zovik_print_client"), as UTF-8 text for the process helpers.
inline std::string in_binary_dir(const std::string& relative) {
    return build_dirs_detail::utf8_text(binary_dir() / build_dirs_detail::utf8_path(relative));
}

}  // namespace zovik::test
