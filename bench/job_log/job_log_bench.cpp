// Opens the job log on 100,000 jobs of one month and scrolls it to the end, beside loading the
// whole range at once; then exports the month's report while a stand-in UI loop keeps ticking,
// and prints how late its ticks ran. Pass a path to keep the exported PDF there.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "seed_month.h"
#include "ui/views/job_log_model.h"
#include "ui/views/reports_model.h"

using namespace zovik;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// Returns the number after a field name that starts a line, or -1 if there is none. The name
// includes its colon: for "VmRSS:   1234 kB", atol skips the blanks and stops at the unit, giving
// 1234.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

double since(std::chrono::steady_clock::time_point t0) {
    return Ms(std::chrono::steady_clock::now() - t0).count();
}

// A single-threaded loop the views post their completions to.
struct Loop {
    // Guards q, since work may be posted from worker threads while the main thread waits in
    // run_one.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    views::Post post() {
        // The returned function keeps a pointer to this Loop, so the Loop must outlive the models
        // that hold it. main declares it before them, so it is destroyed after them.
        return [this](std::function<void()> f) {
            std::lock_guard l(m);
            q.push_back(std::move(f));
            cv.notify_all();
        };
    }
    bool run_one(std::chrono::milliseconds wait) {
        std::unique_lock l(m);
        // The predicate covers work queued before the wait began as well as spurious wake-ups. A
        // timeout with an empty queue returns false.
        if (!cv.wait_for(l, wait, [&] { return !q.empty(); })) return false;
        auto f = std::move(q.front());
        q.pop_front();
        // The lock is released before f runs, because f may post more work and locking the same
        // mutex again would deadlock.
        l.unlock();
        f();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zovik_joblog_bench_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // tmpl holds the real path only afterwards.
    if (!mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    constexpr int kJobs = 100'000;
    // JobsDB has to come first: seed_month opens the file without the create flag and inserts into
    // a jobs table that must already exist.
    auto jobs = std::make_shared<JobsDB>(dir / "jobs.db");
    seed_month(dir / "jobs.db", kJobs);
    auto contacts = std::make_shared<ContactsDB>(dir / "contacts.db");
    Loop loop;
    std::ofstream(dir / "settings.json") << "{}";

    const long rss_before = status_kib("VmRSS:");
    views::JobLogModel::Options o;
    o.jobs = jobs;
    o.contacts = contacts;
    o.settings_path = dir / "settings.json";
    // Pinned to the last day of the seeded month, so the result does not depend on the day of the
    // run.
    o.today = "2026-03-31";
    o.post = loop.post();
    o.printers = [] { return std::vector<std::string>{}; };
    views::JobLogModel log(std::move(o));
    log.from_text = "2026-03-01";
    auto t0 = std::chrono::steady_clock::now();
    log.refresh();
    const double first_rows = since(t0);
    const long rss_first = status_kib("VmRSS:");
    std::vector<double> page_ms;
    t0 = std::chrono::steady_clock::now();
    // refresh has already loaded the first page, so page_ms holds only the further ones.
    while (!log.at_end()) {
        const auto p0 = std::chrono::steady_clock::now();
        log.fetch_more();
        page_ms.push_back(since(p0));
    }
    const double scroll = since(t0);
    const long rss_end = status_kib("VmRSS:");
    // Taken before the sort, which loses the order of the pages. It shows whether a page deep in
    // the list costs more than an early one.
    const double last_page = page_ms.empty() ? 0.0 : page_ms.back();
    std::sort(page_ms.begin(), page_ms.end());

    t0 = std::chrono::steady_clock::now();
    const auto all = jobs->list_jobs_range("2026-03-01", "2026-03-31");
    const double load_all = since(t0);
    t0 = std::chrono::steady_clock::now();
    // The bare query for as many rows as the first page, used as the yardstick for what the model
    // adds in refresh.
    const auto page = jobs->list_jobs(200, "2026-03-01", "2026-03-31");
    const double list200 = since(t0);

    fmt::print("job log on {} jobs: {} cards after scrolling to the end\n", kJobs,
               log.cards().size());
    fmt::print(
        "  first 200 rows (count + first page)   {:9.2f} ms  ({:.2f}x list_jobs(200) {:.2f} ms)\n",
        first_rows, first_rows / list200, list200);
    fmt::print(
        "  one further page: median {:.2f} ms, slowest {:.2f} ms, last {:.2f} ms ({} pages)\n",
        page_ms[page_ms.size() / 2], page_ms.back(), last_page, page_ms.size());
    fmt::print(
        "  scroll to the end                     {:9.2f} ms  ({:.2f}x one list_jobs_range of all "
        "{} rows, {:.2f} ms)\n",
        scroll, scroll / load_all, all.size(), load_all);
    fmt::print("  memory: +{} KiB for the first page, +{} KiB with every card held (VmRSS)\n",
               rss_first - rss_before, rss_end - rss_before);

    views::ReportsModel::Options ro;
    ro.jobs = jobs;
    ro.today = "2026-03-31";
    ro.post = loop.post();
    views::ReportsModel reports(std::move(ro));
    // The refresh reads the whole range on a worker thread while the loop ticks every 10 ms: how
    // late does a tick run, and how long until the cards are in?
    t0 = std::chrono::steady_clock::now();
    reports.refresh();
    const double refresh_returned = since(t0);
    double refresh_worst_tick = 0;
    int refresh_ticks = 0;
    while (reports.refreshing()) {
        const auto tick = std::chrono::steady_clock::now();
        loop.run_one(std::chrono::milliseconds(10));
        // An idle run_one returns after about 10 ms, so whatever exceeds that is delay: a pass of
        // 14 ms counts as 4 ms late. A pass cut short by posted work gives a negative value, which
        // max discards.
        refresh_worst_tick = std::max(refresh_worst_tick, since(tick) - 10);
        ++refresh_ticks;
    }
    const double refresh = since(t0);
    // Side by side: the same read done on the loop itself, as a refresh on the UI thread would.
    t0 = std::chrono::steady_clock::now();
    const auto counted = jobs->report_summary("2026-03-01", "2026-03-31");
    const auto listed = jobs->list_jobs_range("2026-03-01", "2026-03-31");
    const double on_loop = since(t0);
    fmt::print(
        "reports refresh on {} jobs: cards in after {:.2f} ms ({} jobs counted); refresh() "
        "returned after {:.2f} ms; UI loop ticked {} times meanwhile, latest tick {:.2f} ms late\n"
        "  (the same read on the loop: {:.2f} ms without a tick, {:.1f}x the latest tick; {} rows)\n",
        kJobs, refresh, reports.cards().empty() ? 0 : reports.cards().front().value,
        refresh_returned, refresh_ticks, refresh_worst_tick, on_loop,
        on_loop / std::max(refresh_worst_tick, 0.01), counted.at("jobs") + 0 * listed.size());
    const std::filesystem::path out =
        argc > 1 ? std::filesystem::path(argv[1]) : dir / "report.pdf";
    // The callback writes these through references and without a lock, so it has to run on this
    // thread, from within loop.run_one, and before main returns.
    bool done = false;
    views::ExportOutcome outcome;
    t0 = std::chrono::steady_clock::now();
    reports.export_pdf(out, [&](const views::ExportOutcome& r) {
        outcome = r;
        done = true;
    });
    // Shows how long the call itself held up the caller, apart from the export's full time
    // measured after the loop.
    const double returned = since(t0);
    // The loop ticks every 10 ms while the export runs: how late does a tick run?
    double worst_tick = 0;
    int ticks = 0;
    while (!done) {
        const auto tick = std::chrono::steady_clock::now();
        loop.run_one(std::chrono::milliseconds(10));
        worst_tick = std::max(worst_tick, since(tick) - 10);
        ++ticks;
    }
    const double export_ms = since(t0);
    fmt::print(
        "reports on 31 days of {} jobs: export {} in {:.0f} ms ({:.1f} MiB)\n",
        kJobs, outcome.ok ? "written" : outcome.text, export_ms,
        outcome.ok ? std::filesystem::file_size(outcome.path) / 1048576.0 : 0.0);
    fmt::print(
        "  export_pdf returned after {:.2f} ms; UI loop ticked {} times meanwhile, latest tick "
        "{:.2f} ms late\n",
        returned, ticks, worst_tick);
    fmt::print("  peak memory (VmHWM) {} KiB\n", status_kib("VmHWM:"));
    // When a path is given, the working directory stays in place with its seeded database.
    if (argc <= 1) std::filesystem::remove_all(dir);
    return outcome.ok ? 0 : 1;
}
