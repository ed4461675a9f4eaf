/*
 * Draws the jobs report as an A4 landscape PDF: title, period, a line of counters, a bar chart of
 * jobs per day and a table that continues over as many pages as it needs. The export function
 * turns the jobs into rows of text, then passes a running y position from block to block, each
 * returning where the next may start. One painter wraps the cairo context, and both chart and
 * table measure and draw through it, so widths agree with what is drawn. Text is shaped when a
 * usable font file is found and otherwise falls back to Helvetica. The PDF is completed under a
 * temporary name and replaces the target only after cairo has reported no error.
 */
#include "records/report_pdf.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <ft2build.h>

#include "platform/replace_file.h"
#include "runtime/constants.h"
#include "runtime/shaping.h"
#include "runtime/text.h"
#include FT_FREETYPE_H
#include <unicode/ubidi.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace zovik {

namespace {

constexpr double kMm = 72.0 / 25.4;
constexpr double kPageWidth = 297 * kMm;  // A4 landscape
constexpr double kPageHeight = 210 * kMm;
constexpr double kMargin = 12 * kMm;
constexpr double kTitleSize = 18;
constexpr double kTitleLeading = 22;
constexpr double kTitleSpaceAfter = 6;
constexpr double kNormalSize = 10;
constexpr double kNormalLeading = 12;
constexpr double kCellSize = 8;
constexpr double kCellPadX = 6;
constexpr double kCellPadY = 3;
// 8 x 1.2 + 2 x 3 = 15.6 points. Row drawing, page breaks and grid lines all step by this value,
// so they stay aligned.
constexpr double kRowHeight = kCellSize * 1.2 + 2 * kCellPadY;
constexpr double kGridWidth = 0.3;

// Components run from 0 to 1, as cairo expects, hence the divisions by 255 below.
struct Rgb {
    double r, g, b;
};
constexpr Rgb kHeaderFill{0x0F / 255.0, 0x76 / 255.0, 0x6E / 255.0};
constexpr Rgb kAltRowFill{0xF1 / 255.0, 0xF5 / 255.0, 0xF9 / 255.0};
constexpr Rgb kWhite{1, 1, 1};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kGrid{0.5, 0.5, 0.5};
constexpr Rgb kDeliveredFill = kHeaderFill;
constexpr Rgb kFailedFill{0xEF / 255.0, 0x53 / 255.0, 0x50 / 255.0};
constexpr Rgb kOtherFill{0xB0 / 255.0, 0xBE / 255.0, 0xC5 / 255.0};
constexpr Rgb kAxisInk{0.35, 0.35, 0.35};
constexpr double kChartHeight = 52 * kMm;  // the whole block: legend, bars and date labels
constexpr double kChartLabelSize = 7;

// Each key must be present in the summary, or the export throws. The order is shared with kLabels
// in export_jobs_pdf, which pairs label and key by index, so change both together.
constexpr std::array<const char*, 9> kSummaryKeys = {
    "jobs",           "printed", "jpg_saves",      "pdf_saves",          "whatsapp_sends",
    "telegram_sends", "failed",  "office_printed", "office_print_failed"};
// "Paper" is the office print's outcome; a film that merely reached the gateway claims none.
constexpr std::array<const char*, 9> kHeaders = {"#",  "When", "Patient", "Status", "Paper",
                                                 "WA", "TG",   "JPG",     "PDF"};
// Row takes its size from the headers. A new column also needs its value in job_row, at the same
// position.
constexpr std::size_t kColumns = kHeaders.size();
using Row = std::array<std::string, kColumns>;

struct CairoDeleter {
    void operator()(cairo_t* p) const { cairo_destroy(p); }
    void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
    void operator()(cairo_font_face_t* p) const { cairo_font_face_destroy(p); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using FontFacePtr = std::unique_ptr<cairo_font_face_t, CairoDeleter>;

// The FreeType library and face behind a cairo font face, released with its last reference
// (cairo may keep the face cached after the report is done).
struct FreeTypeFont {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};
// cairo identifies user data by the address of its key; the content is not used.
const cairo_user_data_key_t kFreeTypeKey{};

// Called by cairo when the font face goes away. The face is released before its library, because
// closing the library also destroys the faces still open in it.
void release_freetype(void* data) {
    auto* font = static_cast<FreeTypeFont*>(data);
    FT_Done_Face(font->face);
    FT_Done_FreeType(font->library);
    delete font;
}

// Opens the first face in the file and ties its FreeType objects to the cairo face. Returns null
// on failure with everything opened so far released, which lets report_font move on to the next
// file.
FontFacePtr load_font_file(const std::filesystem::path& file) {
    auto font = std::make_unique<FreeTypeFont>();
    if (FT_Init_FreeType(&font->library) != 0) return nullptr;
    if (FT_New_Face(font->library, file.string().c_str(), 0, &font->face) != 0) {
        FT_Done_FreeType(font->library);
        return nullptr;
    }
    FontFacePtr face(cairo_ft_font_face_create_for_ft_face(font->face, 0));
    if (cairo_font_face_status(face.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(face.get(), &kFreeTypeKey, font.get(), release_freetype) !=
            CAIRO_STATUS_SUCCESS) {
        // The release callback was not attached, so the FreeType objects are freed by hand, after
        // dropping this reference to the cairo face that uses them.
        face.reset();
        FT_Done_Face(font->face);
        FT_Done_FreeType(font->library);
        return nullptr;
    }
    font.release();  // owned by the cairo font face now
    return face;
}

// "ReportSans": the first font file that opens, drawn shaped; else Helvetica.
struct ReportFont {
    // With a font file, both members come from that same file: the glyph numbers found by shaping
    // are drawn with this face and would be wrong for another.
    FontFacePtr face;
    std::shared_ptr<const text::ShapingFont> shaping;  // null with Helvetica
};

// Tries the files in order and skips one that is missing or that either the shaper or FreeType
// cannot open. An empty list leads straight to Helvetica.
ReportFont report_font(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        auto shaping = text::ShapingFont::open(file);
        if (!shaping) continue;
        if (auto face = load_font_file(file)) return {std::move(face), std::move(shaping)};
    }
    return {FontFacePtr(cairo_toy_font_face_create("Helvetica", CAIRO_FONT_SLANT_NORMAL,
                                                   CAIRO_FONT_WEIGHT_NORMAL)),
            nullptr};
}

// Helvetica has no Arabic letters to shape: right-to-left runs are at least put in display
// order, brackets mirrored, so they read in the right direction.
std::string display_order(const std::string& utf8) {
    // Plain ASCII has no right-to-left letters, so the ICU work is skipped.
    const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return utf8;
    const icu::UnicodeString logical = icu::UnicodeString::fromUTF8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    // ICU keeps a pointer to the text instead of copying it, so `logical` must outlive `bidi`; the
    // order of declaration ensures that.
    std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), &ubidi_close);
    // The first strongly directional character decides the paragraph's direction, with
    // left-to-right when there is none.
    ubidi_setPara(bidi.get(), logical.getBuffer(), logical.length(), UBIDI_DEFAULT_LTR, nullptr,
                  &status);
    if (U_FAILURE(status) || ubidi_getDirection(bidi.get()) == UBIDI_LTR) return utf8;
    icu::UnicodeString visual;
    // Mirroring swaps characters one for one and dropping control characters only shortens the
    // text, so the original length plus a terminator is enough.
    const int32_t capacity = logical.length() + 1;
    const int32_t written =
        ubidi_writeReordered(bidi.get(), visual.getBuffer(capacity), capacity,
                             UBIDI_REMOVE_BIDI_CONTROLS | UBIDI_DO_MIRRORING, &status);
    // The string cannot be used between getBuffer and this call, which sets its final length, so
    // it is made on failure too.
    visual.releaseBuffer(U_SUCCESS(status) ? written : 0);
    if (U_FAILURE(status)) return utf8;
    std::string out;
    visual.toUTF8String(out);
    return out;
}

std::string yes_no(bool v) { return v ? "yes" : "no"; }

// Words for the Paper column. An empty value, as in older rows, and an unknown one both show "-",
// which keeps "not asked" apart from "off".
std::string paper(const std::string& office_print) {
    if (office_print == "printed") return "yes";
    if (office_print == "failed") return "failed";
    if (office_print == "off") return "off";
    if (office_print == "pending") return "waiting";
    return "-";
}

// Builds the cells in the order of kHeaders. A time shaped YYYY-MM-DDTHH:MM:SS fills the 19 places
// kept and is shown with a space for the T. The JPG and PDF cells say whether a path is recorded;
// the files themselves are not looked for.
Row job_row(const JobRecord& job) {
    std::string when = text::first(job.created_at, 19);
    std::replace(when.begin(), when.end(), 'T', ' ');
    return {std::to_string(job.id),
            text::repair_utf8(when),
            text::repair_utf8(text::first(job.display_patient(), 28)),
            text::repair_utf8(text::first(job.status, 16)),
            paper(job.office_print),
            yes_no(job.whatsapp_sent != 0),
            yes_no(job.telegram_sent != 0),
            yes_no(!job.jpg_path.empty()),
            yes_no(!job.pdf_path.empty())};
}

// Positions are in points with y growing downwards, and text is placed by its baseline. The
// painter owns neither the context nor the shaping font, so both must outlive it.
class ReportPainter {
  public:
    ReportPainter(cairo_t* cr, const ReportFont& font) : cr_(cr), shaping_(font.shaping.get()) {
        cairo_set_font_face(cr_, font.face.get());
    }

    // Width of `s` in points. With a shaped font the advances are summed in font units: 1200 units
    // at size 8 with 1000 units per em give 9.6. The Helvetica branch sets the context's font size
    // as a side effect.
    double advance(const std::string& s, double size) {
        if (shaping_) {
            double units = 0;
            for (const auto& g : shaping_->shape_line(s)) units += g.advance;
            return units * size / shaping_->units_per_em();
        }
        cairo_set_font_size(cr_, size);
        cairo_text_extents_t ext;
        cairo_text_extents(cr_, s.c_str(), &ext);
        return ext.x_advance;
    }

    // Without a shaping font, cairo picks the glyphs itself and the text is first put into display
    // order. Otherwise the pen moves by each glyph's advance, while the offsets shift only that
    // glyph.
    void text(const std::string& s, double x, double baseline, double size, Rgb color) {
        cairo_set_font_size(cr_, size);
        set_color(color);
        if (!shaping_) {
            cairo_move_to(cr_, x, baseline);
            cairo_show_text(cr_, display_order(s).c_str());
            return;
        }
        // Shaped glyphs, each at its own position, with the characters each stands for (a glyph
        // without characters of its own joins the cluster before it).
        const double scale = size / shaping_->units_per_em();
        std::vector<cairo_glyph_t> glyphs;
        std::vector<cairo_text_cluster_t> clusters;
        std::string chars;
        double pen = x;
        for (const auto& g : shaping_->shape_line(s)) {
            // The y offset is subtracted because fonts measure upwards and the page downwards.
            glyphs.push_back({g.id, pen + g.x_offset * scale, baseline - g.y_offset * scale});
            pen += g.advance * scale;
            const std::string own = text::drawing_order_text(g);
            // cairo requires the clusters' byte counts to add up to `chars` and their glyph counts
            // to `glyphs`; a mismatch puts the context in an error state. A leading glyph without
            // characters has no cluster to join, so it opens one of zero bytes.
            if (own.empty() && !clusters.empty()) {
                ++clusters.back().num_glyphs;
            } else {
                clusters.push_back({static_cast<int>(own.size()), 1});
                chars += own;
            }
        }
        if (glyphs.empty()) return;
        // Passing the characters along with the glyphs lets a PDF reader search and copy the text.
        cairo_show_text_glyphs(cr_, chars.data(), static_cast<int>(chars.size()), glyphs.data(),
                               static_cast<int>(glyphs.size()), clusters.data(),
                               static_cast<int>(clusters.size()), cairo_text_cluster_flags_t{});
    }

    // A one-line paragraph in a line box of `leading` starting at y; returns the box's bottom.
    double paragraph(const std::string& s, double y, double size, double leading, bool centred) {
        const double width = advance(s, size);
        const double x = centred ? kMargin + (kPageWidth - 2 * kMargin - width) / 2 : kMargin;
        text(s, x, y + (leading - size) / 2 + size * 0.8, size, kBlack);
        return y + leading;
    }

    // cairo_fill paints and then clears the whole current path, so lines added with line() must be
    // stroked before the next fill.
    void fill(double x, double y, double w, double h, Rgb color) {
        set_color(color);
        cairo_rectangle(cr_, x, y, w, h);
        cairo_fill(cr_);
    }

    // Only adds to the current path; nothing shows until stroke_grid draws all the collected lines
    // in one go.
    void line(double x0, double y0, double x1, double y1) {
        cairo_move_to(cr_, x0, y0);
        cairo_line_to(cr_, x1, y1);
    }

    void stroke_grid() {
        set_color(kGrid);
        cairo_set_line_width(cr_, kGridWidth);
        cairo_stroke(cr_);
    }

    cairo_t* cr() const { return cr_; }

  private:
    void set_color(Rgb c) { cairo_set_source_rgb(cr_, c.r, c.g, c.b); }
    cairo_t* cr_;
    const text::ShapingFont* shaping_;
};

class JobsTable {
  public:
    // Column widths are settled here, before drawing, from the header and all rows, so they are
    // the same on each page. The painter must already have set the font face, since the extents
    // read here depend on it.
    JobsTable(ReportPainter& painter, std::vector<Row> rows)
        : painter_(painter), rows_(std::move(rows)) {
        cairo_set_font_size(painter_.cr(), kCellSize);
        cairo_font_extents(painter_.cr(), &font_);
        Row header;
        std::copy(kHeaders.begin(), kHeaders.end(), header.begin());
        measure(header);
        for (const Row& row : rows_) measure(row);
        double total = 0;
        for (double w : widths_) total += w;
        const double available = kPageWidth - 2 * kMargin;
        if (total > available) {
            // Columns that are too wide together shrink by one common factor. About 774 points are
            // available, so a wanted total of 1000 turns a column of 100 into about 77; draw_row
            // then clips what no longer fits.
            for (double& w : widths_) w *= available / total;
            total = available;
        }
        width_ = total;
        left_ = kMargin + (available - total) / 2;
    }

    // Draws the table from y on, starting a new page (with the header row again) whenever the
    // next row does not fit.
    void draw(double y) {
        Row header;
        std::copy(kHeaders.begin(), kHeaders.end(), header.begin());
        // Top of the part of the table on the current page, so that each page gets a grid of its
        // own height.
        double block_top = y;
        draw_row(header, y, kHeaderFill, kWhite);
        y += kRowHeight;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            // Checked before a row is drawn, so no row crosses the bottom margin. A continuation
            // page has room for 33 rows of 15.6 points: the repeated header and 32 jobs.
            if (y + kRowHeight > kPageHeight - kMargin) {
                // The grid must be drawn before cairo_show_page, which finishes this page and
                // starts an empty one.
                draw_grid(block_top, y);
                cairo_show_page(painter_.cr());
                y = kMargin;
                block_top = y;
                draw_row(header, y, kHeaderFill, kWhite);
                y += kRowHeight;
            }
            // Shading follows the job's index and not its place on the page, so the alternation
            // carries on across page breaks.
            draw_row(rows_[i], y, i % 2 == 0 ? kWhite : kAltRowFill, kBlack);
            y += kRowHeight;
        }
        // Closes the last page's part; with no jobs it frames the header alone.
        draw_grid(block_top, y);
    }

  private:
    // Widens each column to its longest text plus padding on both sides; widths never shrink here.
    void measure(const Row& row) {
        for (std::size_t c = 0; c < kColumns; ++c) {
            widths_[c] = std::max(widths_[c], painter_.advance(row[c], kCellSize) + 2 * kCellPadX);
        }
    }

    void draw_row(const Row& row, double y, Rgb fill, Rgb ink) {
        painter_.fill(left_, y, width_, kRowHeight, fill);
        // Centres the font's ascent and descent within the row.
        const double baseline =
            y + (kRowHeight - (font_.ascent + font_.descent)) / 2 + font_.ascent;
        double x = left_;
        for (std::size_t c = 0; c < kColumns; ++c) {
            const bool overflows = painter_.advance(row[c], kCellSize) > widths_[c] - 2 * kCellPadX;
            if (overflows) {
                // A clip can only be narrowed, so the state is saved first and restored after the
                // text; otherwise the following cells would be cut off too.
                cairo_save(painter_.cr());
                cairo_rectangle(painter_.cr(), x, y, widths_[c], kRowHeight);
                cairo_clip(painter_.cr());
            }
            painter_.text(row[c], x + kCellPadX, baseline, kCellSize, ink);
            if (overflows) cairo_restore(painter_.cr());
            x += widths_[c];
        }
    }

    void draw_grid(double top, double bottom) {
        // The added 0.01 absorbs rounding from repeated additions, which could otherwise lose the
        // bottom line.
        for (double y = top; y <= bottom + 0.01; y += kRowHeight)
            painter_.line(left_, y, left_ + width_, y);
        double x = left_;
        painter_.line(x, top, x, bottom);
        for (double w : widths_) {
            x += w;
            painter_.line(x, top, x, bottom);
        }
        painter_.stroke_grid();
    }

    ReportPainter& painter_;
    std::vector<Row> rows_;
    std::array<double, kColumns> widths_{};
    cairo_font_extents_t font_{};
    double width_ = 0;
    double left_ = 0;
};

// The jobs-per-day bar chart: one stacked bar per day (delivered at the bottom, then failed, then
// the rest), the largest day's count on the axis and a legend above.
class DayChart {
  public:
    // `days` is held by reference and must outlive the chart.
    DayChart(ReportPainter& painter, const std::vector<DayCount>& days)
        : painter_(painter), days_(days) {}

    // Draws the chart with its top at y; returns the y below it.
    double draw(double y) {
        // Leaves 24 points beside the axis for the count labels.
        const double left = kMargin + 24;
        const double right = kPageWidth - kMargin;
        const double legend_base = y + kChartLabelSize;
        draw_legend(left, legend_base);
        const double top = legend_base + 6;
        // Keeps room for the date labels inside the fixed block. Of its 147.4 points, 13 go to the
        // legend and its gap and 13 to the labels, leaving about 121 for the bars.
        const double bottom = y + kChartHeight - kChartLabelSize - 6;
        int peak = 0;
        for (const DayCount& d : days_) peak = std::max(peak, d.total());
        // The busiest day fills the full height: with a peak of 10, one job is about 12.1 points
        // high. When no day has jobs the scale is 0, which avoids dividing by zero.
        const double scale = peak > 0 ? (bottom - top) / peak : 0;

        painter_.text(fmt::format("{}", peak), kMargin, top + kChartLabelSize * 0.8,
                      kChartLabelSize, kAxisInk);
        painter_.text("0", kMargin, bottom, kChartLabelSize, kAxisInk);
        // The width is shared equally among the days, and an empty list counts as one to keep the
        // divisor above zero. Thirty days give slots of about 25 points with bars of 17.5.
        const double slot =
            (right - left) / static_cast<double>(std::max<std::size_t>(days_.size(), 1));
        // The lower limit keeps bars visible over very long periods.
        const double bar = std::max(slot * 0.7, 0.2);
        const double label_width = painter_.advance("00-00", kChartLabelSize) + 4;
        // Labels are thinned out so that neighbours do not overlap. If a label needs 22 points and
        // 90 days give slots of 8.3, the ratio 2.64 rounds up and each third day is labelled.
        const std::size_t label_every =
            std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(label_width / slot)));
        for (std::size_t i = 0; i < days_.size(); ++i) {
            const DayCount& d = days_[i];
            const double x = left + slot * static_cast<double>(i) + (slot - bar) / 2;
            // Foot of the next segment; it moves up by each height drawn, so the parts stack
            // without gaps.
            double base = bottom;
            for (const auto& [count, fill] :
                 {std::pair{d.delivered, kDeliveredFill}, std::pair{d.failed, kFailedFill},
                  std::pair{d.other, kOtherFill}}) {
                if (count <= 0) continue;
                const double h = count * scale;
                painter_.fill(x, base - h, bar, h, fill);
                base -= h;
            }
            if (i % label_every == 0 && d.date.size() == 10) {
                // Leaves the MM-DD part of a YYYY-MM-DD date, the shape "00-00" stood for when the
                // label width was measured. Dates of another length get no label.
                const std::string label = d.date.substr(5);
                const double w = painter_.advance(label, kChartLabelSize);
                painter_.text(label, x + bar / 2 - w / 2, bottom + 4 + kChartLabelSize,
                              kChartLabelSize, kAxisInk);
            }
        }
        // The axes come after the bars: drawn earlier, their path would be used up by the bars'
        // fills, and the bars would cover them.
        painter_.line(left, top, left, bottom);
        painter_.line(left, bottom, right, bottom);
        painter_.stroke_grid();
        // The block's height is fixed, whatever the number of days.
        return y + kChartHeight;
    }

  private:
    void draw_legend(double x, double baseline) {
        for (const auto& [label, fill] :
             {std::pair{"Delivered", kDeliveredFill}, std::pair{"Failed", kFailedFill},
              std::pair{"Other", kOtherFill}}) {
            // The colour box stands on the text's baseline, 7 points wide and 5.6 high.
            painter_.fill(x, baseline - kChartLabelSize * 0.8, kChartLabelSize,
                          kChartLabelSize * 0.8, fill);
            x += kChartLabelSize + 3;
            painter_.text(label, x, baseline, kChartLabelSize, kBlack);
            x += painter_.advance(label, kChartLabelSize) + 12;
        }
    }

    ReportPainter& painter_;
    const std::vector<DayCount>& days_;
};

// cairo does not throw but keeps the first error in the object's status, so checking at a few
// points covers all the drawing calls before them. `path` serves only for the message.
void check(cairo_status_t status, const std::filesystem::path& path) {
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(fmt::format("Could not write the report {}: {}",
                                             text::path_text(path),
                                             cairo_status_to_string(status)));
    }
}

const SystemClock kSystemClock;

}  // namespace

const std::vector<std::filesystem::path>& default_report_fonts() {
    return text::default_font_files();
}

std::filesystem::path export_jobs_pdf(const std::filesystem::path& output_path,
                                      const std::string& start_date, const std::string& end_date,
                                      const JobCounters& summary,
                                      const std::vector<JobRecord>& jobs,
                                      const ReportPdfOptions& options) {
    std::string summary_line;
    // All counters are checked before any folder or file is created, so an incomplete summary
    // leaves nothing on disk.
    for (const char* key : kSummaryKeys) {
        const auto it = summary.find(key);
        if (it == summary.end())
            throw std::runtime_error(fmt::format("Report summary lacks the counter '{}'", key));
    }
    static constexpr std::array<const char*, 9> kLabels = {
        "Jobs",   "Received",      "JPG",
        "PDF",    "WhatsApp",      "Telegram",
        "Failed", "Office prints", "Office prints failed"};
    for (std::size_t i = 0; i < kSummaryKeys.size(); ++i) {
        if (i > 0) summary_line += " \u00A0 ";
        summary_line += fmt::format("{}: {}", kLabels[i], summary.at(kSummaryKeys[i]));
    }
    const Clock& clock = options.clock ? *options.clock : kSystemClock;
    const std::string title = fmt::format("{} v{} \u2014 Operations report", APP_NAME, APP_VERSION);
    const std::string period =
        text::repair_utf8(fmt::format("Period: {} \u2192 {} \u00A0\u00A0 Generated: {}", start_date,
                                      end_date, timefmt::local(clock.now(), "%Y-%m-%d %H:%M")));
    std::vector<Row> rows;
    rows.reserve(jobs.size());
    for (const JobRecord& job : jobs) rows.push_back(job_row(job));

    std::vector<DayCount> days = options.days;
    // The caller's day counts come first, then counts over the report's period, then counts from
    // the jobs alone. If all are empty, the chart is left out.
    if (days.empty()) days = jobs_per_day(jobs, start_date, end_date);
    if (days.empty()) days = jobs_per_day(jobs);

    if (output_path.has_parent_path())
        std::filesystem::create_directories(output_path.parent_path());
    // Drawn into a hidden file beside the target, renamed over it once complete.
    const std::filesystem::path part_path =
        output_path.parent_path() / (u8"." + output_path.filename().u8string() + u8".part");
    // Declared outside the try block so that it outlives the painter, which keeps a plain pointer
    // to its shaping font.
    const ReportFont font = report_font(options.font_files);
    try {
        // cairo takes the file name as UTF-8 on every system
        const std::u8string file_name = part_path.u8string();
        SurfacePtr surface(cairo_pdf_surface_create(
            reinterpret_cast<const char*>(file_name.c_str()), kPageWidth, kPageHeight));
        check(cairo_surface_status(surface.get()), output_path);
        const std::string doc_title = fmt::format("{} report", APP_NAME);
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, doc_title.c_str());
        // Declared after the surface, so the context is destroyed first.
        CairoPtr cr(cairo_create(surface.get()));
        ReportPainter painter(cr.get(), font);

        double y = kMargin;
        y = painter.paragraph(title, y, kTitleSize, kTitleLeading, true) + kTitleSpaceAfter;
        y = painter.paragraph(period, y, kNormalSize, kNormalLeading, false);
        y += 8;
        y = painter.paragraph(summary_line, y, kNormalSize, kNormalLeading, false);
        y += 10;
        // The table starts 8 points below the chart, or directly at the current y when there is
        // none.
        if (!days.empty()) y = DayChart(painter, days).draw(y) + 8;
        JobsTable(painter, std::move(rows)).draw(y);

        // The context's status covers the drawing. Finishing the surface then writes out the rest
        // of the file, so a full disk may show up only in the second check; the target is replaced
        // after both.
        check(cairo_status(cr.get()), output_path);
        cairo_surface_finish(surface.get());
        check(cairo_surface_status(surface.get()), output_path);
        std::string error;
        if (!platform::replace_file(part_path, output_path, &error)) {
            throw std::runtime_error(fmt::format("Could not write the report {}: {}",
                                                 text::path_text(output_path), error));
        }
    } catch (...) {
        // Surface and context are already destroyed when this handler runs, so cairo has let go of
        // the partial file. A failed removal is ignored to let the original error reach the
        // caller.
        std::error_code ignored;
        std::filesystem::remove(part_path, ignored);
        throw;
    }
    return output_path;
}

}  // namespace zovik
