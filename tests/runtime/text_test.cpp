/*
 * Checks the text helpers that count, cut, repair and classify Unicode characters, then the
 * console fallback and the time formatting. Arabic letters and an emoji serve as samples because
 * their byte, code point and UTF-16 counts differ, so a helper that counted the wrong unit would
 * fail.
 */
#include "runtime/text.h"

#include "runtime/clock.h"
#include "runtime/console.h"

#include <gtest/gtest.h>

namespace zovik {
namespace {

const std::string ahmad = "\xd8\xa3\xd8\xad\xd9\x85\xd8\xaf";  // four Arabic letters, the first with hamza

TEST(Text, CountsAndCutsCodePoints) {
    EXPECT_EQ(text::length(ahmad), 4u);
    EXPECT_EQ(text::first(ahmad, 2), "\xd8\xa3\xd8\xad");
    EXPECT_EQ(text::last(ahmad, 1), "\xd8\xaf");
    // The emoji takes four bytes but counts as one character, so three characters here are six
    // bytes.
    EXPECT_EQ(text::first("ab\xf0\x9f\x98\x80" "c", 3), "ab\xf0\x9f\x98\x80");
    EXPECT_EQ(text::last("ab", 5), "ab");
    EXPECT_EQ(text::first("", 3), "");
}

TEST(Text, CutsInUtf16UnitsWithoutSplittingACharacter) {
    const std::string emoji = "\xf0\x9f\x98\x80";  // beyond U+FFFF: two units
    EXPECT_EQ(text::first_utf16_units(ahmad, 3), "\xd8\xa3\xd8\xad\xd9\x85");
    EXPECT_EQ(text::first_utf16_units("a" + emoji + "b", 3), "a" + emoji);
    // "a" uses one unit and the emoji needs two, which makes three against a limit of two, so the
    // cut falls before the emoji.
    EXPECT_EQ(text::first_utf16_units("a" + emoji + "b", 2), "a");  // never half of it
    EXPECT_EQ(text::first_utf16_units(emoji, 0), "");
}

TEST(Text, RepairsInvalidUtf8AtTheBoundary) {
    EXPECT_TRUE(text::is_valid_utf8(ahmad));
    EXPECT_FALSE(text::is_valid_utf8("\xd8"));
    EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
    // The stray byte and the unfinished sequence at the end each become one U+FFFD.
    EXPECT_EQ(text::repair_utf8("a\xff" "b\xd8"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    EXPECT_EQ(text::length("a\xff" "b"), 3u);
    EXPECT_EQ(text::encode(text::decode(ahmad)), ahmad);
}

TEST(Text, CharacterClassesOfAnyScript) {
    EXPECT_TRUE(text::is_letter_or_digit(U'\u0623'));
    EXPECT_TRUE(text::is_letter_or_digit(U'7'));
    EXPECT_FALSE(text::is_letter_or_digit(U'-'));
    EXPECT_EQ(text::digit_value(U'\u0667'), 7);  // Arabic-Indic seven
    EXPECT_EQ(text::digit_value(U'\u06F4'), 4);  // Extended Arabic-Indic four
    EXPECT_EQ(text::digit_value(U'x'), -1);
    EXPECT_TRUE(text::is_space(U'\u00A0'));
    EXPECT_TRUE(text::is_space(U'\u2003'));
    EXPECT_TRUE(text::is_space(U'\x1c'));
    EXPECT_FALSE(text::is_space(U'\u200B'));
    EXPECT_EQ(text::trim("\t\n\u3000 a b \r"), "a b");
    EXPECT_EQ(text::to_lower("D:\\DICOM\\\xc3\x89T\xc3\x89"), "d:\\dicom\\\xc3\xa9t\xc3\xa9");
}

TEST(Console, AsciiFallbackReplacesEachNonAsciiCharacter) {
    // One question mark stands for each letter, not each byte: the name's eight bytes give four
    // marks.
    EXPECT_EQ(ascii_fallback("Patient " + ahmad + " ok"), "Patient ???? ok");
    EXPECT_EQ(ascii_fallback("plain"), "plain");
}

TEST(TimeFormat, SubSecondDirectivesAndIsoUtc) {
    using namespace std::chrono;
    const TimePoint t = sys_days{year{2026} / December / 20} + 22h + 9min + 58s + 123456us;
    EXPECT_EQ(timefmt::utc_iso(t), "2026-12-20T22:09:58.123456+00:00");
    EXPECT_EQ(timefmt::utc(t, "%H%M%S_%3 %f %%f"), "220958_123 123456 %f");
    EXPECT_EQ(timefmt::utc_date(t), "2026-12-20");
    // This time is 0.75 s before the epoch. The seconds must round down, to -1 with 250 ms left
    // over; rounding towards zero would show the wrong second.
    const TimePoint before_epoch = sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 250ms;
    EXPECT_EQ(timefmt::utc(before_epoch, "%Y-%m-%d %H:%M:%S.%3"), "1969-12-31 23:59:59.250");
}

}  // namespace
}  // namespace zovik
