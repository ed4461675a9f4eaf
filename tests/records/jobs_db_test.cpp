/*
 * Checks the job table from its schema to its behaviour on a broken or locked file. Rows are
 * written through JobsDB or the conversion logging functions, and a second raw SQLite connection
 * is used where a test must inspect or change the file behind JobsDB's back. The fixture's
 * settable clock makes stored times and day boundaries exact. The logging tests share only a file
 * path between their steps, so the state passes through the database itself. A file that is
 * unusable at opening must throw, while one that fails later must give empty results and a log
 * line.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>

#include "records/job_log.h"
#include "records_test_support.h"

namespace zovik {
namespace {

using test::SettableClock;
using test::LogCapture;
using test::TempDir;
using test::utc_time;

// Member order matters: db comes last because it is built from db_path and holds the address of
// clock, so both must be constructed before it and destroyed after it.
class JobsDBTest : public ::testing::Test {
  protected:
    // Stored times are UTC: a zone hours away from it shows any local time slipping in.
    test::ScopedTimeZone zone{test::ZONE_EAST};
    TempDir dir;
    // The test never creates "nested", so opening the database has to make the missing directory.
    std::filesystem::path db_path = dir / "nested" / "jobs.db";
    SettableClock clock{utc_time(2026, 3, 14, 10, 0, 0, 250000)};
    JobsDB db{db_path, JobsDB::DEFAULT_BUSY_TIMEOUT, &clock};

    // The clock stays at t after the insert, so a test that goes on to ask about "today" must set
    // it again.
    std::int64_t add_at(TimePoint t, NewJob job = {}) {
        clock.set(t);
        return db.add_job(job);
    }
};

// Reads the names over its own connection, so the result shows what is in the file and not what
// JobsDB believes. Read-only mode makes a missing file an error instead of creating an empty one.
std::vector<std::string> columns_of(const std::filesystem::path& path) {
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    SQLite::Statement q(raw, "SELECT name FROM pragma_table_info('jobs') ORDER BY cid");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
}

TEST_F(JobsDBTest, FreshFileHasTheTwentyFourColumnsInRollbackJournalMode) {
    // name, type, NOT NULL, default, as other programs reading jobs.db expect them.
    const std::vector<std::string> expected = {
        "id INTEGER 0 -",
        "patient_name TEXT 1 ''",
        "patient_id TEXT 1 ''",
        "study_date TEXT 1 ''",
        "study_time TEXT 1 ''",
        "dicom_path TEXT 1 ''",
        "jpg_path TEXT 1 ''",
        "pdf_path TEXT 1 ''",
        "status TEXT 1 'pending'",
        "jpg_sent_whatsapp INTEGER 1 0",
        "pdf_sent_whatsapp INTEGER 1 0",
        "jpg_sent_telegram INTEGER 1 0",
        "pdf_sent_telegram INTEGER 1 0",
        "printed INTEGER 1 0",
        "error_message TEXT 1 ''",
        "created_at TEXT 1 ''",
        "updated_at TEXT 1 ''",
        "source_file TEXT 1 ''",
        "whatsapp_sent INTEGER 1 0",
        "telegram_sent INTEGER 1 0",
        "message TEXT 1 ''",
        "office_print TEXT 1 ''",
        "office_print_reason TEXT 1 ''",
        "delivery_state TEXT 1 ''",
    };
    {
        SQLite::Database raw(db_path, SQLite::OPEN_READONLY);
        // "notnull" is quoted because NOTNULL is an SQLite keyword. A column without a default
        // gives NULL here, which coalesce turns into "-", as in "id INTEGER 0 -".
        SQLite::Statement q(raw,
                            "SELECT name, type, \"notnull\", coalesce(dflt_value, '-'), pk"
                            " FROM pragma_table_info('jobs') ORDER BY cid");
        std::vector<std::string> declared;
        while (q.executeStep()) {
            declared.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " +
                               q.getColumn(2).getString() + " " + q.getColumn(3).getString());
            // The row was pushed just before, so size is 1 exactly while id is being checked: id
            // must be the primary key and the other columns must not be.
            EXPECT_EQ(q.getColumn(4).getInt(), declared.size() == 1 ? 1 : 0) << declared.back();
        }
        EXPECT_EQ(declared, expected);
        EXPECT_NE(raw.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'jobs'")
                      .getString()
                      .find("AUTOINCREMENT"),
                  std::string::npos);
    }
    ASSERT_GT(db.add_job({.patient_name = "A"}), 0);
    SQLite::Database raw(db_path, SQLite::OPEN_READONLY);
    // WAL mode is stored in the database file, so this separate connection would report it. The
    // insert above comes first because a -wal file would appear only once the database is in use.
    EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "delete");
    EXPECT_FALSE(std::filesystem::exists(db_path.string() + "-wal"));
}

TEST(JobsSchemaTest, OldFileWithThreeColumnsGainsTheRestAndRowsStayReadable) {
    TempDir dir;
    const auto path = dir / "jobs.db";
    {
        SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        raw.exec(
            "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id TEXT, status "
            "TEXT)");
        // The second row holds NULL in both columns, which the old table allowed and the current
        // NOT NULL columns would not.
        raw.exec("INSERT INTO jobs (patient_id, status) VALUES ('P-1', 'converted'), (NULL, NULL)");
    }
    JobsDB db(path);
    EXPECT_EQ(columns_of(path).size(), 24u);
    const auto jobs = db.list_jobs();
    ASSERT_EQ(jobs.size(), 2u);
    // Jobs are listed newest first, so index 1 is the first inserted row (P-1) and index 0 is the
    // row of NULLs.
    EXPECT_EQ(jobs[1].patient_id, "P-1");
    EXPECT_EQ(jobs[1].status, "converted");
    EXPECT_EQ(jobs[1].display_patient(), "P-1");
    EXPECT_EQ(jobs[1].created_at, "");
    EXPECT_EQ(jobs[1].printed, 0);
    EXPECT_EQ(jobs[1].whatsapp_sent, 0);
    // A stored NULL reads as an empty string. It is not turned into "pending", which add_job fills
    // in only for new rows.
    EXPECT_EQ(jobs[0].status, "");
    EXPECT_EQ(jobs[0].display_patient(), "-");
    // new rows go in with the full column set
    const auto id = db.add_job({.patient_name = "New", .printed = 1});
    ASSERT_GT(id, 0);
    EXPECT_EQ(db.get_job(id)->printed, 1);
    JobsDB again(path);  // the step is idempotent
    EXPECT_EQ(again.list_jobs().size(), 3u);
}

// Twins are pairs that hold the same fact: dicom_path with source_file, error_message with
// message, and the per-file sent flags with the channel's count. An insert that gives one side
// must fill the other. Text is trimmed first, so " /tmp/b.dcm\n" is stored as "/tmp/b.dcm" on both
// sides.
TEST_F(JobsDBTest, AddJobCleansAndFillsTheTwins) {
    struct Case {
        const char* label;
        NewJob job;
        std::function<void(const JobRecord&)> check;
    };
    const std::string long_name = std::string(130, 'n');
    const Case cases[] = {
        {"source_only",
         {.source_file = "/tmp/a.dcm"},
         [](const JobRecord& j) {
             EXPECT_EQ(j.dicom_path, "/tmp/a.dcm");
             EXPECT_EQ(j.source_file, "/tmp/a.dcm");
             EXPECT_EQ(j.status, "pending");
         }},
        {"dicom_only",
         {.dicom_path = " /tmp/b.dcm\n"},
         [](const JobRecord& j) { EXPECT_EQ(j.source_file, "/tmp/b.dcm"); }},
        {"message_only",
         {.message = "done"},
         [](const JobRecord& j) {
             EXPECT_EQ(j.error_message, "done");
             EXPECT_EQ(j.message, "done");
         }},
        {"telegram_flag_only",
         {.jpg_sent_telegram = 1},
         [](const JobRecord& j) {
             // The count is derived from the flags of its own channel only: one Telegram flag
             // gives 1 and leaves WhatsApp at 0. A count that is given wins over the flags, as the
             // case with 4 shows.
             EXPECT_EQ(j.telegram_sent, 1);
             EXPECT_EQ(j.whatsapp_sent, 0);
         }},
        {"explicit_counts_kept",
         {.jpg_sent_whatsapp = 1, .pdf_sent_whatsapp = 1, .whatsapp_sent = 4},
         [](const JobRecord& j) { EXPECT_EQ(j.whatsapp_sent, 4); }},
        {"lengths",
         {.patient_name = long_name,
          .patient_id = std::string(70, 'i'),
          .study_date = "2026031400000000XX",
          .status = std::string(40, 's')},
         [](const JobRecord& j) {
             // Overlong text is cut, not rejected: 130 characters become 120, 70 become 64, the 18
             // of the date become 16 and so lose "XX", and 40 become 32.
             EXPECT_EQ(j.patient_name.size(), 120u);
             EXPECT_EQ(j.patient_id.size(), 64u);
             EXPECT_EQ(j.study_date, "2026031400000000");
             EXPECT_EQ(j.status.size(), 32u);
         }},
        {"blank_status",
         {.status = " \t"},
         [](const JobRecord& j) { EXPECT_EQ(j.status, "pending"); }},
        {"arabic_name",
         {.patient_name = "أحمد إبراهيم"},
         [](const JobRecord& j) { EXPECT_EQ(j.display_patient(), "أحمد إبراهيم"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto id = db.add_job(c.job);
        ASSERT_GT(id, 0);
        const auto job = db.get_job(id);
        ASSERT_TRUE(job);
        // The clock stands still during the loop, so the cases share one creation time. The
        // quarter second set in the fixture appears as .250000.
        EXPECT_EQ(job->created_at, "2026-03-14T10:00:00.250000+00:00");
        EXPECT_EQ(job->updated_at, job->created_at);
        c.check(*job);
    }
    // A time on a whole second is written without a fraction, so stored times differ in length.
    clock.set(utc_time(2026, 3, 14, 10, 0, 1));
    EXPECT_EQ(db.get_job(db.add_job({}))->created_at, "2026-03-14T10:00:01+00:00");
}

TEST_F(JobsDBTest, RowsReadThroughTheTwinsWhenOneSideIsEmpty) {
    const auto id = db.add_job({});
    SQLite::Database raw(db_path, SQLite::OPEN_READWRITE);
    // Writing past JobsDB leaves dicom_path, error_message and the WhatsApp count empty in the
    // file, as add_job never would. The values expected below must therefore be filled in while
    // reading. No WHERE is needed, as the table has one row.
    raw.exec(
        "UPDATE jobs SET source_file = '/old/x.dcm', message = 'old text', pdf_sent_whatsapp = 1");
    const auto job = db.get_job(id);
    EXPECT_EQ(job->dicom_path, "/old/x.dcm");
    EXPECT_EQ(job->error_message, "old text");
    EXPECT_EQ(job->message, "old text");
    EXPECT_EQ(job->whatsapp_sent, 1);
}

TEST_F(JobsDBTest, UpdateJobWritesOnlyKnownColumns) {
    const auto id = db.add_job({.patient_name = "A"});
    const auto before = *db.get_job(id);
    // Moving the clock makes the comparison below stricter: a refused update that still touched
    // updated_at would no longer equal the earlier record.
    clock.set(utc_time(2026, 3, 14, 11, 0, 0));
    EXPECT_FALSE(db.update_job(id, {{"not_a_column", 1}}));
    EXPECT_FALSE(db.update_job(id, {}));
    // id is a real column but may not be changed, so an update naming nothing else counts as
    // having nothing to write.
    EXPECT_FALSE(db.update_job(id, {{"id", 7}}));
    EXPECT_EQ(*db.get_job(id), before);

    // names are never taken from outside input into the statement
    EXPECT_FALSE(db.update_job(id, {{"status = 'x'; DROP TABLE jobs; --", "y"}}));
    // Unknown names are dropped while the known ones in the same call are still written, and an
    // empty string is a valid new value.
    EXPECT_TRUE(db.update_job(
        id, {{"printed", 1}, {"status", "printed"}, {"bogus", 3}, {"error_message", ""}}));
    const auto after = *db.get_job(id);
    EXPECT_EQ(after.status, "printed");
    EXPECT_EQ(after.printed, 1);
    EXPECT_EQ(after.updated_at, "2026-03-14T11:00:00+00:00");
    EXPECT_EQ(after.created_at, before.created_at);
    // True means that the statement ran, not that a row matched. An unknown id changes nothing and
    // creates no row.
    EXPECT_TRUE(db.update_job(424242, {{"status", "sent"}}));
    EXPECT_FALSE(db.get_job(424242));
}

// "Today" is the UTC day wherever the machine is: the clock is read at the first and at the last
// hour of that UTC day, when the local date west and east of UTC is already another one.
TEST_F(JobsDBTest, TodayStatsCountsDeliveriesOfTheUtcDay) {
    const auto late = utc_time(2026, 3, 14, 23, 30, 0);
    add_at(late, {.jpg_path = "a.jpg",
                  .pdf_path = "a.pdf",
                  .jpg_sent_whatsapp = 1,
                  .pdf_sent_whatsapp = 1,
                  .whatsapp_sent = 2});
    add_at(late, {.jpg_path = "b.jpg", .jpg_sent_telegram = 1});
    add_at(late, {.status = "error"});
    // These two rows sit on either side of the day: one second before its start, and at the
    // midnight that already belongs to the next day. Neither may be counted.
    add_at(utc_time(2026, 3, 13, 23, 59, 59), {.jpg_path = "old.jpg"});
    add_at(utc_time(2026, 3, 15, 0, 0, 0), {.jpg_path = "next.jpg"});
    for (const char* zone : test::ZONES_AROUND_UTC) {
        const test::ScopedTimeZone pinned(zone);
        for (const TimePoint now :
             {utc_time(2026, 3, 14, 0, 0, 0), utc_time(2026, 3, 14, 23, 59, 0)}) {
            SCOPED_TRACE(std::string(zone) + " at " + timefmt::utc_iso(now));
            clock.set(now);
            // print_count is 3 because it counts the day's rows, the failed one included. The two
            // JPG paths and one PDF path give the saves. WhatsApp adds up deliveries, so the first
            // job alone gives 2, and the flag of the second job gives the one Telegram send.
            EXPECT_EQ(db.today_stats(), (JobCounters{{"print_count", 3},
                                                     {"jpg_saves", 2},
                                                     {"pdf_saves", 1},
                                                     {"whatsapp_sends", 2},
                                                     {"telegram_sends", 1}}));
        }
    }
    // The report covers the same rows but counts jobs, so the job with two WhatsApp deliveries
    // adds only 1 here.
    const auto summary = db.report_summary("2026-03-14", "2026-03-14");
    EXPECT_EQ(summary.at("jobs"), 3);
    EXPECT_EQ(summary.at("whatsapp_sends"), 1);
    EXPECT_EQ(summary.at("telegram_sends"), 1);
}

TEST_F(JobsDBTest, DateFiltersUseTheUtcDateAndIgnoreBadBounds) {
    const auto id1 = add_at(utc_time(2026, 3, 1, 12, 0, 0));
    // 23:30 UTC is already 3 March in the fixture's eastern zone, so a filter on local dates would
    // put this job on the wrong day.
    const auto id2 = add_at(utc_time(2026, 3, 2, 23, 30, 0));
    const auto id3 = add_at(utc_time(2026, 3, 3, 0, 10, 0));
    auto ids = [](const std::vector<JobRecord>& jobs) {
        std::vector<std::int64_t> out;
        for (const auto& j : jobs) out.push_back(j.id);
        return out;
    };
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(ids(db.list_jobs()), (V{id3, id2, id1}));
    // A limit of 0 is raised to 1; it means neither "none" nor "no limit".
    EXPECT_EQ(ids(db.list_jobs(0)), (V{id3}));
    EXPECT_EQ(ids(db.list_jobs(2)), (V{id3, id2}));
    EXPECT_EQ(ids(db.list_jobs(100, "2026-03-02", "2026-03-02")), (V{id2}));
    EXPECT_EQ(ids(db.list_jobs(100, "2026-03-02T10:00")), (V{id3, id2}));
    // The start is not in YYYY-MM-DD form and is ignored, while the valid end still applies and
    // leaves only the first job.
    EXPECT_EQ(ids(db.list_jobs(100, "2026-3-2", "2026-03-01")), (V{id1}));
    // The form is right but the day does not exist, so this bound is dropped too and the whole
    // list comes back.
    EXPECT_EQ(ids(db.list_jobs(100, "2026-02-30")), (V{id3, id2, id1}));
    EXPECT_EQ(ids(db.list_jobs_range("2026-03-02", "2026-03-03")), (V{id3, id2}));
    // Bounds in the wrong order are swapped, so the result equals that of the line before.
    EXPECT_EQ(ids(db.list_jobs_range("2026-03-03", "2026-03-02")), (V{id3, id2}));
    // Unlike list_jobs, the range query needs two valid bounds: a bad or empty one gives no rows
    // instead of a wider search.
    EXPECT_TRUE(db.list_jobs_range("2026-03-xx", "2026-03-03").empty());
    EXPECT_TRUE(db.list_jobs_range("2026-03-01", "").empty());
}

TEST_F(JobsDBTest, ReportSummaryCountsJobsNotDeliveries) {
    db.add_job({.jpg_path = "a.jpg",
                .pdf_path = "a.pdf",
                .status = "sent",
                .jpg_sent_whatsapp = 1,
                .pdf_sent_whatsapp = 1,
                .printed = 1,
                .whatsapp_sent = 2,
                .office_print = "printed"});
    db.add_job({.status = "print_failed", .printed = 0, .office_print = "failed"});
    db.add_job({.status = "Send_Failed", .printed = 1, .telegram_sent = 3});
    db.add_job({.status = "error"});  // a job that could not be converted failed too
    // Traced over the four rows: the first and third are printed. The last three have failed, with
    // the status compared regardless of case, so "Send_Failed" counts and that job is both printed
    // and failed. Two WhatsApp deliveries and three Telegram ones add 1 each, because a job counts
    // once per channel.
    EXPECT_EQ(db.report_summary("2026-03-14", "2026-03-14"),
              (JobCounters{{"jobs", 4},
                           {"printed", 2},
                           {"jpg_saves", 1},
                           {"pdf_saves", 1},
                           {"whatsapp_sends", 1},
                           {"telegram_sends", 1},
                           {"failed", 3},
                           {"office_printed", 1},
                           {"office_print_failed", 1}}));
    const JobCounters zero{{"jobs", 0},      {"printed", 0},        {"jpg_saves", 0},
                           {"pdf_saves", 0}, {"whatsapp_sends", 0}, {"telegram_sends", 0},
                           {"failed", 0},    {"office_printed", 0}, {"office_print_failed", 0}};
    // A range without jobs and a range with a bad date give the same answer: the full set of keys,
    // each at zero.
    EXPECT_EQ(db.report_summary("2026-03-15", "2026-03-20"), zero);
    EXPECT_EQ(db.report_summary("bad", "2026-03-14"), zero);
}

// The conversion status and the stats are the input, and the fields after them are what the stored
// row must show. Empty stats stand for no dispatch at all, unlike stats full of zeros.
struct LogCase {
    const char* label;
    std::string conversion_status;
    std::optional<DispatchStats> stats;
    std::string status;
    int printed;
    int whatsapp_sent;
    int telegram_sent;
};

class LogConversionTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogConversionTest, WritesTheStatusAndFlags) {
    const LogCase& c = GetParam();
    TempDir dir;
    ConversionResult conv;
    conv.status = c.conversion_status;
    conv.patient_name = "أحمد إبراهيم";
    conv.patient_id = "P77";
    conv.study_date = "20260314";
    conv.study_time = "101500";
    conv.jpg = "/out/image/a.jpg";
    conv.pdf = "/out/pdf/a.pdf";
    conv.message = "Converted OK";
    conv.source_file = "/tmp/print_1.dcm";
    const auto id = log_conversion_and_dispatch(conv, c.stats, "", dir / "jobs.db");
    ASSERT_GT(id, 0);
    // Opening the file anew shows that the row was really stored.
    const auto job = JobsDB(dir / "jobs.db").get_job(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, c.status);
    EXPECT_EQ(job->printed, c.printed);
    EXPECT_EQ(job->whatsapp_sent, c.whatsapp_sent);
    EXPECT_EQ(job->telegram_sent, c.telegram_sent);
    const DispatchStats s = c.stats.value_or(DispatchStats{});
    EXPECT_EQ(job->jpg_sent_whatsapp, s.jpg_sent_whatsapp);
    EXPECT_EQ(job->pdf_sent_telegram, s.pdf_sent_telegram);
    EXPECT_EQ(job->patient_name, "أحمد إبراهيم");
    EXPECT_EQ(job->study_time, "101500");
    EXPECT_EQ(job->dicom_path, "/tmp/print_1.dcm");
    EXPECT_EQ(job->source_file, "/tmp/print_1.dcm");  // twin of the empty argument
    EXPECT_EQ(job->jpg_path, "/out/image/a.jpg");
    EXPECT_EQ(job->error_message, "Converted OK");
    EXPECT_EQ(job->message, "Converted OK");

    // Written in two steps (the row before delivery, then the outcome) the row ends the same.
    const auto pending_id = log_conversion_pending(conv, "", dir / "jobs.db");
    ASSERT_GT(pending_id, id);
    auto pending = JobsDB(dir / "jobs.db").get_job(pending_id);
    ASSERT_TRUE(pending);
    // Only a successful conversion has a delivery to wait for. Any other result gets its final
    // status at once.
    EXPECT_EQ(pending->status, c.conversion_status == "ok" ? "pending" : c.status);
    EXPECT_EQ(pending->whatsapp_sent + pending->telegram_sent, 0);
    ASSERT_TRUE(log_dispatch_outcome(pending_id, conv, c.stats, dir / "jobs.db"));
    JobRecord done = *JobsDB(dir / "jobs.db").get_job(pending_id);
    // The id and the times differ between the two rows by nature, so they are copied over and the
    // comparison at the end covers the rest.
    done.id = job->id;
    done.created_at = job->created_at;
    done.updated_at = job->updated_at;
    // Checked here because the next step overwrites the field to make the two rows comparable.
    EXPECT_EQ(done.office_print, c.conversion_status == "ok" ? "off" : "");
    // The one-step row was never queued: no paper due, no delivery record.
    done.office_print = job->office_print;
    done.delivery_state = job->delivery_state;
    EXPECT_EQ(done, *job);
}

// For a good conversion, any delivery gives "sent" even beside an error, errors alone give
// "send_failed", and neither gives "converted". A flag without a count still counts as one
// delivery. Any other conversion status is kept whatever was sent, and an empty one becomes
// "error". The labels become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogConversionTest,
    ::testing::Values(
        LogCase{"whatsapp_jpg_and_pdf", "ok",
                DispatchStats{.whatsapp_sent = 2, .jpg_sent_whatsapp = 1, .pdf_sent_whatsapp = 1},
                "sent", 1, 2, 0},
        LogCase{"messaging_off", "ok", std::nullopt, "converted", 1, 0, 0},
        LogCase{"all_zero", "ok", DispatchStats{}, "converted", 1, 0, 0},
        LogCase{"only_attempt_failed", "ok", DispatchStats{.errors = 1}, "send_failed", 1, 0, 0},
        LogCase{"one_failed_one_sent", "ok",
                DispatchStats{.telegram_sent = 1, .errors = 1, .jpg_sent_telegram = 1}, "sent", 1,
                0, 1},
        LogCase{"flag_without_count", "ok", DispatchStats{.pdf_sent_telegram = 1}, "sent", 1, 0, 1},
        LogCase{"skipped", "skipped", DispatchStats{.whatsapp_sent = 1, .jpg_sent_whatsapp = 1},
                "skipped", 0, 1, 0},
        LogCase{"empty_status", "", std::nullopt, "error", 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(JobsDBTest, PendingRowsLeftByAStoppedRunBecomeInterrupted) {
    NewJob pending;
    pending.status = "pending";
    pending.patient_name = "Left behind";
    const auto a = db.add_job(pending), b = db.add_job(pending);
    NewJob sent;
    sent.status = "sent";
    sent.message = "Conversion completed";
    const auto c = db.add_job(sent);
    // Returns the number of rows changed: the two pending ones. The second call at the end returns
    // 0 because none is pending any more, so a repeated start does no harm.
    EXPECT_EQ(db.mark_pending_interrupted(JOB_INTERRUPTED_MESSAGE), 2);
    for (const auto id : {a, b}) {
        const auto job = db.get_job(id);
        EXPECT_EQ(job->status, "interrupted");
        EXPECT_EQ(job->error_message, JOB_INTERRUPTED_MESSAGE);
        // Both message columns are replaced, so that neither twin keeps an older text.
        EXPECT_EQ(job->message, JOB_INTERRUPTED_MESSAGE);
        EXPECT_EQ(job->patient_name, "Left behind");
    }
    EXPECT_EQ(db.get_job(c)->status, "sent");
    EXPECT_EQ(db.get_job(c)->message, "Conversion completed");
    EXPECT_EQ(db.mark_pending_interrupted(JOB_INTERRUPTED_MESSAGE), 0);
}

TEST(LogConversionSourceTest, SourceArgumentWinsAndIsStoredUnchanged) {
    TempDir dir;
    ConversionResult conv;
    conv.status = "ok";
    conv.source_file = "/watcher/path.dcm";
    const auto id =
        log_conversion_and_dispatch(conv, std::nullopt, "/caller/path.dcm", dir / "jobs.db");
    // The caller's path goes into both path columns, and the one in the conversion result is not
    // stored in either.
    const auto job = JobsDB(dir / "jobs.db").get_job(id);
    EXPECT_EQ(job->dicom_path, "/caller/path.dcm");
    EXPECT_EQ(job->source_file, "/caller/path.dcm");
    EXPECT_EQ(job->display_patient(), "-");
}

TEST(JobsFailureTest, FileThatIsNotSQLite) {
    TempDir dir;
    const auto path = dir / "jobs.db";
    // These bytes lack the SQLite header, so the file is refused as soon as it is read.
    std::ofstream(path) << std::string(2048, 'q');
    EXPECT_THROW(JobsDB{path}, SQLite::Exception);
    ConversionResult conv;
    conv.status = "ok";
    // The logging function lets the exception through instead of returning 0, so its caller has to
    // handle it.
    EXPECT_THROW(log_conversion_and_dispatch(conv, std::nullopt, "", path), SQLite::Exception);
}

TEST(JobsFailureTest, FileBrokenAfterStartGivesTheEmptyResults) {
    TempDir dir;
    const auto path = dir / "jobs.db";
    JobsDB db(path);
    const auto id = db.add_job({.patient_name = "A"});
    // The garbage takes over the path of a database that was good when db was created. The calls
    // below must reach it by that path, not through a handle on the removed file.
    std::filesystem::remove(path);
    std::ofstream(path) << std::string(4096, 'z');
    LogCapture logs("jobs_db");
    EXPECT_EQ(db.add_job({}), 0);
    EXPECT_FALSE(db.get_job(id));
    EXPECT_TRUE(db.list_jobs().empty());
    EXPECT_FALSE(db.update_job(id, {{"status", "sent"}}));
    const auto today = db.today_stats();
    // The keys stay present on failure, all at zero, so code that looks up a counter by name keeps
    // working.
    EXPECT_EQ(today.size(), 5u);
    for (const auto& [k, v] : today) EXPECT_EQ(v, 0) << k;
    const auto summary = db.report_summary("2020-01-01", "2030-01-01");
    EXPECT_EQ(summary.size(), 9u);
    for (const auto& [k, v] : summary) EXPECT_EQ(v, 0) << k;
    const std::string text = logs.text();
    // The job number is 1 because it was the first row of a new file. The last message comes from
    // report_summary, which loads its rows through the range query.
    for (const std::string expected :
         {"Failed to insert job: ", "Failed to load job 1: ", "Failed to list jobs: ",
          "Failed to update job 1: ", "Failed to compute today stats: ",
          "Failed to list jobs in range: "}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST(JobsFailureTest, LockHeldPastTheBusyTimeout) {
    TempDir dir;
    const auto path = dir / "jobs.db";
    // The short timeout lets the blocked calls give up quickly.
    JobsDB db(path, std::chrono::milliseconds(150));
    // With one row stored, an empty list further down can only mean a failed read.
    ASSERT_GT(db.add_job({}), 0);
    SQLite::Database holder(path, SQLite::OPEN_READWRITE);
    // In rollback journal mode an exclusive transaction shuts out readers as well as writers, so
    // both the insert and the listing must fail.
    holder.exec("BEGIN EXCLUSIVE");
    LogCapture logs("jobs_db");
    EXPECT_EQ(db.add_job({}), 0);
    EXPECT_TRUE(db.list_jobs().empty());
    EXPECT_NE(logs.text().find("Failed to insert job: database is locked"), std::string::npos)
        << logs.text();
    // Releasing the lock is enough for the same JobsDB object to work again.
    holder.exec("ROLLBACK");
    EXPECT_EQ(db.list_jobs().size(), 1u);  // the failed insert left nothing behind
}

}  // namespace
}  // namespace zovik
