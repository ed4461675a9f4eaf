/*
 * Exports PDF reports into a temporary folder with export_jobs_pdf and inspects them through
 * command-line tools: pdftotext for the words, pdfinfo for page count, title and paper size,
 * pdffonts for fonts, qpdf for glyph maps and pdftoppm for pixels. The fixture supplies the
 * folder, a fixed clock and a time zone away from UTC, and its options carry the clock into the
 * exporter. Rows come from small builders whose fields depend on the job id, so a short list
 * covers several cases. Later tests cover bad input, the bar chart and the replacing of an
 * existing file.
 */
#include "records/report_pdf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "records_test_support.h"

// The Helvetica fallback goes through fontconfig, whose process-wide pattern cache is never freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zovik {
namespace {

using test::command_output;
using test::TempDir;

// These totals are passed beside the job rows and are not derived from them, so they need not
// match a test's job list. Keep the full set of keys: the export throws when "failed" is missing.
const JobCounters kSummary{{"jobs", 3},      {"printed", 2},        {"jpg_saves", 3},
                           {"pdf_saves", 1}, {"whatsapp_sends", 1}, {"telegram_sends", 0},
                           {"failed", 1},    {"office_printed", 1}, {"office_print_failed", 1}};

// The id decides the other fields. Id 1 gives minute 01, printed 1, two WhatsApp sends and no PDF;
// id 2 gives printed 0, no sends and a PDF path; id 3 gives printed 1 and neither of the others.
JobRecord job(std::int64_t id, std::string name, std::string status) {
    JobRecord j;
    j.id = id;
    // The remainder keeps the minute within 00 to 59 for large ids: id 300 gives 09:00:05. The
    // microseconds are there so a test can check that the report leaves them out.
    j.created_at = fmt::format("2026-03-14T09:{:02d}:05.123456+00:00", id % 60);
    j.patient_name = std::move(name);
    j.status = std::move(status);
    j.printed = id % 2;
    j.whatsapp_sent = id == 1 ? 2 : 0;
    j.jpg_path = "x.jpg";
    j.pdf_path = id == 2 ? "x.pdf" : "";
    return j;
}

// A page of 0 reads the whole document, while page 3 adds "-f 3 -l 3 ". The -layout switch keeps
// the cells of a table row on one text line, which the header and row checks depend on.
std::string pdftotext(const std::filesystem::path& pdf, int page = 0) {
    const std::string range = page > 0 ? fmt::format("-f {0} -l {0} ", page) : "";
    return command_output(
        fmt::format("pdftotext -enc UTF-8 -layout {}'{}' -", range, pdf.string()));
}

// Returns -1 when pdfinfo prints no "Pages:" line, so a broken PDF fails the caller's comparison
// instead of throwing from stoi. The 6 skips the label itself, and stoi skips the blanks after it.
int page_count(const std::filesystem::path& pdf) {
    const std::string info = command_output(fmt::format("pdfinfo '{}'", pdf.string()));
    const auto pos = info.find("Pages:");
    return pos == std::string::npos ? -1 : std::stoi(info.substr(pos + 6));
}

// Members are built in the order written and destroyed in reverse, so the time zone is in force
// before the other members exist and until they are gone. The options hold a pointer to the clock,
// which therefore has to stay a member beside them.
class ReportPdfTest : public ::testing::Test {
  protected:
    // "Generated:" is local time: east of UTC it reads hours apart from the UTC time.
    test::ScopedTimeZone zone{test::ZONE_EAST};
    TempDir dir;
    test::SettableClock clock{test::utc_time(2026, 3, 15, 8, 30, 0)};
    // The font list keeps its default here, so tests that pass this object also exercise the
    // default choice of font.
    ReportPdfOptions options{.clock = &clock};
};

TEST_F(ReportPdfTest, ThreeJobsShowTitlePeriodCountersAndRows) {
    const std::vector<JobRecord> jobs = {
        job(3, "أحمد إبراهيم", "send_failed"), job(2, "", "converted"),
        job(1, std::string(40, 'L'), "a_very_long_conversion_status")};
    // Neither "new" nor "folder" exists yet, so the export has to create the missing parents
    // before it writes.
    const auto out = dir / "new" / "folder" / "report.pdf";
    EXPECT_EQ(export_jobs_pdf(out, "2026-03-01", "2026-03-14", kSummary, jobs, options), out);
    const std::string text = pdftotext(out);
    EXPECT_NE(text.find("ZOVIK DICOM Gateway v1.0.0 — Operations report"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Period: 2026-03-01 → 2026-03-14"), std::string::npos) << text;
    EXPECT_NE(text.find("Generated: " + timefmt::local(clock.now(), "%Y-%m-%d %H:%M")),
              std::string::npos);
    // Labels differ from the counter keys: "Received" shows the "printed" counter, and "Office
    // prints" shows "office_printed".
    for (const char* counter :
         {"Jobs: 3", "Received: 2", "JPG: 3", "PDF: 1", "WhatsApp: 1", "Telegram: 0", "Failed: 1",
          "Office prints: 1", "Office prints failed: 1"}) {
        EXPECT_NE(text.find(counter), std::string::npos) << counter;
    }
    EXPECT_NE(text.find("أحمد إبراهيم"), std::string::npos) << text;
    // Job 3 is stored as 09:03:05.123456 in UTC. The row shows that same hour although the local
    // zone lies east, unlike the "Generated" time, and the fraction is cut off.
    EXPECT_NE(text.find("2026-03-14 09:03:05"), std::string::npos);
    EXPECT_EQ(text.find("09:03:05.123"), std::string::npos);
    // Names are cut at 28 characters. Finding 28 of the 40 letters but not 29 pins the limit
    // exactly.
    EXPECT_NE(text.find(std::string(28, 'L')), std::string::npos);
    EXPECT_EQ(text.find(std::string(29, 'L')), std::string::npos);
    // The status is cut at 16 characters: "a_very_long_conv" is 16 long, and one letter more must
    // not appear.
    EXPECT_NE(text.find("a_very_long_conv"), std::string::npos);
    EXPECT_EQ(text.find("a_very_long_conve"), std::string::npos);
    EXPECT_NE(text.find(" - "), std::string::npos);  // the job without a name or id
    EXPECT_EQ(page_count(out), 1);
    const std::string info = command_output(fmt::format("pdfinfo '{}'", out.string()));
    const auto title = info.find("Title:");
    ASSERT_NE(title, std::string::npos) << info;
    // The 6 skips "Title:", and taking away both the label's position and its length leaves the
    // text up to the newline. The padding pdfinfo puts before the value is removed on the next
    // line.
    const std::string title_line = info.substr(title + 6, info.find('\n', title) - title - 6);
    EXPECT_EQ(title_line.substr(title_line.find_first_not_of(' ')), "ZOVIK DICOM Gateway report");
    // A4 lying on its side: the width, 841.89 points, is the longer edge.
    EXPECT_NE(info.find("841.89 x 595.276 pts (A4)"), std::string::npos) << info;
    const std::string fonts = command_output(fmt::format("pdffonts '{}'", out.string()));
    EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("TrueType"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find(" yes "), std::string::npos) << fonts;  // embedded
}

// The whitespace-separated words of the first text line that starts with `start`.
std::vector<std::string> words_of_line(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find_first_not_of(' ');
        // A blank line has to be skipped first, because compare would throw if it were given npos
        // as its start. Otherwise the prefix is tested at the first non-blank column, so
        // indentation does not matter.
        if (first == std::string::npos || line.compare(first, start.size(), start) != 0) continue;
        std::istringstream in(line);
        std::vector<std::string> words;
        // Splitting on runs of blanks makes the result independent of column widths, but a date
        // with a time becomes two words.
        for (std::string w; in >> w;) words.push_back(w);
        return words;
    }
    // With no matching line the result is empty, so the caller's comparison fails and prints the
    // page text.
    return {};
}

// Every cell lands under its own header: each job has exactly one of the five columns set, so
// two columns swapped show in the rows. The paper column is the office print's outcome.
TEST_F(ReportPdfTest, EachRowCarriesItsCellsInTheHeaderOrder) {
    // Leaves the delivery fields at their defaults, so each test row can switch on a single
    // column. The id doubles as the minute and must stay below 60.
    const auto flagged = [](std::int64_t id, const char* name) {
        JobRecord j;
        j.id = id;
        j.created_at = fmt::format("2026-03-14T10:{:02d}:00.000000+00:00", id);
        j.patient_name = name;
        j.status = "sent";
        return j;
    };
    std::vector<JobRecord> jobs = {flagged(11, "OnlyPaper"), flagged(12, "OnlyWhatsApp"),
                                   flagged(13, "OnlyTelegram"), flagged(14, "OnlyJpg"),
                                   flagged(15, "OnlyPdf")};
    jobs[0].office_print = "printed";
    for (JobRecord& j : jobs) j.printed = 1;  // every film reached the gateway: no paper claimed
    // Two WhatsApp sends and one Telegram send both show as "yes": the cell tells whether
    // something was sent, not how often.
    jobs[1].whatsapp_sent = 2;
    jobs[2].telegram_sent = 1;
    jobs[3].jpg_path = "a.jpg";
    jobs[4].pdf_path = "a.pdf";
    const auto out = dir / "cells.pdf";
    export_jobs_pdf(out, "2026-03-14", "2026-03-14", kSummary, jobs, options);
    const std::string text = pdftotext(out);

    EXPECT_EQ(words_of_line(text, "# "),
              (std::vector<std::string>{"#", "When", "Patient", "Status", "Paper", "WA", "TG",
                                        "JPG", "PDF"}))
        << text;
    // Ten words stand for nine columns, since "When" holds a date and a time. A job with no office
    // print shows "-" under Paper, whereas the other unset columns show "no".
    const std::vector<std::vector<std::string>> rows = {
        {"11", "2026-03-14", "10:11:00", "OnlyPaper", "sent", "yes", "no", "no", "no", "no"},
        {"12", "2026-03-14", "10:12:00", "OnlyWhatsApp", "sent", "-", "yes", "no", "no", "no"},
        {"13", "2026-03-14", "10:13:00", "OnlyTelegram", "sent", "-", "no", "yes", "no", "no"},
        {"14", "2026-03-14", "10:14:00", "OnlyJpg", "sent", "-", "no", "no", "yes", "no"},
        {"15", "2026-03-14", "10:15:00", "OnlyPdf", "sent", "-", "no", "no", "no", "yes"},
    };
    // The blank after the id makes the search match the whole number and not just its first
    // digits.
    for (const auto& row : rows) EXPECT_EQ(words_of_line(text, row[0] + " "), row) << text;
}

TEST_F(ReportPdfTest, MixedDirectionNamesComeBackInTypedOrderWithBracketsUpright) {
    const std::vector<JobRecord> jobs = {job(2, "Ali علي", "sent"), job(1, "محمد (2)", "sent")};
    const auto out = dir / "mixed.pdf";
    export_jobs_pdf(out, "2026-03-01", "2026-03-14", kSummary, jobs, options);
    const std::string text = pdftotext(out);
    EXPECT_NE(text.find("علي"), std::string::npos) << text;
    EXPECT_NE(text.find("Ali"), std::string::npos) << text;
    EXPECT_NE(text.find("محمد"), std::string::npos) << text;
    EXPECT_NE(text.find("(2)"), std::string::npos) << text;
    // Brackets mirrored while reordering right-to-left text would come back as ")2(".
    EXPECT_EQ(text.find(")2("), std::string::npos) << text;
}

// The file with its streams uncompressed (qpdf's QDF form), so glyph maps can be read.
std::string uncompressed(const std::filesystem::path& pdf, const std::filesystem::path& plain) {
    // The call is made for the file qpdf writes to `plain`; its printed output is not needed.
    command_output(
        fmt::format("qpdf --qdf --object-streams=disable '{}' '{}'", pdf.string(), plain.string()));
    std::ifstream in(plain, std::ios::binary);
    std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Lower-casing lets the searches for hex codes ignore the case the PDF writer used. The cast
    // to unsigned char is needed because tolower is undefined for negative values, which bytes
    // above 127 can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(ReportPdfTest, ArabicNamesAreShapedIntoJoinedGlyphs) {
    const std::vector<JobRecord> jobs = {job(2, "علاء عبد الله", "sent"), job(1, "بب", "sent")};
    const auto out = dir / "shaped.pdf";
    export_jobs_pdf(out, "2026-03-01", "2026-03-14", kSummary, jobs, options);
    const std::string text = pdftotext(out);
    EXPECT_NE(text.find("علاء عبد الله"), std::string::npos) << text;
    EXPECT_NE(text.find("بب"), std::string::npos) << text;
    const std::string plain = uncompressed(out, dir / "plain.pdf");
    // Lam and alef are drawn as one ligature glyph standing for both letters (in drawing order,
    // alef first); unshaped text has a glyph per letter.
    EXPECT_NE(plain.find("<feff06270644>"), std::string::npos);
    // The two behs of "بب" are two glyphs (initial and final forms), each standing for U+0628.
    std::size_t behs = 0;
    for (auto pos = plain.find("> <0628>"); pos != std::string::npos;
         pos = plain.find("> <0628>", pos + 1))
        ++behs;
    // Unshaped text would use one glyph twice and need just one map entry for U+0628, so two
    // entries show that the two letter forms were used.
    EXPECT_GE(behs, 2u);
}

TEST_F(ReportPdfTest, ManyJobsRunOverPagesWithTheHeaderOnEach) {
    std::vector<JobRecord> jobs;
    for (int id = 300; id >= 1; --id)
        jobs.push_back(job(id, fmt::format("Patient {}", id), "sent"));
    const auto out = dir / "big.pdf";
    export_jobs_pdf(out, "2026-01-01", "2026-03-14", kSummary, jobs, options);
    const int pages = page_count(out);
    EXPECT_GT(pages, 3);
    for (int p = 1; p <= pages; ++p) {
        const std::string text = pdftotext(out, p);
        const auto header = text.find("#");
        // Stops the test when the header is absent, because substr would throw on a start of npos.
        ASSERT_NE(header, std::string::npos) << "page " << p;
        const auto line_end = text.find('\n', header);
        const std::string line = text.substr(header, line_end - header);
        EXPECT_NE(line.find("When"), std::string::npos) << "page " << p << ": " << line;
        EXPECT_NE(line.find("Patient"), std::string::npos) << line;
        EXPECT_NE(line.find("PDF"), std::string::npos) << line;
    }
    const std::string all = pdftotext(out);
    for (int id : {1, 150, 300})
        EXPECT_NE(all.find(fmt::format("Patient {}", id)), std::string::npos) << id;
}

TEST_F(ReportPdfTest, EmptyRangeGivesOnePageWithTheHeaderRowAlone) {
    // The zeros are spelled out because a counter that is absent is an error, not a zero.
    const JobCounters zero{{"jobs", 0},      {"printed", 0},        {"jpg_saves", 0},
                           {"pdf_saves", 0}, {"whatsapp_sends", 0}, {"telegram_sends", 0},
                           {"failed", 0},    {"office_printed", 0}, {"office_print_failed", 0}};
    const auto out = dir / "empty.pdf";
    export_jobs_pdf(out, "2026-03-01", "2026-03-01", zero, {}, options);
    EXPECT_EQ(page_count(out), 1);
    const std::string text = pdftotext(out);
    EXPECT_NE(text.find("Jobs: 0"), std::string::npos);
    // "Status" is a column title, so the header is drawn even without rows below it.
    EXPECT_NE(text.find("Status"), std::string::npos);
}

TEST_F(ReportPdfTest, FontRuleTakesTheFirstExistingFileElseHelvetica) {
    // The serif face is used because the default choice gives DejaVuSans: seeing DejaVuSerif in
    // the PDF proves that the list was followed. Without this file the first case could prove
    // nothing, so the test stops.
    const auto serif = std::filesystem::path("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
    ASSERT_TRUE(std::filesystem::exists(serif));
    struct Case {
        const char* label;
        std::vector<std::filesystem::path> files;
        bool expect_serif;
    };
    const Case cases[] = {
        {"first_existing",
         {dir / "missing.ttf", serif, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
         true},
        {"none_exists", {dir / "missing.ttf", "C:\\Windows\\Fonts\\arial.ttf"}, false},
        {"empty_list", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto out = dir / (std::string(c.label) + ".pdf");
        ReportPdfOptions opts{.font_files = c.files, .clock = &clock};
        export_jobs_pdf(out, "2026-03-01", "2026-03-14", kSummary, {job(1, "Smith", "sent")}, opts);
        // A plain Latin name can be drawn by the fallback font too, so this check holds for each
        // case.
        EXPECT_NE(pdftotext(out).find("Smith"), std::string::npos);
        const std::string fonts = command_output(fmt::format("pdffonts '{}'", out.string()));
        // Compares "was it found" with "should it be", so the fallback cases also fail if the
        // serif font turns up.
        EXPECT_EQ(fonts.find("DejaVuSerif") != std::string::npos, c.expect_serif) << fonts;
    }
}

TEST_F(ReportPdfTest, BadInputIsAnError) {
    JobCounters missing = kSummary;
    missing.erase("failed");
    try {
        export_jobs_pdf(dir / "a.pdf", "2026-03-01", "2026-03-14", missing, {}, options);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        // The message has to name the missing counter, and the check after the catch shows that no
        // file was left behind.
        EXPECT_NE(std::string(e.what()).find("failed"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "a.pdf"));

    std::filesystem::create_directories(dir / "folder.pdf");  // a folder where the file should go
    EXPECT_THROW(
        export_jobs_pdf(dir / "folder.pdf", "2026-03-01", "2026-03-14", kSummary, {}, options),
        std::runtime_error);
    // invalid UTF-8 in a stored row is drawn repaired, never breaks the page
    JobRecord broken = job(5, std::string("Bad\xff\xfeName"), "sent");
    const auto out = dir / "broken.pdf";
    export_jobs_pdf(out, "2026-03-01", "2026-03-14", kSummary,
                    {broken, job(4, "AfterBroken", "sent")}, options);
    // Finding the row after the damaged one shows that the bytes 0xFF 0xFE did not stop the
    // drawing.
    EXPECT_NE(pdftotext(out).find("AfterBroken"), std::string::npos);
}

// Page 1 rendered by poppler as a binary PPM at `dpi`.
struct Raster {
    int width = 0, height = 0;
    // Three bytes per pixel, row by row from the top without padding, so pixel (x, y) starts at 3
    // * (y * width + x). At width 842, pixel (10, 2) starts at byte 5082.
    std::string rgb;
    // The longest vertical run of exactly this colour in any column.
    int longest_run(unsigned char r, unsigned char g, unsigned char b) const {
        int best = 0;
        for (int x = 0; x < width; ++x) {
            int run = 0;
            for (int y = 0; y < height; ++y) {
                const auto* p =
                    reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
                // A pixel of another colour sets the run back to zero, and blended edge pixels
                // count as another colour. The measured bar can therefore come out slightly short.
                run = (p[0] == r && p[1] == g && p[2] == b) ? run + 1 : 0;
                best = std::max(best, run);
            }
        }
        return best;
    }
};

Raster first_page(const std::filesystem::path& pdf, int dpi) {
    const std::string ppm =
        command_output(fmt::format("pdftoppm -r {} -f 1 -l 1 '{}'", dpi, pdf.string()));
    Raster r;
    std::istringstream in(ppm);
    std::string magic;
    int maxval = 0;
    in >> magic >> r.width >> r.height >> maxval;
    // In a binary PPM a single whitespace byte separates the header from the pixels. Exactly one
    // is dropped, since skipping more could swallow pixel bytes that look like blanks.
    in.get();
    r.rgb.assign(std::istreambuf_iterator<char>(in), {});
    // Output that is not P6 or has the wrong length gives an empty Raster, which the caller
    // notices by its width of 0.
    if (magic != "P6" || r.rgb.size() != static_cast<std::size_t>(3 * r.width * r.height))
        return {};
    return r;
}

TEST_F(ReportPdfTest, TheFirstPageChartsJobsPerDayInStackedBars) {
    std::vector<JobRecord> jobs;
    const auto at = [&](const char* day, const char* status, std::int64_t printed) {
        JobRecord j = job(static_cast<std::int64_t>(jobs.size()) + 1, "P", status);
        j.created_at = fmt::format("{}T08:00:00+00:00", day);
        j.printed = printed;
        // job() gives id 1 two WhatsApp sends. Clearing them leaves the status and the printed
        // flag to set the days apart.
        j.whatsapp_sent = 0;
        jobs.push_back(j);
    };
    // Days of 2, 4 and 1 jobs give bars whose heights relate as 0.5 to 1 to 0.25, each in its own
    // colour.
    for (int i = 0; i < 2; ++i) at("2026-03-01", "printed", 1);      // delivered
    for (int i = 0; i < 4; ++i) at("2026-03-02", "send_failed", 0);  // failed
    at("2026-03-03", "pending", 0);                                  // neither yet
    const auto out = dir / "chart.pdf";
    // The period ends on a day without jobs, yet "03-04" is expected as a label: the axis follows
    // the period, not the rows.
    export_jobs_pdf(out, "2026-03-01", "2026-03-04", kSummary, jobs, options);
    const std::string page1 = pdftotext(out, 1);
    for (const char* label : {"Delivered", "Failed", "Other", "03-01", "03-04"})
        EXPECT_NE(page1.find(label), std::string::npos) << label;

    // At 72 dpi one pixel is one PDF point.
    const Raster r = first_page(out, 72);
    ASSERT_GT(r.width, 0);
    const double failed = r.longest_run(0xEF, 0x53, 0x50);
    // Stopping here also keeps the divisions below away from zero.
    ASSERT_GT(failed, 80);  // the tallest bar fills the chart's height
    // The expected ratios are 2/4 and 1/4 of the tallest bar. The tolerance absorbs rounding to
    // whole pixels: with a bar of 100 pixels, 47 to 53 would pass as half.
    EXPECT_NEAR(r.longest_run(0x0F, 0x76, 0x6E) / failed, 0.5, 0.03);
    EXPECT_NEAR(r.longest_run(0xB0, 0xBE, 0xC5) / failed, 0.25, 0.03);
}

TEST_F(ReportPdfTest, AReportReplacesTheOldFileWholeAndLeavesNoPartialFile) {
    const auto out = dir / "r.pdf";
    { std::ofstream(out) << "earlier"; }
    // A folder at the target path makes this export fail, so the loop at the end also checks that
    // a failed run leaves no ".part" file.
    std::filesystem::create_directories(dir / "taken.pdf");
    EXPECT_THROW(
        export_jobs_pdf(dir / "taken.pdf", "2026-03-01", "2026-03-01", kSummary, {}, options),
        std::runtime_error);
    EXPECT_EQ(test::read_file(out), "earlier");
    export_jobs_pdf(out, "2026-03-01", "2026-03-01", kSummary, {job(1, "A", "sent")}, options);
    EXPECT_EQ(test::read_file(out).substr(0, 5), "%PDF-");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace zovik
