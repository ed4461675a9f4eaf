#pragma once
// Small helpers for the records tests (beside the shared ones): UTC time points, a capture of
// one module's log lines, and running a command for its output.
#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/clock.h"
#include "test_support.h"

namespace zovik::test {

inline TimePoint utc_time(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros = 0) {
    using namespace std::chrono;
    const sys_days date = year{y} / month{m} / day{d};
    return TimePoint(date) + hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};
}

// Collects what one module logs while it lives (messages only).
class LogCapture : public ModuleLogCapture {
  public:
    explicit LogCapture(const std::string& module) : ModuleLogCapture({module}, "%v", 200) {}
};

#ifndef _WIN32
// Standard output of a command built from fixed test arguments (never outside input), for the
// Linux PDF readers.
inline std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}
#endif

}  // namespace zovik::test
