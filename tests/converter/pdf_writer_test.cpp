// The page geometry and the header text of the image PDF.
#include "converter/pdf_writer.h"

#include <gtest/gtest.h>

namespace zovik {
namespace {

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

}  // namespace
}  // namespace zovik
