/*
 * Checks the rules that turn untrusted JSON settings into usable text, ports, JPEG quality and
 * dates. The text rules share one parameterised test: each row names a rule, an input and the
 * exact text expected. Ports, quality and dates have loops of their own because they return
 * numbers or optional values. Inputs are JSON values, not strings, since null, booleans and
 * numbers have rules of their own.
 */
#include "runtime/sanitize.h"

#include <gtest/gtest.h>

#include <functional>

namespace zovik {
namespace {

using J = nlohmann::ordered_json;

// One row of the text table. The rule takes the JSON value itself, so a row can pass null, a
// boolean or a number as well as text.
struct TextCase {
    // Becomes the last part of the GoogleTest test name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    std::function<std::string(const J&)> rule;
    J input;
    std::string expected;
};

// Empty on purpose: it only ties the parameter type to TEST_P.
class TextRules : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextRules, GiveExpectedText) {
    const TextCase& c = GetParam();
    EXPECT_EQ(c.rule(c.input), c.expected) << "input " << c.input.dump();
}

// These wrappers give the rules one common signature. A default argument is not part of a
// function's type, so the length limit has to be left out or fixed inside a lambda.
const auto text200 = [](const J& v) { return sanitize_text(v); };
const auto text5 = [](const J& v) { return sanitize_text(v, 5); };
// A limit of 0 is raised to 1, so "abc" gives "a" and not an empty text.
const auto text0 = [](const J& v) { return sanitize_text(v, 0); };
const auto name = [](const J& v) { return sanitize_contact_name(v); };
const auto caption = [](const J& v) { return sanitize_caption(v); };
const auto chat = [](const J& v) { return sanitize_telegram_chat(v); };
const auto token = [](const J& v) { return sanitize_telegram_token(v); };
const auto ae = [](const J& v) { return sanitize_ae_title(v); };
const auto folder = [](const J& v) { return sanitize_folder(v); };
const auto printer = [](const J& v) { return sanitize_printer(v); };

// 85 letters of two bytes each, 170 bytes in all and five letters over the contact name limit. The
// expected result is the first 160 bytes, which is 80 letters; a limit counted in bytes would
// leave only 40.
const std::string arabic80 = [] {
    std::string s;
    for (int i = 0; i < 85; ++i) s += "\xd8\xa3";  // U+0623, alef with hamza above: two bytes
    return s;
}();

// Several rows fix the order of steps. The AE title "ABCDEFGHIJKLMNO!PQRS" is cut to 16 characters
// first and then loses the "!", leaving 15; removing first would have let the P in. A NUL inside a
// token is dropped before the search, so the digits around it join up. Thirteen digits before the
// colon are too many, so the match starts at the second one. A tab survives in plain text but not
// in a printer name. The minus sign of a chat id does not count as a digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextRules,
    ::testing::Values(
        // Its text: null, false, 0 and "" are empty; true reads as True; numbers as written.
        TextCase{"null", text200, nullptr, ""}, TextCase{"false", text200, false, ""},
        TextCase{"zero", text200, 0, ""}, TextCase{"zero_float", text200, 0.0, ""},
        TextCase{"true", text200, true, "True"}, TextCase{"number", text200, 42, "42"},
        TextCase{"float", text200, 5104.0, "5104.0"},
        TextCase{"controls", text200, std::string("a\x01" "b\nc\r\x1f" "d\te", 10), "abcd\te"},
        TextCase{"nul", text200, std::string("a\0b", 3), "ab"},
        TextCase{"trim_unicode_space", text200, "\xe2\x80\x83 x y\xc2\xa0 ", "x y"},
        TextCase{"cut_counts_characters", text5, "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7\xd9\x8b",
                 "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"},
        TextCase{"cut_after_trim", text5, "   abcdefg", "abcde"},
        TextCase{"max_len_at_least_one", text0, "abc", "a"},
        TextCase{"invalid_utf8_repaired", text200, "a\xff" "b", "a\xef\xbf\xbd" "b"},
        TextCase{"contact_name_80_letters", name, arabic80, arabic80.substr(0, 160)},
        TextCase{"caption_one_line", caption, "Patient\n{patient_name}\r\n", "Patient{patient_name}"},
        // Telegram chat: an @username of 5 to 32 word characters or a numeric id of 5 to 20 digits.
        TextCase{"chat_username", chat, " @site_bot1 ", "@site_bot1"},
        TextCase{"chat_username_short", chat, "@abcd", ""},
        TextCase{"chat_username_long", chat, "@" + std::string(33, 'a'), ""},
        TextCase{"chat_numeric", chat, -1001234567890LL, "-1001234567890"},
        TextCase{"chat_numeric_short", chat, "1234", ""},
        TextCase{"chat_plus", chat, "+12345", ""},
        TextCase{"chat_name", chat, "John Smith", ""},
        // Telegram token: the first digits:secret shape found in the text.
        TextCase{"token_plain", token, "123456789:AAbbCCddEEffGGhhIIjj_-kk", "123456789:AAbbCCddEEffGGhhIIjj_-kk"},
        TextCase{"token_embedded", token, "bot 123456:abcdefghijklmnopqrstuvwxyz!rest",
                 "123456:abcdefghijklmnopqrstuvwxyz"},
        TextCase{"token_thirteen_digits", token, "1234567890123:abcdefghijklmnopqrstuvwxyz",
                 "234567890123:abcdefghijklmnopqrstuvwxyz"},
        TextCase{"token_secret_short", token, "123456:abcdefghijklmnopqrs", ""},
        TextCase{"token_nul_inside", token, std::string("1234") + '\0' + "56:abcdefghijklmnopqrstuvwxyz",
                 "123456:abcdefghijklmnopqrstuvwxyz"},
        TextCase{"token_none", token, nullptr, ""},
        // AE title: cut to 16, then the allowed characters only, then trimmed.
        TextCase{"ae_removed_chars", ae, "  my scp!!  ", "my scp"}, TextCase{"ae_only_removed", ae, "!!!", "ZOVIK_SCP"},
        TextCase{"ae_cut_before_removal", ae, "ABCDEFGHIJKLMNO!PQRS", "ABCDEFGHIJKLMNO"},
        TextCase{"ae_case_kept", ae, "Scp.Main-1_x", "Scp.Main-1_x"},
        TextCase{"ae_arabic_removed", ae, "\xd8\xa3" "CT", "CT"}, TextCase{"ae_empty", ae, "", "ZOVIK_SCP"},
        // Folders: a ".." component empties the value; separators stay as written.
        TextCase{"folder_plain", folder, "D:\\Dicom\\image\\", "D:\\Dicom\\image\\"},
        TextCase{"folder_dotdot_slash", folder, "/srv/../etc", ""},
        TextCase{"folder_dotdot_backslash", folder, "C:\\out\\..\\x", ""},
        TextCase{"folder_dotdot_end", folder, "/srv/out/..", ""},
        TextCase{"folder_dots_in_name", folder, "/srv/..hidden/a..b/...", "/srv/..hidden/a..b/..."},
        // Printer names stay as the system lists them (a shared printer's server, any script);
        // only control characters and surrounding white space go.
        TextCase{"printer_shared", printer, "\\\\SERVER\\HP LaserJet (2nd)", "\\\\SERVER\\HP LaserJet (2nd)"},
        TextCase{"printer_allowed", printer, " Canon #3, A&B/C_d-e.f ", "Canon #3, A&B/C_d-e.f"},
        TextCase{"printer_arabic", printer, "\xd8\xb7\xd8\xa7\xd8\xa8\xd8\xb9\xd8\xa9 \xd8\xa7\xd9\x84\xd8\xa3\xd8\xb4\xd8\xb9\xd8\xa9",
                 "\xd8\xb7\xd8\xa7\xd8\xa8\xd8\xb9\xd8\xa9 \xd8\xa7\xd9\x84\xd8\xa3\xd8\xb4\xd8\xb9\xd8\xa9"},
        TextCase{"printer_control_removed", printer, "Brother\t\x01\n*:?", "Brother*:?"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PortCase {
    J input;
    // What the rule returns for unusable input. With nullopt here, the caller gets nullopt back.
    std::optional<int> fallback;
    std::optional<int> expected;
};

TEST(SanitizePort, ReadsBase10IntegersInRange) {
    // Valid ports run from 1 to 65535, so 0 and 65536 both give the fallback. The type matters as
    // well as the value: 5104.0 is refused though it is whole, and so is true. Text may have
    // spaces around it and a plus sign, and a number too long for an integer gives the fallback
    // instead of overflowing.
    const PortCase cases[] = {
        {5104, std::nullopt, 5104},     {"  6000 ", std::nullopt, 6000}, {"+104", std::nullopt, 104},
        {"-1", 5104, 5104},             {0, 5104, 5104},                 {65535, std::nullopt, 65535},
        {65536, 5104, 5104},            {5104.0, 7, 7},                  {"5104.0", 7, 7},
        {"abc", std::nullopt, std::nullopt}, {true, 9, 9},              {"99999999999999999999999", 1, 1},
        {"\xd9\xa5\xd9\xa1\xd9\xa0\xd9\xa4", std::nullopt, 5104},  // Arabic-Indic digits
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_port(c.input, c.fallback), c.expected) << c.input.dump();
}

TEST(SanitizeJpgQuality, DefaultsOnNonIntegersAndClamps) {
    // The number 0 counts as not set and gives the default 95, while the text "0" is read as a
    // number and raised to 1. Integers too large for any integer type are still clamped by their
    // sign, to 100 or 1, and do not fall back to the default. A fraction such as 80.5 is not
    // rounded.
    const std::pair<J, int> cases[] = {{0, 95},    {"0", 1},   {250, 100}, {"-5", 1}, {"80", 80},
                                       {80.5, 95}, {"x", 95},  {nullptr, 95}, {1, 1}, {100, 100},
                                       {"99999999999999999999", 100}, {"-99999999999999999999", 1}};
    for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_jpg_quality(input), expected) << input.dump();
    // The second argument replaces the default of 95 for input that is not an integer.
    EXPECT_EQ(sanitize_jpg_quality("x", 70), 70);
}

TEST(ParseIsoDate, AcceptsRealDatesOfTheExactShape) {
    using namespace std::chrono;
    EXPECT_EQ(parse_iso_date("2024-02-29"), year{2024} / February / 29);
    // Only the leading date is read; the time after it is ignored.
    EXPECT_EQ(parse_iso_date("2024-02-29T10:00"), year{2024} / February / 29);
    EXPECT_EQ(parse_iso_date(" 2025-12-31 "), year{2025} / December / 31);
    // These fail for different reasons: 2026 is not a leap year, "2024-2-9" lacks the leading
    // zeros, month 13 and year 0 are out of range, and the number 20240229 has no dashes when read
    // as text.
    for (const J& bad : {J("2026-02-29"), J("2024-2-9"), J("2024-13-01"), J("0000-01-01"), J("2024/02/29"),
                         J("24-02-29"), J(""), J(nullptr), J(20240229)}) {
        EXPECT_FALSE(parse_iso_date(bad).has_value()) << bad.dump();
    }
}

}  // namespace
}  // namespace zovik
