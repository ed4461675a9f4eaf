#pragma once
// Small helpers for the runtime tests (beside the shared ones): local time points and whole-file
// writes.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/clock.h"
#include "test_support.h"

namespace zovik::test {

// A local wall-clock time.
inline TimePoint local_time(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The folder separator the data locations end their folder texts with.
inline const std::string SEPARATOR(1,
                                   static_cast<char>(std::filesystem::path::preferred_separator));

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace zovik::test
