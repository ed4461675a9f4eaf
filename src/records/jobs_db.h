#pragma once
// The jobs database: one row per converted print job with its delivery outcome. Every operation
// opens its own connection (DELETE journal, 10 s busy wait), runs one transaction and closes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "converter/conversion_result.h"
#include "records/dispatch_stats.h"
#include "runtime/clock.h"

namespace zovik {

struct JobRecord {
    std::int64_t id = 0;
    std::string created_at{};
    std::string updated_at{};
    std::string patient_name{};
    std::string patient_id{};
    std::string study_date{};
    std::string study_time{};
    std::string dicom_path{};
    std::string jpg_path{};
    std::string pdf_path{};
    std::string status{};
    std::int64_t jpg_sent_whatsapp = 0;
    std::int64_t pdf_sent_whatsapp = 0;
    std::int64_t jpg_sent_telegram = 0;
    std::int64_t pdf_sent_telegram = 0;
    std::int64_t printed = 0;
    std::string error_message{};
    std::string source_file{};
    std::int64_t whatsapp_sent = 0;
    std::int64_t telegram_sent = 0;
    std::string message{};
    // The office print: "" (not asked, older rows), "pending", "printed", "failed" or "off",
    // and the printer's message when it failed.
    std::string office_print{};
    std::string office_print_reason{};
    // The delivery's progress as the delivery worker writes it (see delivery_state.h).
    std::string delivery_state{};

    // patient_name, else patient_id, else "-".
    std::string display_patient() const;

    bool operator==(const JobRecord&) const = default;
};

// The values of a new job; every member is optional and has the column's default.
struct NewJob {
    std::string patient_name{};
    std::string patient_id{};
    std::string study_date{};
    std::string study_time{};
    std::string dicom_path{};
    std::string jpg_path{};
    std::string pdf_path{};
    std::string status = "pending";
    std::int64_t jpg_sent_whatsapp = 0;
    std::int64_t pdf_sent_whatsapp = 0;
    std::int64_t jpg_sent_telegram = 0;
    std::int64_t pdf_sent_telegram = 0;
    std::int64_t printed = 0;
    std::string error_message{};
    std::string source_file{};
    std::int64_t whatsapp_sent = 0;
    std::int64_t telegram_sent = 0;
    std::string message{};
    std::string office_print{};
    std::string delivery_state{};
};

// What the job log shows: dates YYYY-MM-DD inclusive on the UTC creation date (missing or invalid:
// not applied), a status word matched whole (empty: any), and a text found anywhere in the
// patient's name or id (empty: any; ASCII letters without regard to case).
struct JobFilter {
    std::optional<std::string> date_from{};
    std::optional<std::string> date_to{};
    std::string status{};
    std::string patient{};
};

// Column name and value for update_job, e.g. {{"printed", 1}, {"status", "printed"}}.
using JobValue = std::variant<std::int64_t, std::string>;
using JobFields = std::vector<std::pair<std::string, JobValue>>;

// Counters read by name: today_stats gives print_count, jpg_saves, pdf_saves, whatsapp_sends,
// telegram_sends; report_summary gives jobs, printed (films that reached the gateway), jpg_saves,
// pdf_saves, whatsapp_sends, telegram_sends, failed, office_printed and office_print_failed (the
// office prints that came out or failed).
using JobCounters = std::map<std::string, std::int64_t>;

// The columns after id with their declarations, in order: what the schema step adds to
// older files and what update_job accepts.
const std::vector<std::pair<std::string, std::string>>& job_upgradable_columns();

class JobsDB {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{10000};

    // db_path empty means JOBS_DATABASE_PATH; a failing schema step throws. clock decides "now"
    // and "today" (the system clock when null; it must outlive the object).
    explicit JobsDB(std::filesystem::path db_path = {},
                    std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT,
                    const Clock* clock = nullptr);

    const std::filesystem::path& path() const { return db_path_; }

    // The new row's id, or 0 when the insert failed.
    std::int64_t add_job(const NewJob& job);
    std::optional<JobRecord> get_job(std::int64_t job_id);
    // Newest first, at most limit rows (at least 1); dates YYYY-MM-DD inclusive on the UTC date,
    // a missing or invalid bound is not applied.
    std::vector<JobRecord> list_jobs(int limit = 100,
                                     const std::optional<std::string>& date_from = std::nullopt,
                                     const std::optional<std::string>& date_to = std::nullopt);
    // False when no known column is named or on a database error.
    bool update_job(std::int64_t job_id, const JobFields& fields);
    JobCounters today_stats();
    // Newest first, no limit; empty when a date is invalid; reversed dates are swapped.
    std::vector<JobRecord> list_jobs_range(const std::string& start_date,
                                           const std::string& end_date);
    JobCounters report_summary(const std::string& start_date, const std::string& end_date);
    // One page of the filtered jobs, newest first: at most limit rows (at least 1) with an id
    // below before_id (0: from the newest). Pages follow the id index, so reading a page late in
    // a large table costs no more than the first.
    std::vector<JobRecord> list_jobs_page(const JobFilter& filter, std::int64_t before_id = 0,
                                          int limit = 200);
    // The number of jobs the filter matches, or -1 on a database error.
    std::int64_t count_jobs(const JobFilter& filter);
    // Every row still `pending` becomes `interrupted` with `message` as its outcome text; the
    // number of rows changed, or -1 on a database error.
    int mark_pending_interrupted(const std::string& message);
    // The rows still `pending`, oldest first: the delivery worker's queue.
    std::vector<JobRecord> pending_jobs(int limit = 50);
    // The rows whose office print is still to be done, oldest first.
    std::vector<JobRecord> office_prints_due(int limit = 50);

  private:
    std::filesystem::path db_path_;
    std::chrono::milliseconds busy_timeout_;
    const Clock* clock_;
};

// Records one conversion and its dispatch (stats absent: all zero) in a new JobsDB on db_path
// (empty: the default path). Returns the job id, or 0 when the insert failed.
std::int64_t log_conversion_and_dispatch(const ConversionResult& conversion,
                                         const std::optional<DispatchStats>& stats = std::nullopt,
                                         const std::string& source_file = "",
                                         const std::filesystem::path& db_path = {});

// The status and the outcome text of a job that was being delivered when the gateway stopped.
inline constexpr const char* JOB_STATUS_INTERRUPTED = "interrupted";
inline constexpr const char* JOB_NO_CONTACTS_MESSAGE = "No default contacts: nothing was sent";
inline constexpr const char* JOB_INTERRUPTED_MESSAGE =
    "The gateway stopped while this job was being delivered, so its delivery was not confirmed. "
    "Resend it from the job log.";

// The row of a converted job before its delivery: status `pending`, no delivery counted yet, the
// office print "pending" when `print` is on, else "off". Returns the job id, or 0 when the insert
// failed.
std::int64_t log_conversion_pending(const ConversionResult& conversion,
                                    const std::string& source_file = "",
                                    const std::filesystem::path& db_path = {}, bool print = false);

// A jobs database SQLite calls corrupt (or no database at all) is renamed to
// "jobs.db.corrupt-<local time>" beside it, so a new one can be made. Returns the new name of the
// moved file, or nothing when the file is sound, absent or could not be moved.
std::optional<std::filesystem::path> move_aside_corrupt_jobs_db(
    const std::filesystem::path& db_path = {});
// The notice file the gateway leaves for the panel after moving a corrupt database aside.
std::filesystem::path jobs_db_notice_path();

// Completes the pending row `job_id` with the dispatch outcome: the status, flags, counts and
// message log_conversion_and_dispatch would have written. False when the update failed.
bool log_dispatch_outcome(std::int64_t job_id, const ConversionResult& conversion,
                          const std::optional<DispatchStats>& stats,
                          const std::filesystem::path& db_path = {});

}  // namespace zovik
