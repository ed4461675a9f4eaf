// Line shaping: bidirectional runs in display order, joined Arabic forms, ligature texts.
#include "runtime/shaping.h"

#include <gtest/gtest.h>

#include <set>

namespace zovik::text {
namespace {

std::shared_ptr<const ShapingFont> font() {
    auto f = ShapingFont::first_of(default_font_files());
    if (!f) ADD_FAILURE() << "none of the default font files opens";
    return f;
}

std::string texts(const std::vector<ShapedGlyph>& glyphs) {
    std::string out;
    for (const auto& g : glyphs) out += g.text + "|";
    return out;
}

TEST(ShapingTest, ArabicLettersTakeTheirJoinedFormsAndRunRightToLeft) {
    const auto f = font();
    ASSERT_TRUE(f);
    const auto alone = f->shape_line("ب");
    const auto pair = f->shape_line("بب");
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(pair.size(), 2u);
    // Display order: the final form (second letter) is drawn first, at the left.
    const std::set<std::uint32_t> forms{alone[0].id, pair[0].id, pair[1].id};
    EXPECT_EQ(forms.size(), 3u) << "isolated, initial and final forms differ";
    EXPECT_TRUE(pair[0].rtl && pair[1].rtl);
    EXPECT_EQ(texts(pair), "ب|ب|");

    // Lam and alef join into one glyph that stands for both letters.
    const auto lam_alef = f->shape_line("لا");
    ASSERT_EQ(lam_alef.size(), 1u);
    EXPECT_EQ(lam_alef[0].text, "لا");
}

TEST(ShapingTest, MixedLinesKeepTheirRunsInDisplayOrder) {
    const auto f = font();
    ASSERT_TRUE(f);
    // Left-to-right paragraph: "ID " first, then the Arabic run reversed; a number after Arabic
    // letters belongs to their run (bidi rule W2), so it comes before them.
    EXPECT_EQ(texts(f->shape_line("ID عمر 7")), "I|D| |7| |ر|م|ع|");
    // A right-to-left paragraph starts with its last run at the left. Its brackets are mirrored:
    // the screen shows "(2)" as in Latin text, drawn from the characters ")", "2", "(".
    const auto rtl = f->shape_line("محمد (2)");
    EXPECT_EQ(texts(rtl), ")|2|(| |د|م|ح|م|");
    const auto latin = f->shape_line("(2)");
    ASSERT_EQ(latin.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rtl[i].id, latin[i].id) << i;
    double width = 0;
    for (const auto& g : f->shape_line("Ab")) width += g.advance;
    EXPECT_GT(width, 0);
    EXPECT_TRUE(f->shape_line("").empty());
}

TEST(ShapingTest, MissingAndBrokenFontFilesOpenNothing) {
    EXPECT_FALSE(ShapingFont::open("/nonexistent/font.ttf"));
    EXPECT_FALSE(ShapingFont::first_of({"/nonexistent/a.ttf", "/nonexistent/b.ttf"}));
    EXPECT_FALSE(ShapingFont::open("/etc/hostname"));
}

}  // namespace
}  // namespace zovik::text
