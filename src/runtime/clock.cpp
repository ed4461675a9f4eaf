/*
 * Supplies the shared system clock and turns time points into text. A time point is cut into whole
 * seconds and microseconds, the seconds become a broken-down local or UTC time, and the sub-second
 * directives are expanded before strftime handles the rest. The ISO and date helpers are fixed
 * formats on top of local and utc.
 */
#include "runtime/clock.h"

#include "runtime/time_os.h"

#include <cstdio>

namespace zovik {

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

namespace timefmt {
namespace {

struct Split {
    std::time_t seconds;
    long long micros;
};

// Whole seconds and the microseconds within them, flooring for times before the epoch.
Split split(TimePoint t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1'000'000;
    long long rest = us % 1'000'000;
    // Integer division truncates toward zero: -1 microsecond gives secs 0 and rest -1, corrected
    // here to -1 and 999999. This keeps micros within 0..999999, as the padded digits need.
    if (rest < 0) {
        rest += 1'000'000;
        --secs;
    }
    return {static_cast<std::time_t>(secs), rest};
}

std::string format(const std::tm& tm, long long micros, const char* fmt) {
    // Expand the two sub-second directives first; everything else is strftime's.
    std::string expanded;
    for (const char* p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == 'f') {
            char buf[24];
            std::snprintf(buf, sizeof buf, "%06lld", micros);
            expanded += buf;
            ++p;
        } else if (p[0] == '%' && p[1] == '3') {
            char buf[24];
            std::snprintf(buf, sizeof buf, "%03lld", micros / 1000);
            expanded += buf;
            ++p;
        } else if (p[0] == '%' && p[1] != '\0') {
            // Copied as a pair, so "%%f" stays an escaped percent sign followed by f and is not
            // taken for "%f".
            expanded += p[0];
            expanded += p[1];
            ++p;
        } else {
            expanded += *p;
        }
    }
    if (expanded.empty()) return {};
    std::string out(expanded.size() * 4 + 64, '\0');
    for (;;) {
        const std::size_t n = std::strftime(out.data(), out.size(), expanded.c_str(), &tm);
        if (n > 0) {
            out.resize(n);
            return out;
        }
        // strftime returns 0 both when the buffer is too small and when the result is really
        // empty, so growth has to stop somewhere; past this size the answer is an empty string.
        if (out.size() > 65536) return {};
        out.resize(out.size() * 2);
    }
}

}  // namespace

std::string local(TimePoint t, const char* fmt) {
    const Split s = split(t);
    return format(detail::local_tm(s.seconds), s.micros, fmt);
}

std::string utc(TimePoint t, const char* fmt) {
    const Split s = split(t);
    return format(detail::utc_tm(s.seconds), s.micros, fmt);
}

std::string utc_iso(TimePoint t) { return utc(t, "%Y-%m-%dT%H:%M:%S.%f+00:00"); }

std::string local_date(TimePoint t) { return local(t, "%Y-%m-%d"); }

std::string utc_date(TimePoint t) { return utc(t, "%Y-%m-%d"); }

}  // namespace timefmt
}  // namespace zovik
