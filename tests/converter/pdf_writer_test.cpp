// The page geometry and the header text of the image PDF.
#include "converter/pdf_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "converter_test_support.h"

namespace zovik {
namespace {

// Parentheses and backslashes are escaped because they delimit PDF strings, and characters above
// ASCII are written as octal codes. What the encoding lacks becomes one question mark per
// character, not per byte. The cut at 120 counts characters before escaping, so in the last row
// one é survives as four output characters.
TEST(PdfWriterTest, HeaderLiteralInWinAnsi) {
    const struct {
        std::string header;
        std::string literal;
    } cases[] = {
        {"Patient: DOE^JOHN | ID: 1", "Patient: DOE^JOHN | ID: 1"},
        {"a(b)c\\d", "a\\(b\\)c\\\\d"},
        {"Müller é", "M\\374ller \\351"},
        {"€ – ’", "\\200 \\226 \\222"},
        {"محمد", "????"},
        {"tab\there", "tab?here"},
        {"山田 😀", "?? ?"},
        {std::string(130, 'x'), std::string(120, 'x')},
        {std::string(119, 'x') + "ééé", std::string(119, 'x') + "\\351"},
    };
    for (const auto& c : cases) EXPECT_EQ(pdf_header_literal(c.header), c.literal) << c.header;
}

// The smaller of the two box ratios sets the scale, so the shape is kept and the image never
// leaves the 523.2756 x 757.8898 box. For 1000 x 4000 the height decides: the width becomes
// 189.47245, and half the remaining 333.80 added to the margin of 36 gives x = 202.90.
TEST(PdfWriterTest, ImageIsScaledToItsBoxAndCentred) {
    const struct {
        std::size_t w, h;
        ImagePlacement expected;
    } cases[] = {
        {100, 100, {36, 153.30710, 523.2756, 523.2756}},      // enlarged to the box width
        {2048, 2560, {36, 87.89765, 523.2756, 654.0945}},     // width-bound
        {1000, 4000, {202.901575, 36, 189.47245, 757.8898}},  // height-bound
        {1, 1, {36, 153.30710, 523.2756, 523.2756}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const ImagePlacement p = place_image(c.w, c.h);
        EXPECT_NEAR(p.x, c.expected.x, 1e-3);
        EXPECT_NEAR(p.y, c.expected.y, 1e-3);
        EXPECT_NEAR(p.width, c.expected.width, 1e-3);
        EXPECT_NEAR(p.height, c.expected.height, 1e-3);
    }
}

// A tab does not ask for the embedded font although Helvetica shows it as a question mark, whereas
// a replacement character does. One character outside the encoding is enough, as the single Arabic
// digit shows, but only within the part that is drawn.
TEST(PdfWriterTest, OnlyTextHelveticaCannotShowNeedsTheEmbeddedFont) {
    const struct {
        std::string header;
        bool embedded;
    } cases[] = {
        {"Patient: DOE^JOHN | ID: 1", false},
        {"Müller € – ’", false},
        {"tab\there", false},
        {"", false},
        {"محمد", true},
        {"Ab ٣", true},
        {"山田", true},
        {"Bad\xEF\xBF\xBD", true},
        // only the first 120 characters are drawn
        {std::string(120, 'x') + "محمد", false},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_embedded_font(c.header), c.embedded) << c.header;
}

class PdfHeaderTest : public ::testing::Test {
  protected:
    // Writes a small patterned page and has qpdf check its structure before returning the path, so
    // each test that uses it also covers the validity of the file. Passing another font list
    // replaces the default fonts for that page.
    std::filesystem::path write(
        const std::string& header,
        const std::vector<std::filesystem::path>& fonts = text::default_font_files()) {
        RgbImage image = RgbImage::allocate(8, 4);
        for (std::size_t i = 0; i < image.size_bytes(); ++i)
            image.pixels[i] = static_cast<std::uint8_t>(i * 7);
        // The counter gives each page its own name, so a test can write several without
        // overwriting an earlier one.
        const auto path = dir_ / ("page" + std::to_string(n_++) + ".pdf");
        _save_pdf(image, path, header, fonts);
        EXPECT_EQ(testing::qpdf_problems(path), "");
        return path;
    }
    // pdftotext marks right-to-left runs with embedding controls; they are not part of the text.
    static std::string text_of(const std::filesystem::path& pdf) {
        std::string t = testing::pdf_text(pdf);
        // Each mark is three bytes in UTF-8 and is erased whole. The search starts again from the
        // front after each removal and ends because the text gets shorter every time.
        for (const char* mark : {"\u202A", "\u202B", "\u202C"}) {
            for (auto pos = t.find(mark); pos != std::string::npos; pos = t.find(mark))
                t.erase(pos, std::string_view(mark).size());
        }
        return t;
    }
    // The initialiser runs for every test, since the framework builds a new fixture object each
    // time, so page numbers start again in a fresh directory.
    std::filesystem::path dir_ = testing::fresh_dir("pdf_header");
    int n_ = 0;
};

TEST_F(PdfHeaderTest, ArabicIsDrawnWithAnEmbeddedSubsetAndReadsBack) {
    const std::string name = "محمد^علاء عبد الله";
    const auto pdf = write("Patient: " + name + " | ID: ٣٤٥ | Modality: CT");
    const std::string fonts = testing::pdf_fonts(pdf);
    // A subset ("ABCDEF+" name) of the TrueType font, embedded, with a ToUnicode map.
    EXPECT_TRUE(std::regex_search(fonts, std::regex(R"([A-Z]{6}\+DejaVuSans +CID TrueType +)"
                                                    R"(Identity-H +yes +yes +yes)")))
        << fonts;
    // One unsupported character moves the whole header to the embedded font, the Latin labels
    // included, so Helvetica must not appear at all.
    EXPECT_EQ(fonts.find("Helvetica"), std::string::npos) << fonts;
    const std::string text = text_of(pdf);
    EXPECT_NE(text.find(name), std::string::npos) << text;  // lam-alef ligature included
    EXPECT_NE(text.find("ID: ٣٤٥"), std::string::npos) << text;
    EXPECT_NE(text.find("Patient:"), std::string::npos) << text;
    EXPECT_NE(text.find("Modality: CT"), std::string::npos) << text;
    // Shaped: lam and alef are one ligature glyph, mapped to both letters (in drawing order).
    std::ifstream in(pdf, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The map lists alef (0627) before lam (0644), the reverse of the typed order, because the
    // glyphs are drawn from left to right.
    EXPECT_NE(bytes.find("> <06270644>"), std::string::npos);
    // Only the glyphs drawn travel with the page, not the whole font.
    EXPECT_LT(std::filesystem::file_size(pdf), 40'000u);
}

TEST_F(PdfHeaderTest, LatinHeadersStayInHelveticaAndNoFontFallsBackToIt) {
    const auto latin = write("Patient: Müller^Jörg | ID: 7");
    EXPECT_NE(testing::pdf_fonts(latin).find("Helvetica"), std::string::npos);
    EXPECT_NE(text_of(latin).find("Patient: Müller^Jörg | ID: 7"), std::string::npos);

    // With no usable font the page is still written: Helvetica serves, and each of the four Arabic
    // letters becomes a question mark while the Latin text stays readable.
    const auto no_font = write("Patient: محمد | ID: 7", {"/nonexistent/font.ttf"});
    EXPECT_NE(testing::pdf_fonts(no_font).find("Helvetica"), std::string::npos);
    EXPECT_NE(text_of(no_font).find("Patient: ???? | ID: 7"), std::string::npos);

    // A file that is no font counts as missing.
    const auto not_a_font = dir_ / "not_a_font.ttf";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // font loader looks at it.
    std::ofstream(not_a_font) << "plain text";
    const auto bad = write("Patient: محمد", {not_a_font});
    EXPECT_NE(testing::pdf_fonts(bad).find("Helvetica"), std::string::npos);
}

}  // namespace
}  // namespace zovik
