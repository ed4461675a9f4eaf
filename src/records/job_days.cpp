/*
 * Files jobs under the UTC day of their creation and counts each one once, as failed, delivered or
 * other. The overload without dates finds the first and last valid creation date and hands them to
 * the overload with dates, which lays out one entry per day and then finds a job's entry by its
 * distance from the start.
 */
#include "records/job_days.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "runtime/sanitize.h"
#include "runtime/text.h"

namespace zovik {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

std::string iso(year_month_day d) {
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Every status naming a failure, and "error" (a job that could not be converted).
bool is_failed(const JobRecord& job) {
    const std::string status = text::to_lower(job.status);
    return status.find("fail") != std::string::npos || status == "error";
}

bool is_delivered(const JobRecord& job) {
    return job.printed != 0 || job.whatsapp_sent != 0 || job.telegram_sent != 0;
}

}  // namespace

std::vector<DayCount> jobs_per_day(const std::vector<JobRecord>& jobs,
                                   const std::string& start_date, const std::string& end_date) {
    auto start = parse_iso_date(start_date);
    auto end = parse_iso_date(end_date);
    if (!start || !end) return {};
    if (sys_days{*start} > sys_days{*end}) std::swap(start, end);
    std::vector<DayCount> days;
    for (sys_days d{*start}; d <= sys_days{*end}; d += std::chrono::days{1})
        days.push_back({iso(year_month_day{d})});
    // The entries have no gaps, so the distance in days is the index: with a start of 2024-03-01,
    // a job of 2024-03-03 goes to days[2].
    for (const JobRecord& job : jobs) {
        const auto date = parse_iso_date(job.created_at.substr(0, 10));
        if (!date) continue;
        const auto index = (sys_days{*date} - sys_days{*start}).count();
        if (index < 0 || index >= static_cast<long>(days.size())) continue;
        DayCount& day = days[static_cast<std::size_t>(index)];
        // Failure is tested first, so a job that was printed but has the status "send_failed"
        // counts as failed only.
        if (is_failed(job))
            ++day.failed;
        else if (is_delivered(job))
            ++day.delivered;
        else
            ++day.other;
    }
    return days;
}

std::vector<DayCount> jobs_per_day(const std::vector<JobRecord>& jobs) {
    std::optional<std::string> first, last;
    for (const JobRecord& job : jobs) {
        const std::string date = job.created_at.substr(0, 10);
        if (!parse_iso_date(date)) continue;
        // Comparing as text agrees with calendar order because the year comes first and the parts
        // are zero-padded.
        if (!first || date < *first) first = date;
        if (!last || date > *last) last = date;
    }
    if (!first) return {};
    return jobs_per_day(jobs, *first, *last);
}

}  // namespace zovik
