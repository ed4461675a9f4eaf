#pragma once
// The operations report: the jobs of a date range with the range's counters, as an A4 landscape
// PDF drawn with cairo.
#include <filesystem>
#include <string>
#include <vector>

#include "records/job_days.h"
#include "records/jobs_db.h"
#include "runtime/clock.h"

namespace zovik {

// The font files tried in order; the first that exists is embedded as the report font
// ("ReportSans"), else the report falls back to Helvetica.
const std::vector<std::filesystem::path>& default_report_fonts();

struct ReportPdfOptions {
    std::vector<std::filesystem::path> font_files = default_report_fonts();
    const Clock* clock = nullptr;  // time of "Generated:"; the system clock when null
    // The bars of the jobs-per-day chart on the first page; when empty, the days of the period
    // (or, when the period is not two dates, the days the jobs cover) counted from `jobs`.
    std::vector<DayCount> days{};
};

// Writes the report whole (a temporary file beside it, renamed over it at the end, so a failed
// export leaves no half file and an earlier file stays) and returns output_path. summary must hold
// the seven counters of report_summary; jobs are printed in the order given. Throws
// std::runtime_error when a counter is missing or the file cannot be written.
std::filesystem::path export_jobs_pdf(const std::filesystem::path& output_path,
                                      const std::string& start_date, const std::string& end_date,
                                      const JobCounters& summary,
                                      const std::vector<JobRecord>& jobs,
                                      const ReportPdfOptions& options = {});

}  // namespace zovik
