// Times the jobs database and the report on a file of 100,000 jobs spread over two years, each
// beside the cost of one bare scan of the same file measured in the same run.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "records/jobs_db.h"
#include "records/report_pdf.h"

using namespace zovik;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// Fills a jobs database in bulk and times JobsDB queries, the PDF export and single inserts
// against it, with a clock that stands still so that "today" is the same date in each run. best_of
// supplies the timings, and dividing them by the bare scan makes results from different machines
// easier to compare. The schema must exist before the bulk fill. The inserts are timed last
// because they add rows to the table that the other measurements read.
class FixedClock final : public Clock {
  public:
    explicit FixedClock(TimePoint t) : t_(t) {}
    TimePoint now() const override { return t_; }

  private:
    TimePoint t_;
};

// Keeps the fastest run, since interference from the rest of the system only adds time. The start
// value is larger than any real timing, so the first run always replaces it.
double best_of(int runs, const std::function<void()>& fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, Ms(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Rounds down to whole seconds and writes the date as the first ten characters, which is what the
// substr comparison in the reference scan relies on.
std::string iso(TimePoint t) {
    return timefmt::utc(std::chrono::floor<std::chrono::seconds>(t), "%Y-%m-%dT%H:%M:%S+00:00");
}

}  // namespace

int main() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zovik_records_bench_XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    const auto db_path = dir / "jobs.db";

    using namespace std::chrono;
    // The range ends at 18:00 UTC on 14 March 2026 and starts 730 days earlier, at the same hour
    // on 14 March 2024.
    const TimePoint end = sys_days{year{2026} / 3 / 14} + hours{18};
    const TimePoint start = end - days{730};
    constexpr int kJobs = 100'000;
    // Declared before db, which receives its address, so it is still alive when db is destroyed.
    FixedClock clock(end);
    // Opening the database this way first provides the file and the jobs table that the raw
    // connection expects.
    JobsDB db(db_path, JobsDB::DEFAULT_BUSY_TIMEOUT, &clock);
    {
        // Bulk fill in one transaction (add_job commits each row, which is what the gateway does
        // and is timed separately below).
        SQLite::Database raw(db_path, SQLite::OPEN_READWRITE);
        SQLite::Transaction tx(raw);
        SQLite::Statement ins(
            raw,
            "INSERT INTO jobs (patient_name, patient_id, study_date, study_time, dicom_path, "
            "jpg_path,"
            " pdf_path, status, jpg_sent_whatsapp, pdf_sent_whatsapp, printed, error_message,"
            " created_at, updated_at, source_file, whatsapp_sent, message)"
            " VALUES (?, ?, '20260314', '101500', ?, ?, ?, ?, ?, ?, 1, 'Converted', ?, ?, ?, ?,"
            " 'Converted')");
        std::mt19937 rng(42);
        const auto span = duration_cast<seconds>(end - start).count();
        // The span is 730 x 86400 = 63,072,000 seconds, and both ends can be drawn.
        std::vector<std::int64_t> offsets(kJobs);
        for (auto& o : offsets) o = std::uniform_int_distribution<std::int64_t>(0, span)(rng);
        // Sorted so that creation times rise with insertion order, as they would for jobs recorded
        // one after another.
        std::sort(offsets.begin(), offsets.end());
        for (int i = 0; i < kJobs; ++i) {
            const std::string when = iso(start + seconds{offsets[i]});
            // Two of three jobs are sent. The multiples of 3 are split by parity below: job 3 is
            // converted, while jobs 0 and 6 are send_failed.
            const bool sent = i % 3 != 0;
            const std::string dcm = fmt::format("/tmp/print_{}.dcm", i);
            ins.bind(1, i % 4 == 0 ? std::string("أحمد إبراهيم") : fmt::format("Patient {}", i));
            ins.bind(2, fmt::format("P{:06d}", i));
            ins.bind(3, dcm);
            ins.bind(4, fmt::format("/out/image/{}.jpg", i));
            ins.bind(5, fmt::format("/out/pdf/{}.pdf", i));
            ins.bind(6, sent ? "sent" : (i % 2 ? "converted" : "send_failed"));
            ins.bind(7, sent ? 1 : 0);
            ins.bind(8, sent ? 1 : 0);
            ins.bind(9, when);
            ins.bind(10, when);
            ins.bind(11, dcm);
            // The count of 2 agrees with the two flags above, one for the JPG and one for the PDF.
            ins.bind(12, sent ? 2 : 0);
            ins.exec();
            ins.reset();
        }
        tx.commit();
    }

    // Reference: the bare unindexed scan every day filter of this file has to pay.
    const double scan = best_of(5, [&] {
        SQLite::Database raw(db_path, SQLite::OPEN_READONLY);
        raw.execAndGet("SELECT count(*) FROM jobs WHERE substr(created_at, 1, 10) = '2026-03-14'");
    });

    JobCounters today;
    const double t_today = best_of(5, [&] { today = db.today_stats(); });
    std::size_t listed = 0;
    const double t_list = best_of(5, [&] { listed = db.list_jobs(200).size(); });
    JobCounters summary;
    // Both dates count: 17 days from 12 February plus 14 in March make 31.
    const double t_summary =
        best_of(5, [&] { summary = db.report_summary("2026-02-12", "2026-03-14"); });

    // The rows are loaded outside the timer, so the export figure covers only building and writing
    // the PDF.
    auto report_jobs = db.list_jobs(5000);
    const auto pdf = dir / "report.pdf";
    const double t_pdf = best_of(3, [&] {
        export_jobs_pdf(pdf, "2025-01-01", "2026-03-14", summary, report_jobs, {.clock = &clock});
    });
    // One pass of 200 inserts is divided by 200 to give the cost per row. It is not repeated,
    // because each pass would leave the table larger.
    const double t_add =
        best_of(1,
                [&] {
                    for (int i = 0; i < 200; ++i)
                        db.add_job({.patient_name = "Bench", .status = "converted"});
                }) /
        200;

    fmt::print("jobs in file: {}, report rows: {}, report size {:.0f} KiB\n", kJobs,
               report_jobs.size(), std::filesystem::file_size(pdf) / 1024.0);
    fmt::print("reference: bare day scan                {:9.2f} ms\n", scan);
    fmt::print("today_stats ({} jobs today)              {:9.2f} ms  ({:.2f}x scan)\n",
               today["print_count"], t_today, t_today / scan);
    fmt::print("list_jobs(200) ({} rows)               {:9.2f} ms  ({:.2f}x scan)\n", listed,
               t_list, t_list / scan);
    fmt::print("report_summary 31 days ({} jobs)       {:9.2f} ms  ({:.2f}x scan)\n",
               summary["jobs"], t_summary, t_summary / scan);
    fmt::print("export_jobs_pdf 5,000 jobs               {:9.2f} ms  ({:.2f}x scan)\n", t_pdf,
               t_pdf / scan);
    fmt::print("add_job (one committed row)              {:9.2f} ms  ({:.2f}x scan)\n", t_add,
               t_add / scan);
    std::filesystem::remove_all(dir);
    return 0;
}
