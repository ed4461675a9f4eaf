#pragma once
// The reports page's logic: the date range (the last 31 local days at first), the seven summary
// cards, the newest 200 list lines, the jobs-per-day chart, and the PDF export on a worker thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/job_days.h"
#include "records/jobs_db.h"
#include "records/report_pdf.h"
#include "ui/views/line_parts.h"
#include "ui/views/translate.h"
#include "ui/views/ui_tasks.h"

namespace zovik::views {

struct SummaryCard {
    std::string title;
    std::int64_t value = 0;
};

struct ExportOutcome {
    bool ok = false;
    std::filesystem::path path;  // the absolute path written, on success
    std::string text;            // the snack bar's text
};

// The list line of a job in the lookup's language, at local time (English without a lookup).
std::string report_line(const JobRecord& job, const Translate& t = {});
// The same line in parts (laid out side by side: the time and a Latin name keep their places on
// an Arabic page).
LineParts report_line_parts(const JobRecord& job, const Translate& t = {});

// The chosen save path with ".pdf" added unless it already ends so in any letter case.
std::filesystem::path report_target(const std::filesystem::path& chosen);

class ReportsModel {
  public:
    struct Options {
        std::shared_ptr<JobsDB> jobs;
        std::string today;                         // the local date when the page was built
        std::function<std::string()> local_today;  // the local date at the moment
        Translate t;
        Post post;
        std::function<void()> changed;       // cards, lines or days changed
        std::function<void()> busy_changed;  // refreshing() or exporting() changed (else changed)
        ReportPdfOptions pdf{};
    };

    static constexpr std::size_t kListLines = 200;

    explicit ReportsModel(Options options);
    ~ReportsModel();
    ReportsModel(const ReportsModel&) = delete;
    ReportsModel& operator=(const ReportsModel&) = delete;

    std::string from_text;
    std::string to_text;

    // Normalises the fields (unreadable: the build date; reversed: swapped) and reads the range
    // on a worker thread; cards, lines and days follow on the UI loop (`changed` runs at the
    // start and at the end). A refresh asked for while one runs supersedes it.
    void refresh();
    bool refreshing() const;

    const std::vector<SummaryCard>& cards() const { return cards_; }
    const std::vector<std::string>& lines() const { return lines_; }
    const std::vector<LineParts>& line_parts() const { return line_parts_; }
    const std::vector<DayCount>& days() const { return days_; }
    int peak_day() const;

    // "zovik_report_<local date>.pdf".
    std::string proposed_file_name() const;
    bool exporting() const;
    // Writes the report of the range to `chosen` (".pdf" added when missing) on a worker thread;
    // the period printed is the fields' first ten characters as they stand now. `done` runs on
    // the UI loop with the outcome; false when an export is already running.
    bool export_pdf(const std::filesystem::path& chosen,
                    std::function<void(const ExportOutcome&)> done);

  private:
    struct Shared;
    std::pair<std::string, std::string> normalised_range();
    std::string tr(const std::string& key, const TextArgs& args = {}) const;

    Options options_;
    std::shared_ptr<Shared> shared_;
    std::vector<SummaryCard> cards_;
    std::vector<std::string> lines_;
    std::vector<LineParts> line_parts_;
    std::vector<DayCount> days_;
};

}  // namespace zovik::views
