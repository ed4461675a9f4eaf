/*
 * Splits a time into calendar fields, through the C runtime for local time and through
 * std::chrono's calendar for UTC.
 */
#include <chrono>

#include "runtime/time_os.h"

namespace zovik::detail {

std::tm local_tm(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

// gmtime_s refuses times before 1970, so the calendar is computed here for every time.
std::tm utc_tm(std::time_t t) {
    using namespace std::chrono;
    const sys_seconds at{seconds{t}};
    // floor rounds down for negative times too: -1 gives day -1 (31 December 1969) and leaves
    // 86399 seconds, so the clock reads 23:59:59. Rounding toward zero would leave a negative time
    // of day.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{at - day};
    std::tm out{};
    out.tm_year = static_cast<int>(date.year()) - 1900;
    out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    out.tm_hour = static_cast<int>(clock.hours().count());
    out.tm_min = static_cast<int>(clock.minutes().count());
    out.tm_sec = static_cast<int>(clock.seconds().count());
    out.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    out.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    return out;
}

}  // namespace zovik::detail
