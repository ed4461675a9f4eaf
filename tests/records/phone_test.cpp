/*
 * Checks the country table and the functions that take phone numbers apart, build them and bring
 * them to one form. Splitting turns a typed number into a country and a national part, composing
 * goes the other way, and normalizing produces the address used for WhatsApp, whose digits-only
 * form is tested last. Tables of cases cover trunk zeros, the "00" prefix, punctuation, digits of
 * other scripts and input without any digits.
 */
#include "records/phone.h"

#include <gtest/gtest.h>

#include <set>

namespace zovik {
namespace {

// The order is part of the contract, since the rows appear in the picker as listed; adding or
// moving a country means changing this string too.
TEST(CountriesTest, TableHasTheSixtySixRowsInPickerOrder) {
    const std::string expected =
        "EG SA AE KW QA BH OM JO IQ LB SY PS YE LY TN DZ MA SD TR IR PK IN BD ID MY SG PH CN JP KR "
        "US CA GB IE FR DE "
        "IT ES PT NL BE CH AT SE NO DK FI PL CZ GR RO HU UA RU BR MX AR CL CO ZA NG KE GH ET AU NZ";
    std::string order;
    std::set<std::string_view> dials, isos;
    int shared = 0;
    for (const Country& c : COUNTRIES) {
        if (!order.empty()) order += ' ';
        order += c.iso2;
        EXPECT_FALSE(c.name_en.empty());
        EXPECT_FALSE(c.name_ar.empty());
        EXPECT_FALSE(c.dial.empty());
        EXPECT_NE(c.dial.front(), '0');
        // insert reports false in its second member when the dial code is already in the set, so
        // the count grows once for each repeat.
        if (!dials.insert(c.dial).second) ++shared;
        isos.insert(c.iso2);
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(isos.size(), 66u);
    EXPECT_EQ(shared, 1);  // only "1" (US and CA)
    EXPECT_EQ(country_by_iso("CA")->dial, "1");
    EXPECT_EQ(country_by_iso("RU")->dial, "7");
    EXPECT_EQ(country_by_iso("KR")->name_ar, "كوريا الجنوبية");
    EXPECT_EQ(country_by_iso("OM")->name_ar, "عُمان");
}

// ISO codes are matched without regard to case, and an unknown or empty code gives an empty
// result.
TEST(CountriesTest, LookupFlagAndLabel) {
    ASSERT_TRUE(country_by_iso("eg"));
    EXPECT_EQ(country_by_iso("eg")->name_en, "Egypt");
    EXPECT_FALSE(country_by_iso(""));
    EXPECT_FALSE(country_by_iso("XX"));
    // A flag is two regional indicator symbols, one per letter, counted from U+1F1E6 for A: E is
    // four further on, U+1F1EA, and G is six, U+1F1EC.
    EXPECT_EQ(flag_emoji("EG"), "\U0001F1EA\U0001F1EC");
    EXPECT_EQ(flag_emoji("gb"), "\U0001F1EC\U0001F1E7");
    EXPECT_EQ(flag_emoji("XX"), "");
    EXPECT_EQ(flag_emoji(""), "");
    const Country eg = *country_by_iso("EG");
    EXPECT_EQ(eg.flag(), "\U0001F1EA\U0001F1EC");
    EXPECT_EQ(eg.label(), "\U0001F1EA\U0001F1EC  Egypt  +20");
    // Any case of "ar", with or without a region, selects the Arabic name; another language such
    // as "fr" falls back to English.
    EXPECT_EQ(eg.label("ar-EG"), "\U0001F1EA\U0001F1EC  مصر  +20");
    EXPECT_EQ(eg.label("AR"), "\U0001F1EA\U0001F1EC  مصر  +20");
    EXPECT_EQ(eg.label("fr"), "\U0001F1EA\U0001F1EC  Egypt  +20");
}

// The expected country and national part for one typed number.
struct SplitCase {
    const char* input;
    const char* iso;
    const char* national;
};

class SplitE164Test : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitE164Test, Splits) {
    const auto [iso, national] = split_e164(GetParam().input);
    EXPECT_EQ(iso, GetParam().iso);
    EXPECT_EQ(national, GetParam().national);
}

// "0096 6501234567" loses its spaces and the 00 prefix, then 966 matches SA and leaves 501234567.
// A shared code goes to the first row in the table, so +1 gives US, not CA. US is also the
// fallback when nothing matches: "01001234567" keeps all its digits, and "+20" has nothing after
// the code, so its digits become the national part.
INSTANTIATE_TEST_SUITE_P(Cases, SplitE164Test,
                         ::testing::Values(SplitCase{"+1 415 555 0100", "US", "4155550100"},
                                           SplitCase{"0096 6501234567", "SA", "501234567"},
                                           SplitCase{"+7 495 123 4567", "RU", "4951234567"},
                                           SplitCase{"+20", "US", "20"}, SplitCase{"", "US", ""},
                                           SplitCase{"abc", "US", ""},
                                           SplitCase{"966501234567", "SA", "501234567"},
                                           SplitCase{"01001234567", "US", "01001234567"},
                                           SplitCase{"+880-1712-345678", "BD", "1712345678"},
                                           SplitCase{"+44 20 7946 0958", "GB", "2079460958"},
                                           // digits of any script are read as ASCII digits
                                           SplitCase{"+٢٠١٠٠", "EG", "100"},
                                           SplitCase{"۰۰۹۶۶ ۵۰۱ ۲۳۴ ۵۶۷", "SA", "501234567"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The dial code may come with or without a plus; an empty expected value means no number can be
// built.
struct ComposeCase {
    const char* dial;
    const char* national;
    const char* expected;
};

class ComposeE164Test : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposeE164Test, Composes) {
    EXPECT_EQ(compose_e164(GetParam().dial, GetParam().national), GetParam().expected);
}

// Leading zeros of the national part are dropped before joining: 0100 123 4567 becomes 1001234567,
// then +201001234567. "000" leaves nothing, so the result is empty, as it is when either part is
// missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeE164Test,
    ::testing::Values(ComposeCase{"+20", "0100 123 4567", "+201001234567"},
                      ComposeCase{"20", "000", ""}, ComposeCase{"", "1001234567", ""},
                      ComposeCase{"966", "", ""},
                      ComposeCase{"+20", "(100) 123-4567", "+201001234567"},
                      // digits of any script become ASCII digits, their zeros included
                      ComposeCase{"20", "٠١٠٠", "+20100"}, ComposeCase{"٢٠", "0100", "+20100"},
                      ComposeCase{"+९१", "९८७६५ ४३२१०", "+919876543210"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The dial code is a default for numbers typed without a country; an empty one means that there is
// no default.
struct NormalizeCase {
    const char* input;
    const char* dial;
    const char* expected;
};

class NormalizeWhatsAppTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeWhatsAppTest, Normalizes) {
    EXPECT_EQ(normalize_whatsapp_address(GetParam().input, GetParam().dial), GetParam().expected);
}

// With dial 20, "01001234567" loses its zero and gains the code, while "201001234567" already
// starts with 20 and gets just the plus. Without a dial code the zero stays: "+01001234567". Text
// without digits is kept rather than rejected, less its spaces and hyphens, so "  a-b c  " gives
// "abc".
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeWhatsAppTest,
                         ::testing::Values(NormalizeCase{"0020 100-123-4567", "", "+201001234567"},
                                           NormalizeCase{"01001234567", "", "+01001234567"},
                                           NormalizeCase{"01001234567", "20", "+201001234567"},
                                           NormalizeCase{"201001234567", "20", "+201001234567"},
                                           NormalizeCase{"1001234567", "+20", "+201001234567"},
                                           NormalizeCase{"abc", "", "abc"},
                                           NormalizeCase{"+abc", "", "+abc"},
                                           NormalizeCase{"   ", "", ""},
                                           NormalizeCase{"+", "", "+"},
                                           NormalizeCase{"+20 (100) 123", "", "+20100123"},
                                           NormalizeCase{"  a-b c  ", "", "abc"},
                                           NormalizeCase{"+٢٠ ١٠٠ ١٢٣ ٤٥٦٧", "", "+201001234567"},
                                           NormalizeCase{"٠١٠٠١٢٣٤٥٦٧", "20", "+201001234567"},
                                           NormalizeCase{"٠٠٢٠ ١٠٠-١٢٣-٤٥٦٧", "", "+201001234567"},
                                           NormalizeCase{"٢٠١٠٠١٢٣٤٥٦٧", "٢٠", "+201001234567"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Gives the normalized address without its plus. A lone "+" therefore ends up empty, while text
// such as "abc" passes through, so a non-empty result is not proof of a phone number.
TEST(WhatsAppDigitsTest, DropsLeadingPlus) {
    EXPECT_EQ(whatsapp_phone_digits("+20 100 123 4567"), "201001234567");
    EXPECT_EQ(whatsapp_phone_digits("+"), "");
    EXPECT_EQ(whatsapp_phone_digits("01001234567", "20"), "201001234567");
    EXPECT_EQ(whatsapp_phone_digits("abc"), "abc");
    EXPECT_EQ(whatsapp_phone_digits("+٢٠ ١٠٠ ١٢٣ ٤٥٦٧"), "201001234567");
}

}  // namespace
}  // namespace zovik
