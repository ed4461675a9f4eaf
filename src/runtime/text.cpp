/*
 * Turns UTF-8 bytes into code points, works on those and writes UTF-8 again. Reading goes through
 * ICU's U8_NEXT, which steps over an ill-formed sequence as one unit, so length, first and decode
 * count it as one character and agree with each other. Writing code points goes through
 * append_utf8, so text that passed decode and encode is valid whatever came in.
 */
#include "runtime/text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zovik::text {
namespace {

// Decodes the next code point at `i`; an ill-formed sequence yields U+FFFD and skips its
// maximal subpart, as ICU defines it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // `i` must be below s.size(), because U8_NEXT reads the lead byte without a check. It moves on
    // by at least one byte, which is what ends the loops that call this.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    auto pos = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, pos, n, c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, and U8_APPEND_UNSAFE would write
    // ill-formed bytes for them without a check.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = U'\uFFFD';
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(cp));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t pos = 0;
    while (pos < n) {
        UChar32 c = 0;
        U8_NEXT(p, pos, n, c);
        if (c < 0) return false;
    }
    return true;
}

// The result can be longer than the input: a stray byte 0xFF becomes the three bytes EF BF BD.
std::string repair_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    return encode(decode(s));
}

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out.push_back(next_code_point(utf8, i));
    return out;
}

std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

std::string encode(char32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

std::size_t length(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count) next_code_point(utf8, i);
    return count;
}

std::string first(std::string_view utf8, std::size_t max_chars) {
    std::size_t i = 0;
    // For "héllo" and 2 the scan stops at byte 3, after the two-byte é, so the cut falls on a
    // character boundary.
    for (std::size_t count = 0; i < utf8.size() && count < max_chars; ++count) next_code_point(utf8, i);
    return repair_utf8(utf8.substr(0, i));
}

std::string first_utf16_units(std::string_view utf8, std::size_t max_units) {
    const std::u32string cps = decode(utf8);
    std::size_t units = 0;
    std::size_t kept = 0;
    for (; kept < cps.size(); ++kept) {
        const std::size_t width = cps[kept] > 0xFFFF ? 2 : 1;
        // Stops at the first character that does not fit, even if a later one would: "a😀b" with a
        // limit of 2 gives "a", since 1 + 2 exceeds 2.
        if (units + width > max_units) break;
        units += width;
    }
    return encode(std::u32string_view(cps).substr(0, kept));
}

std::string last(std::string_view utf8, std::size_t max_chars) {
    const std::u32string cps = decode(utf8);
    if (cps.size() <= max_chars) return encode(cps);
    return encode(std::u32string_view(cps).substr(cps.size() - max_chars));
}

bool is_space(char32_t c) {
    // The definition of str.strip(): bidirectional class WS, B or S, or category Zs.
    const auto cp = static_cast<UChar32>(c);
    // Both properties are needed: tab and line feed are control characters, found by direction
    // only, and the no-break space is found by category only.
    const auto dir = u_charDirection(cp);
    return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR ||
           u_charType(cp) == U_SPACE_SEPARATOR;
}

bool is_letter_or_digit(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Arabic-Indic three (U+0663) gives 3; superscript two (U+00B2) is not in category Nd and gives
// -1.
int digit_value(char32_t c) {
    if (!is_decimal_digit(c)) return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

std::string trim(std::string_view utf8) {
    const std::u32string cps = decode(utf8);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_space(cps[begin])) ++begin;
    while (end > begin && is_space(cps[end - 1])) --end;
    return encode(std::u32string_view(cps).substr(begin, end - begin));
}

std::string to_lower(std::string_view utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::filesystem::path to_path(std::string_view utf8) {
    const std::string valid = repair_utf8(utf8);
    return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
}

std::string path_text(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace zovik::text
