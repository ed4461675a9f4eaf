#include "runtime/sanitize.h"

#include "runtime/config.h"
#include "runtime/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <regex>

namespace zovik {
namespace {

bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Keeps only the characters that are ASCII letters or digits or appear in `extra`.
std::string keep_only(const std::string& s, std::u32string_view extra) {
    std::u32string out;
    for (char32_t c : text::decode(s)) {
        if (is_ascii_alnum(c) || extra.find(c) != std::u32string_view::npos) out.push_back(c);
    }
    return text::encode(out);
}

// A base-10 integer with an optional sign (decimal digits of any script), surrounding white
// space allowed. Absent when the text is not one; an integer beyond 64 bits saturates, so it
// still counts as out of range or clamps.
std::optional<long long> parse_int(const std::string& raw) {
    const std::u32string cps = text::decode(text::trim(raw));
    std::size_t i = 0;
    bool negative = false;
    if (i < cps.size() && (cps[i] == U'+' || cps[i] == U'-')) negative = cps[i++] == U'-';
    // Empty text and a lone sign are not numbers.
    if (i == cps.size()) return std::nullopt;
    constexpr long long max = std::numeric_limits<long long>::max();
    long long value = 0;
    for (; i < cps.size(); ++i) {
        const int d = text::digit_value(cps[i]);
        if (d < 0) return std::nullopt;
        // The test is made before multiplying, so value * 10 + d cannot overflow. Once value is
        // max it stays there for further digits, and negating max is still in range.
        value = value > (max - d) / 10 ? max : value * 10 + d;
    }
    return negative ? -value : value;
}

}  // namespace

std::string value_text(const nlohmann::ordered_json& value) {
    if (!truthy(value)) return {};
    if (value.is_string()) return text::repair_utf8(value.get_ref<const std::string&>());
    if (value.is_boolean()) return "True";
    // Numbers, arrays and objects become compact JSON, with invalid UTF-8 replaced rather than
    // raising an exception. A 104.0 stays "104.0", which parse_int refuses at the point.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string sanitize_text(const nlohmann::ordered_json& value, std::size_t max_len) {
    std::u32string kept;
    for (char32_t c : text::decode(value_text(value))) {
        if (c == U'\0') continue;
        // Tab is the one control character below 0x20 that stays; line breaks are removed without
        // a space in their place, so "a\nb" becomes "ab".
        if (c >= 0x01 && c <= 0x1F && c != U'\t') continue;
        kept.push_back(c);
    }
    // Trimming comes before the cut, so leading blanks do not use up the limit. A max_len of 0
    // counts as 1.
    return text::first(text::trim(text::encode(kept)), std::max<std::size_t>(1, max_len));
}

std::string sanitize_contact_name(const nlohmann::ordered_json& value) { return sanitize_text(value, 80); }

std::string sanitize_caption(const nlohmann::ordered_json& value) { return sanitize_text(value, 1024); }

std::string sanitize_telegram_chat(const nlohmann::ordered_json& value) {
    static const std::regex shape(R"(@[A-Za-z0-9_]{5,32}|-?[0-9]{5,20})");
    // The cut at 40 lies above the longest accepted form, 33 characters, so an overlong name still
    // fails the match instead of being shortened into another valid one.
    std::string s = sanitize_text(value, 40);
    return std::regex_match(s, shape) ? s : std::string();
}

std::string sanitize_telegram_token(const nlohmann::ordered_json& value) {
    static const std::regex shape(R"([0-9]{6,12}:[A-Za-z0-9_-]{20,})");
    std::string s = value_text(value);
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    s = text::trim(s);
    std::smatch m;
    // A search, not a full match: the first token is picked out of surrounding text, such as a
    // whole pasted message. That is why the value is not cut to a length beforehand.
    return std::regex_search(s, m, shape) ? m.str(0) : std::string();
}

std::string sanitize_ae_title(const nlohmann::ordered_json& value, const std::string& fallback) {
    // The cut to 16 comes before the filter, so dropped characters are not made up for by later
    // ones. The second trim removes blanks the filter exposes: "é SCP" becomes " SCP", then "SCP".
    std::string s = text::trim(keep_only(sanitize_text(value, 16), U"._- "));
    return s.empty() ? fallback : s;
}

std::optional<int> sanitize_port(const nlohmann::ordered_json& value, std::optional<int> fallback) {
    const auto n = parse_int(value_text(value));
    // Out-of-range ports are not clamped: 0 and 70000 both give the fallback.
    if (!n || *n < 1 || *n > 65535) return fallback;
    return static_cast<int>(*n);
}

int sanitize_jpg_quality(const nlohmann::ordered_json& value, int fallback) {
    const auto n = parse_int(value_text(value));
    if (!n) return fallback;
    // A number out of range moves to the nearest bound, 250 to 100 and -5 to 1. A JSON 0 has empty
    // text and so takes the fallback above.
    return static_cast<int>(std::clamp<long long>(*n, 1, 100));
}

std::string sanitize_folder(const nlohmann::ordered_json& value) {
    std::string s = sanitize_text(value, 500);
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t end = s.find_first_of("/\\", start);
        const std::size_t stop = end == std::string::npos ? s.size() : end;
        // Only a whole component equal to ".." empties the result: "a/../b" is refused, "a..b/c"
        // is kept. Both slash kinds separate components on every system.
        if (s.compare(start, stop - start, "..") == 0 && stop - start == 2) return {};
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return s;
}

std::string sanitize_printer(const nlohmann::ordered_json& value) {
    // The name as the system lists it: a shared printer is "\\SERVER\Name", and names are in
    // any script. It reaches the system only as one argument or one wide string, never through a
    // shell, so only control characters and surrounding white space go.
    std::string s = sanitize_text(value, 256);
    s.erase(std::remove(s.begin(), s.end(), '\t'), s.end());
    return text::trim(s);
}

std::optional<std::chrono::year_month_day> parse_iso_date(const nlohmann::ordered_json& value) {
    static const std::regex shape(R"(([0-9]{4})-([0-9]{2})-([0-9]{2}))");
    // Only the first 10 characters count, so "2024-03-05T10:00" is read as 2024-03-05.
    const std::string s = sanitize_text(value, 10);
    std::smatch m;
    if (!std::regex_match(s, m, shape)) return std::nullopt;
    const int y = std::stoi(m.str(1));
    const unsigned mo = static_cast<unsigned>(std::stoi(m.str(2)));
    const unsigned d = static_cast<unsigned>(std::stoi(m.str(3)));
    const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{mo}, std::chrono::day{d}};
    // ok() refuses days the month lacks, such as 2023-02-29, but accepts year 0, hence the
    // separate test.
    if (y < 1 || !date.ok()) return std::nullopt;
    return date;
}

}  // namespace zovik
