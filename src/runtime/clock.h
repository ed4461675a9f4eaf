#pragma once
// Time formats of the system and an injectable clock. Stored timestamps are UTC ISO 8601 with
// "+00:00"; file-name stamps and dates proposed to the operator are local time.
#include <chrono>
#include <string>

namespace zovik {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

const Clock& system_clock();

namespace timefmt {
// strftime-style formatting; "%f" is replaced by the six-digit microseconds and "%3" by the
// three-digit milliseconds.
std::string local(TimePoint t, const char* fmt);
std::string utc(TimePoint t, const char* fmt);
// e.g. 2026-12-20T22:09:58.123456+00:00
std::string utc_iso(TimePoint t);
std::string local_date(TimePoint t);  // YYYY-MM-DD in local time
std::string utc_date(TimePoint t);    // YYYY-MM-DD in UTC
}  // namespace timefmt

}  // namespace zovik
