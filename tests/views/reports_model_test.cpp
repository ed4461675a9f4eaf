/*
 * Checks the reports page's model against a real jobs database: the cards, list lines and day
 * counts it shows for a date range, and the PDF it writes. A test adds jobs under a clock it sets,
 * builds a model on the same database, then refreshes or exports. Both finish through callbacks
 * posted to the fixture's loop, so results may be read only after that loop has run. Exported
 * files are turned back into text with the pdftotext command, so the checks look at what a reader
 * of the PDF would see.
 */
#include "ui/views/reports_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>

#include "test_support.h"
#include "ui/views/job_text.h"
#include "ui_loop.h"

// The Helvetica fallback goes through fontconfig, whose process-wide pattern cache is never freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zovik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using views::ReportsModel;

// The hour defaults to ten in the morning UTC; tests that care about the edges of a day pass their
// own hour.
TimePoint utc(int y, unsigned m, unsigned d, int hh = 10) {
    using namespace std::chrono;
    return TimePoint(sys_days{year{y} / month{m} / day{d}}) + hours{hh};
}

// Runs the external pdftotext tool with "-" as its output, so the text comes through the pipe and
// no file is left. Returns an empty string if the pipe cannot be opened. The tool's exit status is
// not looked at, so a failed run shows up as missing text in the caller's checks.
std::string pdftotext(const fs::path& pdf) {
    std::string out;
    FILE* pipe =
        popen(fmt::format("pdftotext -enc UTF-8 -layout '{}' -", pdf.string()).c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

// How often `part` followed by a digit occurs in text.
std::size_t count_numbered(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each match's start, not after its end, so overlapping
    // matches would be counted too.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        // The length test comes first so that a match at the very end of the text reads nothing
        // past it. The cast is needed because isdigit is undefined for negative char values, which
        // UTF-8 bytes can be.
        if (pos + part.size() < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[pos + part.size()])))
            ++n;
    }
    return n;
}

// Gives each test its own directory, database, clock and loop. Member order matters: the database
// is opened inside the directory and keeps a pointer to the clock, so both are declared before it
// and outlive the fixture's hold on it.
class ReportsModelTest : public ::testing::Test {
  protected:
    // Moves the shared clock to `when` before adding, which is how a job gets its creation time.
    // The clock stays there afterwards, and may go backwards between calls.
    std::int64_t add_at(TimePoint when, NewJob job = {}) {
        clock.set(when);
        return jobs->add_job(job);
    }

    // Both sources of today's date are pinned to 2026-03-31, so the default range does not depend
    // on the day the tests run.
    std::unique_ptr<ReportsModel> model(const std::string& lang = "en") {
        ReportsModel::Options o;
        o.jobs = jobs;
        o.today = "2026-03-31";
        o.local_today = [] { return std::string("2026-03-31"); };
        o.t = views::page_translator(lang);
        o.post = loop.post();
        return std::make_unique<ReportsModel>(std::move(o));
    }

    // A refresh, waited for: the range is read on a worker thread.
    void refresh(ReportsModel& m) {
        m.refresh();
        // Still true right after the call because completion arrives through the loop, which has
        // not run yet.
        EXPECT_TRUE(m.refreshing());
        EXPECT_TRUE(loop.run_until([&] { return !m.refreshing(); }));
    }

    // Runs an export to `chosen` and returns its outcome.
    views::ExportOutcome export_to(ReportsModel& m, const fs::path& chosen) {
        // Filled by the callback while the loop runs. If the wait times out it stays empty, and
        // value_or then hands back a default outcome instead of reading an empty optional.
        std::optional<views::ExportOutcome> outcome;
        EXPECT_TRUE(m.export_pdf(chosen, [&](const views::ExportOutcome& o) { outcome = o; }));
        EXPECT_FALSE(outcome) << "the export finished on the calling thread";
        EXPECT_TRUE(m.exporting());
        EXPECT_TRUE(loop.run_until([&] { return outcome.has_value(); }));
        EXPECT_FALSE(m.exporting());
        return outcome.value_or(views::ExportOutcome{});
    }

    TempDir dir{"zovik_reports"};
    test::SettableClock clock{utc(2026, 3, 31)};
    std::shared_ptr<JobsDB> jobs =
        std::make_shared<JobsDB>(dir / "jobs.db", JobsDB::DEFAULT_BUSY_TIMEOUT, &clock);
    test::UiLoop loop;
};

// The default range counts both ends: 1 March to 31 March is 31 days, and each gets an entry even
// without jobs. The list shows a single dash rather than being empty.
TEST_F(ReportsModelTest, AFreshPageCoversThirtyOneDaysAndAnEmptyRangeShowsZeros) {
    auto m = model();
    EXPECT_EQ(m->from_text, "2026-03-01");
    EXPECT_EQ(m->to_text, "2026-03-31");
    refresh(*m);
    ASSERT_EQ(m->cards().size(), 9u);
    const std::vector<std::string> titles = {"Jobs",      "Films received", "JPG files",
                                             "PDF files", "WhatsApp",       "Telegram",
                                             "Failed",    "Office prints",  "Office prints failed"};
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(m->cards()[i].title, titles[i]);
        EXPECT_EQ(m->cards()[i].value, 0);
    }
    EXPECT_EQ(m->lines(), std::vector<std::string>{"—"});
    EXPECT_EQ(m->days().size(), 31u);
    EXPECT_EQ(m->peak_day(), 0);
    EXPECT_EQ(model("ar")->proposed_file_name(), "zovik_report_2026-03-31.pdf");
}

TEST_F(ReportsModelTest, CountersCoverTheRangeWhileTheListStopsAtTwoHundred) {
    // With i from 0 to 249 the expected counters follow from the remainders: odd i gives 125
    // printed, multiples of 3 give 84 WhatsApp sends, and i % 5 gives 50 office prints and 50
    // failures. Failed is 25 "send_failed" plus 25 "print_failed".
    for (int i = 0; i < 250; ++i) {
        add_at(utc(2026, 3, 1 + i % 31),
               {.patient_name = fmt::format("Patient {}", i),
                .jpg_path = "a.jpg",
                .status = i % 10 == 0 ? "send_failed" : (i % 10 == 1 ? "print_failed" : "sent"),
                .printed = i % 2,
                .whatsapp_sent = i % 3 == 0 ? 1 : 0,
                .office_print = i % 5 == 0 ? "printed" : (i % 5 == 1 ? "failed" : "off")});
    }
    // This job has the highest id, so if the range let it through it would raise the total to 251
    // and take the first line of the list.
    add_at(utc(2026, 2, 28));  // outside
    auto m = model();
    refresh(*m);
    std::map<std::string, std::int64_t> counters;
    for (const auto& c : m->cards()) counters[c.title] = c.value;
    EXPECT_EQ(counters["Jobs"], 250);
    EXPECT_EQ(counters["Films received"], 125);
    EXPECT_EQ(counters["Office prints"], 50);
    EXPECT_EQ(counters["Office prints failed"], 50);
    EXPECT_EQ(counters["JPG files"], 250);
    EXPECT_EQ(counters["PDF files"], 0);
    EXPECT_EQ(counters["WhatsApp"], 84);
    EXPECT_EQ(counters["Failed"], 50);
    // The list runs from the highest id down, not by creation time: job 250 (i = 249) falls on 2
    // March, since 249 % 31 is 1, yet it comes before jobs dated 31 March.
    ASSERT_EQ(m->lines().size(), 200u);
    // Local time, the status word and each field kept in place.
    EXPECT_EQ(m->lines().front(), "#250  \u200E" + views::local_time("2026-03-02T10:00:00+00:00") +
                                      "\u200E  \u200EPatient 249\u200E  Sent  Office print: off  "
                                      "WhatsApp: yes  Telegram: no");
    // The same line in parts: the number with its sign, the time and the name as values.
    ASSERT_EQ(m->line_parts().size(), 200u);
    const views::LineParts& first = m->line_parts().front();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], (views::LinePart{"#250", true, 0}));
    EXPECT_EQ(first[1], (views::LinePart{views::local_time("2026-03-02T10:00:00+00:00"), true, 2}));
    EXPECT_EQ(first[2], (views::LinePart{"Patient 249", true, 2}));
    // Joined parts carry no U+200E direction marks, unlike the same line from lines().
    EXPECT_EQ(views::line_text(first), "#250  " + views::local_time("2026-03-02T10:00:00+00:00") +
                                           "  Patient 249  Sent  Office print: off  "
                                           "WhatsApp: yes  Telegram: no");

    const auto outcome = export_to(*m, dir / "march");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.path, fs::absolute(dir / "march.pdf"));
    EXPECT_EQ(outcome.text, "Report saved: " + outcome.path.string());
    const std::string text = pdftotext(outcome.path);
    // The PDF holds all 250 jobs; the limit of 200 applies to the list on the page only.
    EXPECT_EQ(count_numbered(text, "Patient "), 250u);
    EXPECT_NE(text.find("Jobs: 250"), std::string::npos);
    // In an Arabic sentence the path is kept left to right (its leading "/" stays in front).
    const auto arabic = export_to(*model("ar"), dir / "march_ar");
    ASSERT_TRUE(arabic.ok) << arabic.text;
    EXPECT_EQ(arabic.text, "تم حفظ التقرير: \u200E" + arabic.path.string() + "\u200E");
}

// The chart's bars are the day counts of the range's jobs, each split by outcome.
// A job that ended in "error" failed as much as a failed send: card and chart count it so.
TEST_F(ReportsModelTest, ErrorJobsCountAsFailed) {
    add_at(utc(2026, 3, 10, 8), {.status = "error", .error_message = "Not a DICOM file"});
    add_at(utc(2026, 3, 10, 9), {.status = "send_failed"});
    add_at(utc(2026, 3, 10, 10), {.status = "sent", .whatsapp_sent = 1});
    auto m = model();
    refresh(*m);
    std::map<std::string, std::int64_t> counters;
    for (const auto& c : m->cards()) counters[c.title] = c.value;
    EXPECT_EQ(counters["Failed"], 2);
    const auto day = std::find_if(m->days().begin(), m->days().end(),
                                  [](const DayCount& d) { return d.date == "2026-03-10"; });
    // Stops the test here if the day is absent, before the iterator is dereferenced.
    ASSERT_NE(day, m->days().end());
    EXPECT_EQ(day->failed, 2);
    // Zero here shows that the "error" job was moved to failed, not counted in both.
    EXPECT_EQ(day->other, 0);
}

TEST_F(ReportsModelTest, ChartBarsEqualTheDayCountsOfTheRange) {
    // The jobs at 23:00 on the 9th and 00:00 on the 14th sit just outside the range, while those
    // at 00:00 and 23:00 on the 10th must both count.
    struct Job {
        unsigned day;
        int hour;
        const char* status;
        std::int64_t printed, wa, tg;
    } made[] = {
        {10, 0, "sent", 0, 1, 0},         {10, 23, "printed", 1, 0, 0},
        {10, 12, "send_failed", 0, 0, 0}, {11, 1, "pending", 0, 0, 0},
        {13, 5, "sent", 0, 0, 1},         {13, 6, "print_failed", 0, 0, 0},
        {13, 7, "interrupted", 0, 0, 0},  {9, 23, "sent", 0, 1, 0},
        {14, 0, "sent", 0, 1, 0},
    };
    for (const auto& j : made)
        add_at(utc(2026, 3, j.day, j.hour), {.status = j.status,
                                             .printed = j.printed,
                                             .whatsapp_sent = j.wa,
                                             .telegram_sent = j.tg});
    auto m = model();
    m->from_text = "2026-03-13";  // reversed on purpose
    m->to_text = "2026-03-10";
    refresh(*m);
    // The three numbers are succeeded, failed and other. On the 13th, "sent", "print_failed" and
    // "interrupted" give one each; "pending" on the 11th is also other. The 12th has no jobs but
    // keeps its place.
    const std::vector<DayCount> want = {{"2026-03-10", 2, 1, 0},
                                        {"2026-03-11", 0, 0, 1},
                                        {"2026-03-12", 0, 0, 0},
                                        {"2026-03-13", 1, 1, 1}};
    EXPECT_EQ(m->days(), want);
    EXPECT_EQ(m->peak_day(), 3);
    // A second count, taken from the job rows by the date part of their creation time. A day
    // without jobs reads as zero through operator[].
    std::map<std::string, int> per_day;
    for (const auto& j : jobs->list_jobs_range("2026-03-10", "2026-03-13"))
        ++per_day[j.created_at.substr(0, 10)];
    for (const auto& d : m->days()) EXPECT_EQ(d.total(), per_day[d.date]) << d.date;
}

TEST_F(ReportsModelTest, TheSavedNameGetsItsExtensionAndThePeriodIsPrintedAsTyped) {
    // The extension is matched whatever its case, and only at the end of the name, so
    // "report.pdf.txt" still gets ".pdf" added.
    struct Case {
        const char* chosen;
        const char* written;
    } cases[] = {{"plain", "plain.pdf"},
                 {"UPPER.PDF", "UPPER.PDF"},
                 {"mixed.Pdf", "mixed.Pdf"},
                 {"report.pdf.txt", "report.pdf.txt.pdf"},
                 {"تقرير", "تقرير.pdf"}};
    for (const auto& c : cases)
        EXPECT_EQ(views::report_target(dir / c.chosen), dir / c.written) << c.chosen;

    add_at(utc(2026, 3, 5), {.patient_name = "سارة", .status = "sent"});
    auto m = model();
    // No refresh comes first: the export itself settles the range. "soon" becomes 2026-03-31,
    // which is after To, so the two swap and the job of 5 March falls inside.
    m->from_text = "soon";
    m->to_text = "2026-03-01";
    const auto outcome = export_to(*m, dir / "UPPER.PDF");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_TRUE(fs::exists(dir / "UPPER.PDF"));
    EXPECT_EQ(m->from_text, "2026-03-01");  // normalised: the unreadable From became today, swapped
    EXPECT_EQ(m->to_text, "2026-03-31");
    const std::string text = pdftotext(dir / "UPPER.PDF");
    EXPECT_NE(text.find("Period: soon → 2026-03-01"), std::string::npos) << text;
    EXPECT_NE(text.find("Jobs: 1"), std::string::npos);
}

TEST_F(ReportsModelTest, AnUnwritableFolderIsReportedAndAnEarlierReportStays) {
    std::ofstream(dir / "not_a_folder") << "x";
    std::ofstream(dir / "kept.pdf") << "earlier";
    auto m = model("ar");
    // The parent is a regular file, so no report can be created under it, whatever the user's
    // permissions.
    auto outcome = export_to(*m, dir / "not_a_folder" / "r.pdf");
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.text.starts_with("تعذّرت كتابة التقرير: ")) << outcome.text;

    // A report that fails midway (the folder taken away under it) leaves the earlier file whole.
    ReportsModel::Options o;
    o.jobs = jobs;
    o.post = loop.post();
    o.pdf.font_files = {dir / "missing-font.ttf"};
    fs::create_directories(dir / "gone");
    // Without write permission the folder can still be entered and listed, but no file can be
    // created in it.
    fs::permissions(dir / "gone", fs::perms::owner_read | fs::perms::owner_exec);
    ReportsModel plain(std::move(o));
    outcome = export_to(plain, dir / "gone" / "r.pdf");
    // Restored before the checks, so that nothing left inside is kept from being deleted.
    fs::permissions(dir / "gone", fs::perms::owner_all);
    if (::geteuid() != 0) {  // root writes through any permission
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(fs::is_empty(dir / "gone"));
    }
    EXPECT_EQ(test::read_file(dir / "kept.pdf"), "earlier");
    std::vector<std::string> left;
    // Looks at the top level only; the inside of "gone" is covered by the is_empty check above.
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    for (const auto& name : left) EXPECT_FALSE(name.ends_with(".part")) << name;
}

}  // namespace
}  // namespace zovik
