/*
 * Keeps the jobs table in SQLite: adds, updates, lists and counts its rows. The constructor makes
 * the folder and brings the table up to date; after that each operation opens its own connection,
 * so a JobsDB holds just a path, a timeout and a clock. Whole rows pass through read_job, which
 * fills gaps between related columns. Database errors after construction are logged and come back
 * as 0, -1, false or an empty result, while the constructor lets them through.
 * move_aside_corrupt_jobs_db works on the file itself, before a JobsDB uses it.
 */
#include "records/jobs_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "records/db_session.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"

namespace zovik {

using records_detail::open_database;
using records_detail::RowReader;
using records_detail::WriteTransaction;

namespace {

spdlog::logger& log() {
    // Fetched on first use and kept for the rest of the run.
    static const auto logger = get_logger("jobs_db");
    return *logger;
}

// The clock of a JobsDB that is given none; it has static lifetime, so the pointer kept to it
// stays valid.
const SystemClock kSystemClock;

// Every column but id. The list builds the CREATE TABLE, adds what an existing table lacks, and
// decides which names update_job accepts. A new entry needs a non-null default, because SQLite
// refuses to add a NOT NULL column without one.
const std::vector<std::pair<std::string, std::string>> _NEW_COLUMNS = {
    {"patient_name", "TEXT NOT NULL DEFAULT ''"},
    {"patient_id", "TEXT NOT NULL DEFAULT ''"},
    {"study_date", "TEXT NOT NULL DEFAULT ''"},
    {"study_time", "TEXT NOT NULL DEFAULT ''"},
    {"dicom_path", "TEXT NOT NULL DEFAULT ''"},
    {"jpg_path", "TEXT NOT NULL DEFAULT ''"},
    {"pdf_path", "TEXT NOT NULL DEFAULT ''"},
    {"status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"jpg_sent_whatsapp", "INTEGER NOT NULL DEFAULT 0"},
    {"pdf_sent_whatsapp", "INTEGER NOT NULL DEFAULT 0"},
    {"jpg_sent_telegram", "INTEGER NOT NULL DEFAULT 0"},
    {"pdf_sent_telegram", "INTEGER NOT NULL DEFAULT 0"},
    {"printed", "INTEGER NOT NULL DEFAULT 0"},
    {"error_message", "TEXT NOT NULL DEFAULT ''"},
    {"created_at", "TEXT NOT NULL DEFAULT ''"},
    {"updated_at", "TEXT NOT NULL DEFAULT ''"},
    {"source_file", "TEXT NOT NULL DEFAULT ''"},
    {"whatsapp_sent", "INTEGER NOT NULL DEFAULT 0"},
    {"telegram_sent", "INTEGER NOT NULL DEFAULT 0"},
    {"message", "TEXT NOT NULL DEFAULT ''"},
    {"office_print", "TEXT NOT NULL DEFAULT ''"},
    {"office_print_reason", "TEXT NOT NULL DEFAULT ''"},
    {"delivery_state", "TEXT NOT NULL DEFAULT ''"},
};

// The id is not in the list, so update_job cannot change it.
bool is_upgradable_column(const std::string& name) {
    return std::any_of(_NEW_COLUMNS.begin(), _NEW_COLUMNS.end(),
                       [&](const auto& c) { return c.first == name; });
}

// A connection in rollback-journal mode: no write-ahead files appear beside the database.
SQLite::Database open_jobs(const std::filesystem::path& path,
                           std::chrono::milliseconds busy_timeout) {
    auto db = open_database(path, busy_timeout);
    // Write-ahead mode is stored in the database file itself, so this also turns back a file that
    // was left in that mode.
    db.exec("PRAGMA journal_mode = DELETE");
    return db;
}

void _ensure_schema(SQLite::Database& db) {
    // The lock is held from before the columns are read until the last one is added. Otherwise two
    // processes starting together could both find a column missing, and the second ALTER TABLE
    // would fail on a duplicate name.
    WriteTransaction tx(db);
    std::string create = "CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY AUTOINCREMENT";
    for (const auto& [name, decl] : _NEW_COLUMNS) create += fmt::format(", {} {}", name, decl);
    create += ")";
    db.exec(create);
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so its columns are compared
    // here. For a table just created the loop finds nothing to add.
    const auto existing = records_detail::column_names(db, "jobs");
    for (const auto& [name, decl] : _NEW_COLUMNS) {
        if (!existing.contains(name))
            db.exec(fmt::format("ALTER TABLE jobs ADD COLUMN {} {}", name, decl));
    }
    tx.commit();
}

// A stored count wins; without one, a set flag stands for a single send. Count 3 gives 3, count 0
// with a JPG flag gives 1, and count 0 with no flag gives 0.
std::int64_t count_from_flags(std::int64_t count, std::int64_t jpg_flag, std::int64_t pdf_flag) {
    if (count != 0) return count;
    return (jpg_flag != 0 || pdf_flag != 0) ? 1 : 0;
}

// The current row of a statement read through `row`, which is made once per statement.
JobRecord read_job(const RowReader& row) {
    JobRecord j;
    j.id = row.integer("id");
    j.created_at = row.text("created_at");
    j.updated_at = row.text("updated_at");
    j.patient_name = row.text("patient_name");
    j.patient_id = row.text("patient_id");
    j.study_date = row.text("study_date");
    j.study_time = row.text("study_time");
    j.jpg_path = row.text("jpg_path");
    j.pdf_path = row.text("pdf_path");
    j.status = row.text("status");
    j.jpg_sent_whatsapp = row.integer("jpg_sent_whatsapp");
    j.pdf_sent_whatsapp = row.integer("pdf_sent_whatsapp");
    j.jpg_sent_telegram = row.integer("jpg_sent_telegram");
    j.pdf_sent_telegram = row.integer("pdf_sent_telegram");
    j.printed = row.integer("printed");
    // The same rule as on insert, applied again for rows whose count is 0 although a flag is set.
    j.whatsapp_sent =
        count_from_flags(row.integer("whatsapp_sent"), j.jpg_sent_whatsapp, j.pdf_sent_whatsapp);
    j.telegram_sent =
        count_from_flags(row.integer("telegram_sent"), j.jpg_sent_telegram, j.pdf_sent_telegram);
    const std::string dicom = row.text("dicom_path");
    const std::string source = row.text("source_file");
    // The order matters: dicom_path is completed first and may then complete source_file. A row
    // with only one of the two gives that path in both fields, and a row with neither leaves both
    // empty.
    j.dicom_path = dicom.empty() ? source : dicom;
    j.source_file = source.empty() ? j.dicom_path : source;
    const std::string error = row.text("error_message");
    // The message column is read only when error_message is empty, and both fields of the record
    // then carry the same text.
    j.error_message = error.empty() ? row.text("message") : error;
    j.message = j.error_message;
    j.office_print = row.text("office_print");
    j.office_print_reason = row.text("office_print_reason");
    j.delivery_state = row.text("delivery_state");
    return j;
}

// Gives the date back zero-padded, because the queries compare it as text with the first ten
// characters of created_at. What an invalid date means is up to the caller: list_jobs and
// filter_sql drop that bound, list_jobs_range returns no rows.
std::optional<std::string> valid_date(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const auto ymd = parse_iso_date(*value);
    if (!ymd) return std::nullopt;
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd->year()),
                       static_cast<unsigned>(ymd->month()), static_cast<unsigned>(ymd->day()));
}

// Reads whole job rows, newest first as `sql` orders them, in one read transaction; `bind` binds
// the statement's parameters. On any error logs "Failed to <what>: ..." and gives no rows.
template <class Bind>
std::vector<JobRecord> select_jobs(const std::filesystem::path& path,
                                   std::chrono::milliseconds busy_timeout, const std::string& sql,
                                   Bind&& bind, const char* what) {
    std::vector<JobRecord> out;
    try {
        auto db = open_jobs(path, busy_timeout);
        SQLite::Transaction tx(db);
        SQLite::Statement q(db, sql);
        bind(q);
        // The reader keeps a reference to the statement, so it is declared after it and goes away
        // before it.
        const RowReader row(q);
        while (q.executeStep()) out.push_back(read_job(row));
        tx.commit();
    } catch (const std::exception& e) {
        log().error("Failed to {}: {}", what, e.what());
        // Rows read before the error are dropped too, so a caller gets a complete list or an empty
        // one. Only the log tells an error from a query that matched nothing.
        return {};
    }
    return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& job_upgradable_columns() {
    return _NEW_COLUMNS;
}

std::string JobRecord::display_patient() const {
    if (!patient_name.empty()) return patient_name;
    if (!patient_id.empty()) return patient_id;
    return "-";
}

// An empty path means the configured jobs database, and a null clock means the system clock. A
// clock passed in is kept as a plain pointer, so it must outlive this object.
JobsDB::JobsDB(std::filesystem::path db_path, std::chrono::milliseconds busy_timeout,
               const Clock* clock)
    : db_path_(db_path.empty() ? paths().JOBS_DATABASE_PATH : std::move(db_path)),
      busy_timeout_(busy_timeout),
      clock_(clock ? clock : &kSystemClock) {
    // SQLite can create a database file but not the folders above it.
    if (db_path_.has_parent_path()) std::filesystem::create_directories(db_path_.parent_path());
    auto db = open_jobs(db_path_, busy_timeout_);
    _ensure_schema(db);
}

// Returns the new row's id, or 0 when the insert failed; AUTOINCREMENT ids start at 1, so 0 cannot
// be mistaken for a new job.
std::int64_t JobsDB::add_job(const NewJob& job) {
    auto cut = [](const std::string& s, std::size_t n) { return sanitize_text(s, n); };
    const std::string patient_name = cut(job.patient_name, 120);
    const std::string patient_id = cut(job.patient_id, 64);
    const std::string study_date = cut(job.study_date, 16);
    const std::string study_time = cut(job.study_time, 16);
    std::string status = cut(job.status, 32);
    // An empty status queues the job: pending_jobs will list it and mark_pending_interrupted will
    // change it.
    if (status.empty()) status = "pending";
    // The two paths stand in for each other, as do the two messages below, so a caller may fill in
    // either. With only source_file "a.dcm" given, both columns get "a.dcm".
    const std::string dicom_path =
        cut(job.dicom_path.empty() ? job.source_file : job.dicom_path, 500);
    const std::string source_file =
        cut(job.source_file.empty() ? dicom_path : job.source_file, 500);
    const std::string jpg_path = cut(job.jpg_path, 500);
    const std::string pdf_path = cut(job.pdf_path, 500);
    const std::string error_message =
        cut(job.error_message.empty() ? job.message : job.error_message, 500);
    const std::string message = cut(job.message.empty() ? error_message : job.message, 500);
    const std::int64_t whatsapp_sent =
        count_from_flags(job.whatsapp_sent, job.jpg_sent_whatsapp, job.pdf_sent_whatsapp);
    const std::int64_t telegram_sent =
        count_from_flags(job.telegram_sent, job.jpg_sent_telegram, job.pdf_sent_telegram);
    const std::string now = records_detail::utc_timestamp(clock_->now());

    try {
        auto db = open_jobs(db_path_, busy_timeout_);
        WriteTransaction tx(db);
        SQLite::Statement ins(
            db,
            "INSERT INTO jobs (patient_name, patient_id, study_date, study_time, dicom_path,"
            " jpg_path, pdf_path, status, jpg_sent_whatsapp, pdf_sent_whatsapp,"
            " jpg_sent_telegram, pdf_sent_telegram, printed, error_message, created_at,"
            " updated_at, source_file, whatsapp_sent, telegram_sent, message, office_print,"
            " delivery_state)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // The values are bound by position, so these lines must keep the order of the column list
        // above; a new column needs a name, a placeholder and a bind at the same place in each.
        // office_print_reason is left out and starts at its default, the empty string.
        int i = 0;
        ins.bind(++i, patient_name);
        ins.bind(++i, patient_id);
        ins.bind(++i, study_date);
        ins.bind(++i, study_time);
        ins.bind(++i, dicom_path);
        ins.bind(++i, jpg_path);
        ins.bind(++i, pdf_path);
        ins.bind(++i, status);
        ins.bind(++i, job.jpg_sent_whatsapp);
        ins.bind(++i, job.pdf_sent_whatsapp);
        ins.bind(++i, job.jpg_sent_telegram);
        ins.bind(++i, job.pdf_sent_telegram);
        ins.bind(++i, job.printed);
        ins.bind(++i, error_message);
        // Bound twice, for created_at and updated_at, which are therefore equal until the first
        // update.
        ins.bind(++i, now);
        ins.bind(++i, now);
        ins.bind(++i, source_file);
        ins.bind(++i, whatsapp_sent);
        ins.bind(++i, telegram_sent);
        ins.bind(++i, message);
        ins.bind(++i, cut(job.office_print, 16));
        // Bound as given, with no length limit: JSON cut short would not parse, and
        // DeliveryState::parse would then report a job nothing had happened to.
        ins.bind(++i, job.delivery_state);
        ins.exec();
        // SQLite keeps this value per connection, so an insert made by another connection cannot
        // change it.
        const std::int64_t id = db.getLastInsertRowid();
        tx.commit();
        return id;
    } catch (const std::exception& e) {
        log().error("Failed to insert job: {}", e.what());
        return 0;
    }
}

// An unknown id and a database error both give nullopt; only the error is logged.
std::optional<JobRecord> JobsDB::get_job(std::int64_t job_id) {
    try {
        auto db = open_jobs(db_path_, busy_timeout_);
        SQLite::Transaction tx(db);
        SQLite::Statement q(db, "SELECT * FROM jobs WHERE id = ?");
        q.bind(1, job_id);
        std::optional<JobRecord> found;
        const RowReader row(q);
        if (q.executeStep()) found = read_job(row);
        tx.commit();
        return found;
    } catch (const std::exception& e) {
        log().error("Failed to load job {}: {}", job_id, e.what());
        return std::nullopt;
    }
}

// Newest first, with both dates included. A missing or invalid date leaves that side open.
std::vector<JobRecord> JobsDB::list_jobs(int limit, const std::optional<std::string>& date_from,
                                         const std::optional<std::string>& date_to) {
    const auto from = valid_date(date_from);
    const auto to = valid_date(date_to);
    // The condition that is always true lets each later one be appended with AND, whether or not
    // another came before it.
    std::string sql = "SELECT * FROM jobs WHERE 1 = 1";
    if (from) sql += " AND substr(created_at, 1, 10) >= ?";
    if (to) sql += " AND substr(created_at, 1, 10) <= ?";
    sql += " ORDER BY id DESC LIMIT ?";
    return select_jobs(
        db_path_, busy_timeout_, sql,
        [&](SQLite::Statement& q) {
            // The conditions are tested again in the order in which they were appended, so each
            // value meets its own placeholder.
            int i = 0;
            if (from) q.bind(++i, *from);
            if (to) q.bind(++i, *to);
            // SQLite takes a negative LIMIT as no limit at all. Raising the value to at least 1
            // prevents that, and a limit of 0 gives one row.
            q.bind(++i, std::max(limit, 1));
        },
        "list jobs");
}

// Fields with unknown names are skipped without a message; if none is left, the answer is false
// and the database is not opened. True means the statement ran, not that a row with job_id was
// there.
bool JobsDB::update_job(std::int64_t job_id, const JobFields& fields) {
    // Pointers into `fields`, which the caller keeps alive for the length of the call.
    std::vector<const std::pair<std::string, JobValue>*> known;
    for (const auto& field : fields) {
        if (is_upgradable_column(field.first)) known.push_back(&field);
    }
    if (known.empty()) return false;
    // Column names come only from the fixed column list; every value is bound.
    std::string sql = "UPDATE jobs SET ";
    // Each field leaves a trailing comma that the fixed updated_at closes. For status alone the
    // text is "UPDATE jobs SET status = ?, updated_at = ? WHERE id = ?".
    for (const auto* field : known) sql += field->first + " = ?, ";
    sql += "updated_at = ? WHERE id = ?";
    try {
        auto db = open_jobs(db_path_, busy_timeout_);
        WriteTransaction tx(db);
        SQLite::Statement upd(db, sql);
        int i = 0;
        for (const auto* field : known) {
            // The visit picks the bind overload that fits the type the variant holds at the
            // moment.
            std::visit([&](const auto& value) { upd.bind(++i, value); }, field->second);
        }
        upd.bind(++i, records_detail::utc_timestamp(clock_->now()));
        upd.bind(++i, job_id);
        upd.exec();
        tx.commit();
        return true;
    } catch (const std::exception& e) {
        log().error("Failed to update job {}: {}", job_id, e.what());
        return false;
    }
}

// Returns how many rows were changed, 0 when none was pending, or -1 on an error. Only status,
// both messages and updated_at change, so an office print still due stays due.
int JobsDB::mark_pending_interrupted(const std::string& message) {
    try {
        auto db = open_jobs(db_path_, busy_timeout_);
        WriteTransaction tx(db);
        SQLite::Statement upd(db,
                              "UPDATE jobs SET status = ?, error_message = ?, message = ?, "
                              "updated_at = ? WHERE status = 'pending'");
        const std::string text = sanitize_text(message, 500);
        upd.bind(1, JOB_STATUS_INTERRUPTED);
        upd.bind(2, text);
        upd.bind(3, text);
        upd.bind(4, records_detail::utc_timestamp(clock_->now()));
        const int changed = upd.exec();
        tx.commit();
        return changed;
    } catch (const std::exception& e) {
        log().error("Failed to mark interrupted jobs: {}", e.what());
        return -1;
    }
}

// Oldest first, unlike the lists made for display, so that queued jobs are met in the order they
// were added.
std::vector<JobRecord> JobsDB::pending_jobs(int limit) {
    return select_jobs(
        db_path_, busy_timeout_,
        "SELECT * FROM jobs WHERE status = 'pending' ORDER BY id ASC LIMIT ?",
        [&](SQLite::Statement& q) { q.bind(1, std::max(limit, 1)); }, "list pending jobs");
}

// Looks at office_print alone: a job already sent or interrupted is still listed while its print
// is pending.
std::vector<JobRecord> JobsDB::office_prints_due(int limit) {
    return select_jobs(
        db_path_, busy_timeout_,
        "SELECT * FROM jobs WHERE office_print = 'pending' ORDER BY id ASC LIMIT ?",
        [&](SQLite::Statement& q) { q.bind(1, std::max(limit, 1)); }, "list office prints");
}

JobCounters JobsDB::today_stats() {
    JobCounters stats{{"print_count", 0},
                      {"jpg_saves", 0},
                      {"pdf_saves", 0},
                      {"whatsapp_sends", 0},
                      {"telegram_sends", 0}};
    try {
        auto db = open_jobs(db_path_, busy_timeout_);
        SQLite::Transaction tx(db);
        SQLite::Statement q(
            db,
            "SELECT jpg_path, pdf_path, jpg_sent_whatsapp, pdf_sent_whatsapp, jpg_sent_telegram,"
            " pdf_sent_telegram, whatsapp_sent, telegram_sent"
            " FROM jobs WHERE substr(created_at, 1, 10) = ?");
        // Today is the UTC date, because created_at is written in UTC. At UTC+3, a job added at
        // 01:30 on 2 May is stored as 22:30 on 1 May and belongs to that day.
        q.bind(1, timefmt::utc_date(clock_->now()));
        // Counting goes into a copy, so an error halfway returns the untouched zeros and not
        // partial totals.
        JobCounters counted = stats;
        const RowReader row(q);
        while (q.executeStep()) {
            // Grows by one for each job of the day, whatever its printed column holds.
            counted["print_count"] += 1;
            if (!row.text("jpg_path").empty()) counted["jpg_saves"] += 1;
            if (!row.text("pdf_path").empty()) counted["pdf_saves"] += 1;
            // Adds up the sends, where report_summary counts the jobs that had one: a job with 3
            // WhatsApp sends adds 3 here and 1 there.
            counted["whatsapp_sends"] +=
                count_from_flags(row.integer("whatsapp_sent"), row.integer("jpg_sent_whatsapp"),
                                 row.integer("pdf_sent_whatsapp"));
            counted["telegram_sends"] +=
                count_from_flags(row.integer("telegram_sent"), row.integer("jpg_sent_telegram"),
                                 row.integer("pdf_sent_telegram"));
        }
        tx.commit();
        return counted;
    } catch (const std::exception& e) {
        log().error("Failed to compute today stats: {}", e.what());
        return stats;
    }
}

// Both days are included and there is no row limit. An invalid date gives an empty list, where
// list_jobs would leave that side open.
std::vector<JobRecord> JobsDB::list_jobs_range(const std::string& start_date,
                                               const std::string& end_date) {
    auto start = valid_date(start_date);
    auto end = valid_date(end_date);
    if (!start || !end) return {};
    // Comparing as text is enough, since valid_date has padded both. Without the swap, BETWEEN
    // with reversed bounds matches nothing.
    if (*start > *end) std::swap(start, end);
    return select_jobs(
        db_path_, busy_timeout_,
        "SELECT * FROM jobs WHERE substr(created_at, 1, 10) BETWEEN ? AND ? ORDER BY id DESC",
        [&](SQLite::Statement& q) {
            q.bind(1, *start);
            q.bind(2, *end);
        },
        "list jobs in range");
}

// Built on list_jobs_range, so an invalid date or a database error gives zeros, with every key
// still present. One job can count under several keys.
JobCounters JobsDB::report_summary(const std::string& start_date, const std::string& end_date) {
    JobCounters summary{{"jobs", 0},      {"printed", 0},        {"jpg_saves", 0},
                        {"pdf_saves", 0}, {"whatsapp_sends", 0}, {"telegram_sends", 0},
                        {"failed", 0},    {"office_printed", 0}, {"office_print_failed", 0}};
    for (const JobRecord& job : list_jobs_range(start_date, end_date)) {
        if (job.office_print == "printed") summary["office_printed"] += 1;
        if (job.office_print == "failed") summary["office_print_failed"] += 1;
        summary["jobs"] += 1;
        if (job.printed != 0) summary["printed"] += 1;
        if (!job.jpg_path.empty()) summary["jpg_saves"] += 1;
        if (!job.pdf_path.empty()) summary["pdf_saves"] += 1;
        if (job.whatsapp_sent != 0) summary["whatsapp_sends"] += 1;
        if (job.telegram_sent != 0) summary["telegram_sends"] += 1;
        const std::string status = text::to_lower(job.status);
        // The same rule as is_failed in job_days.cpp; change both together or the chart and the
        // summary will disagree.
        if (status.find("fail") != std::string::npos || status == "error") summary["failed"] += 1;
    }
    return summary;
}

namespace {

// The WHERE clause of a filter and its values in binding order.
struct FilterSql {
    std::string where = " WHERE 1 = 1";
    std::vector<std::string> values;
};

// LIKE pattern matching `text` anywhere, with the pattern characters of `text` escaped.
std::string contains_pattern(const std::string& text) {
    // The text "5%_a" becomes "%5\%\_a%", which finds those four characters literally. The queries
    // must name the backslash in an ESCAPE clause, as LIKE has no escape character by default.
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "%";
}

// Shared by list_jobs_page and count_jobs, so the total agrees with the pages. Each placeholder
// added to `where` needs its value pushed in the same order; invalid dates and blank fields add
// neither.
FilterSql filter_sql(const JobFilter& filter) {
    FilterSql f;
    if (const auto from = valid_date(filter.date_from)) {
        f.where += " AND substr(created_at, 1, 10) >= ?";
        f.values.push_back(*from);
    }
    if (const auto to = valid_date(filter.date_to)) {
        f.where += " AND substr(created_at, 1, 10) <= ?";
        f.values.push_back(*to);
    }
    if (!filter.status.empty()) {
        f.where += " AND status = ?";
        f.values.push_back(filter.status);
    }
    const std::string patient = text::trim(filter.patient);
    if (!patient.empty()) {
        // One search text is matched against two columns, so it is pushed twice. LIKE ignores the
        // case of ASCII letters, while the status above must match exactly.
        f.where += " AND (patient_name LIKE ? ESCAPE '\\' OR patient_id LIKE ? ESCAPE '\\')";
        f.values.push_back(contains_pattern(patient));
        f.values.push_back(contains_pattern(patient));
    }
    return f;
}

}  // namespace

// Pages are cut by id, not by offset, so jobs added in the meantime do not shift the next page.
// Pass the last id of one page as before_id for the next, and 0 for the first. With ids 10 down to
// 1 and a limit of 3, the first page is 10, 9, 8, and before_id 8 gives 7, 6, 5.
std::vector<JobRecord> JobsDB::list_jobs_page(const JobFilter& filter, std::int64_t before_id,
                                              int limit) {
    FilterSql f = filter_sql(filter);
    if (before_id > 0) f.where += " AND id < ?";
    const std::string sql = "SELECT * FROM jobs" + f.where + " ORDER BY id DESC LIMIT ?";
    return select_jobs(
        db_path_, busy_timeout_, sql,
        [&](SQLite::Statement& q) {
            int i = 0;
            for (const auto& v : f.values) q.bind(++i, v);
            if (before_id > 0) q.bind(++i, before_id);
            q.bind(++i, std::max(limit, 1));
        },
        "list a page of jobs");
}

// Counts every job the filter matches, whatever page is shown. Returns -1 on an error, which keeps
// it apart from a filter that matches nothing.
std::int64_t JobsDB::count_jobs(const JobFilter& filter) {
    const FilterSql f = filter_sql(filter);
    try {
        auto db = open_jobs(db_path_, busy_timeout_);
        SQLite::Statement q(db, "SELECT count(*) FROM jobs" + f.where);
        int i = 0;
        for (const auto& v : f.values) q.bind(++i, v);
        // The step's result needs no check, as count(*) without GROUP BY gives exactly one row.
        q.executeStep();
        return q.getColumn(0).getInt64();
    } catch (const std::exception& e) {
        log().error("Failed to count jobs: {}", e.what());
        return -1;
    }
}

}  // namespace zovik

namespace zovik {

std::filesystem::path jobs_db_notice_path() { return paths().DATA_DIR / "jobs_db_notice.json"; }

// Returns the new path when a corrupt file was moved, and nullopt in every other case: no file, no
// damage found, a check that failed for another reason, or a failed rename. Call it while no
// JobsDB is working on the same path, as the file is renamed beneath it.
std::optional<std::filesystem::path> move_aside_corrupt_jobs_db(
    const std::filesystem::path& db_path) {
    namespace fs = std::filesystem;
    const fs::path path = db_path.empty() ? paths().JOBS_DATABASE_PATH : db_path;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::string why;
    try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE, 10000);
        SQLite::Statement check(db, "PRAGMA quick_check");
        if (check.executeStep()) {
            // The check answers with a single row "ok" or with rows describing problems; the first
            // of those is enough for the log.
            const std::string first = check.getColumn(0).getString();
            if (first != "ok") why = first;
        }
    } catch (const SQLite::Exception& e) {
        // Extended result codes keep the primary code in their low eight bits:
        // SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
        const int code = e.getErrorCode() & 0xff;
        // Any other error says nothing about the contents, so the file stays where it is.
        if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return std::nullopt;  // e.g. locked
        why = e.what();
    }
    // The connection was local to the try block and is closed by now; Windows would refuse to
    // rename a file that is still open.
    if (why.empty()) return std::nullopt;
    const std::string stamp = timefmt::local(system_clock().now(), "%Y%m%d-%H%M%S");
    fs::path moved = path;
    moved += ".corrupt-" + stamp;
    // A second move within the same second finds the name taken and gets "-2" after the stamp,
    // then "-3", so an earlier copy is not overwritten.
    for (int n = 2; fs::exists(moved, ec); ++n) {
        moved = path;
        moved += fmt::format(".corrupt-{}-{}", stamp, n);
    }
    fs::rename(path, moved, ec);
    if (ec) {
        log().error("The jobs database {} is corrupt ({}) and could not be moved aside: {}",
                    text::path_text(path), why, ec.message());
        return std::nullopt;
    }
    // The rollback journal has to leave with its database. Left under the old name, SQLite could
    // take it for the journal of the new database and roll old pages into it. Its new name matches
    // the moved file, so the two still belong together.
    fs::path journal = path;
    journal += "-journal";
    fs::path moved_journal = moved;
    moved_journal += "-journal";
    if (fs::exists(journal, ec)) fs::rename(journal, moved_journal, ec);
    log().error("The jobs database was corrupt ({}); it was moved to {} and a new one is made.",
                why, text::path_text(moved));
    return moved;
}

}  // namespace zovik
