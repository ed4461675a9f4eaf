#pragma once
// Jobs per day over a date range, split by outcome: the bars of the reports chart.
#include <string>
#include <vector>

#include "records/jobs_db.h"

namespace zovik {

struct DayCount {
    std::string date;   // YYYY-MM-DD, the UTC creation date the jobs are filed under
    int delivered = 0;  // not failed, and printed or sent on at least one channel
    int failed = 0;     // status containing "fail", as report_summary counts them
    int other = 0;      // neither yet: pending, interrupted, saved only
    int total() const { return delivered + failed + other; }
    bool operator==(const DayCount&) const = default;
};

// One entry per day from start_date to end_date (swapped when reversed), each counting the jobs
// whose created_at falls on it; jobs outside the range are ignored. Empty when a date is invalid.
std::vector<DayCount> jobs_per_day(const std::vector<JobRecord>& jobs,
                                   const std::string& start_date, const std::string& end_date);

// The same over the days the jobs themselves cover (first to last creation date).
std::vector<DayCount> jobs_per_day(const std::vector<JobRecord>& jobs);

}  // namespace zovik
