#include "ui/views/reports_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/text.h"
#include "ui/views/job_log_model.h"
#include "ui/views/job_text.h"

namespace zovik::views {
namespace fs = std::filesystem;

namespace {


// Card titles and the report_summary counters they show, in order.
constexpr std::pair<const char*, const char*> kCards[] = {
    {"rep.jobs", "jobs"},
    {"rep.received", "printed"},
    {"dash.jpg", "jpg_saves"},
    {"dash.pdf", "pdf_saves"},
    {"dash.wa", "whatsapp_sends"},
    {"dash.tg", "telegram_sends"},
    {"rep.failed", "failed"},
    {"rep.office_printed", "office_printed"},
    {"rep.office_print_failed", "office_print_failed"},
};

}  // namespace

struct ReportsModel::Shared {
    std::mutex mutex;
    bool alive = true;
    bool exporting = false;
    int refreshes = 0;       // started and not yet applied
    std::uint64_t last = 0;  // the newest refresh; an older one's result is dropped
};

namespace {

// The list line's arguments; `marked` keeps the time and the name in place inside one text.
TextArgs report_line_args(const JobRecord& job, const Translate& t, bool marked) {
    const auto yes_no = [&](std::int64_t v) { return t(v != 0 ? "logs.yes" : "logs.no", {}); };
    std::string office = "-";
    if (job.office_print == "printed" || job.office_print == "off" || job.office_print == "pending")
        office = t("logs.office_" + job.office_print, {});
    else if (job.office_print == "failed")
        office = t("logs.office_failed", {{"reason", job.office_print_reason}});
    const std::string time = local_time(job.created_at);
    const std::string patient = job.display_patient();
    return {{"id", std::to_string(job.id)},
            {"time", marked ? isolate_ltr(time) : time},
            {"patient", marked ? isolate(patient) : patient},
            {"status", status_word(job.status, t)},
            {"office", office},
            {"wa", yes_no(job.whatsapp_sent)},
            {"tg", yes_no(job.telegram_sent)}};
}

}  // namespace

std::string report_line(const JobRecord& job, const Translate& given) {
    const Translate t = given ? given : page_translator("en");
    return t("rep.line", report_line_args(job, t, true));
}

LineParts report_line_parts(const JobRecord& job, const Translate& given) {
    const Translate t = given ? given : page_translator("en");
    return line_parts(t("rep.line", {}), report_line_args(job, t, false));
}

fs::path report_target(const fs::path& chosen) {
    const std::string name = text::path_text(chosen);
    if (text::to_lower(name).ends_with(".pdf")) return chosen;
    fs::path out = chosen;
    // Appends rather than replacing an extension: "report.v2" becomes "report.v2.pdf", while
    // "Report.PDF" has already been returned unchanged.
    out += ".pdf";
    return out;
}

ReportsModel::ReportsModel(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    if (!options_.local_today) {
        options_.local_today = [] { return timefmt::local_date(system_clock().now()); };
    }
    if (options_.today.empty()) options_.today = options_.local_today();
    if (!options_.t) options_.t = page_translator("en");
    if (!options_.busy_changed) options_.busy_changed = options_.changed;
    from_text = add_days(options_.today, -30);
    to_text = options_.today;
}

ReportsModel::~ReportsModel() {
    // Waits for a completion step that is already running; one that starts later sees `alive`
    // false and leaves the model alone.
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
}

std::string ReportsModel::tr(const std::string& key, const TextArgs& args) const {
    return options_.t(key, args);
}

std::pair<std::string, std::string> ReportsModel::normalised_range() {
    std::string start = date_or(from_text, options_.today);
    std::string end = date_or(to_text, options_.today);
    // Comparing as text gives date order because the year comes first and the parts have fixed
    // widths.
    if (start > end) std::swap(start, end);
    // Writing the dates back makes the input fields show the range that was really used.
    from_text = start;
    to_text = end;
    return {start, end};
}

bool ReportsModel::refreshing() const { return shared_->refreshes > 0; }

void ReportsModel::refresh() {
    const auto [start, end] = normalised_range();
    struct Read {
        std::vector<SummaryCard> cards;
        std::vector<std::string> lines;
        std::vector<LineParts> line_parts;
        std::vector<DayCount> days;
    };
    auto read = std::make_shared<Read>();
    const std::uint64_t id = ++shared_->last;
    ++shared_->refreshes;
    if (options_.busy_changed) options_.busy_changed();
    // A range of 100,000 jobs takes a good part of a second to read: never on the UI loop.
    run_in_background(
        "report-refresh",
        [=, start = start, end = end, jobs_db = options_.jobs, t = options_.t] {
            try {
                const JobCounters summary = jobs_db->report_summary(start, end);
                const std::vector<JobRecord> jobs = jobs_db->list_jobs_range(start, end);
                for (const auto& [title, counter] : kCards) {
                    const auto it = summary.find(counter);
                    read->cards.push_back({t(title, {}), it == summary.end() ? 0 : it->second});
                }
                for (std::size_t i = 0; i < jobs.size() && i < kListLines; ++i) {
                    read->lines.push_back(report_line(jobs[i], t));
                    read->line_parts.push_back(report_line_parts(jobs[i], t));
                }
                read->days = jobs_per_day(jobs, start, end);
            } catch (const std::exception&) {
                read->cards.clear();
                for (const auto& [title, counter] : kCards) read->cards.push_back({t(title, {}), 0});
            }
            if (read->lines.empty()) {
                read->lines.push_back("\u2014");
                read->line_parts.push_back({{"\u2014", false, 0}});
            }
        },
        options_.post,
        [this, shared = shared_, read, id] {
            std::lock_guard lock(shared->mutex);
            if (!shared->alive) return;
            --shared->refreshes;
            if (id == shared->last) {
                cards_ = std::move(read->cards);
                lines_ = std::move(read->lines);
                line_parts_ = std::move(read->line_parts);
                days_ = std::move(read->days);
                if (options_.changed) options_.changed();
            }
            if (options_.busy_changed) options_.busy_changed();
        });
}

int ReportsModel::peak_day() const {
    int peak = 0;
    // Starts from 0, so a range without jobs gives 0 and a caller that scales by the peak must not
    // divide by it.
    for (const DayCount& d : days_) peak = std::max(peak, d.total());
    return peak;
}

std::string ReportsModel::proposed_file_name() const {
    // Asks for the date now instead of using the build date, so a page left open past midnight
    // proposes the new day.
    return "zovik_report_" + options_.local_today() + ".pdf";
}

bool ReportsModel::exporting() const { return shared_->exporting; }

bool ReportsModel::export_pdf(const fs::path& chosen,
                              std::function<void(const ExportOutcome&)> done) {
    if (shared_->exporting) return false;
    // The period is printed as typed; the rows cover the normalised range.
    const std::string period_from = text::first(from_text, 10);
    const std::string period_to = text::first(to_text, 10);
    const auto [start, end] = normalised_range();
    shared_->exporting = true;
    if (options_.busy_changed) options_.busy_changed();

    const fs::path target = report_target(chosen);
    auto outcome = std::make_shared<ExportOutcome>();
    run_in_background(
        "report-export",
        [=, jobs_db = options_.jobs, pdf = options_.pdf, t = options_.t] {
            try {
                const JobCounters summary = jobs_db->report_summary(start, end);
                const std::vector<JobRecord> jobs = jobs_db->list_jobs_range(start, end);
                ReportPdfOptions with_days = pdf;
                with_days.days = jobs_per_day(jobs, start, end);
                const fs::path written =
                    export_jobs_pdf(target, period_from, period_to, summary, jobs, with_days);
                outcome->ok = true;
                outcome->path = fs::absolute(written);
                outcome->text =
                    t("rep.saved",
                      {{"path", ltr_value_in(t("rep.saved", {}), text::path_text(outcome->path))}});
            } catch (const std::exception& e) {
                outcome->text = t("rep.export_failed", {{"error", e.what()}});
            }
        },
        options_.post,
        [this, shared = shared_, outcome, done = std::move(done)] {
            std::lock_guard lock(shared->mutex);
            if (!shared->alive) return;
            shared->exporting = false;
            if (options_.busy_changed) options_.busy_changed();
            if (done) done(*outcome);
        });
    return true;
}

}  // namespace zovik::views
