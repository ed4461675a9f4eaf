/*
 * Turns typed phone numbers into "+digits" form, splits them back into country and national part,
 * and answers country lookups, all from one constant table. Input is first brought to a common
 * shape: digits of other scripts become ASCII, spaces and hyphens go, and a leading "00" becomes
 * "+". Two indexes, by ISO code and by calling code, are built from the table on first use and
 * only read afterwards. Results are returned as copies, so callers hold nothing that points into
 * the indexes.
 */
#include "records/phone.h"

#include <algorithm>
#include <map>
#include <vector>

#include "runtime/text.h"

namespace zovik {

// Row order decides which country a shared calling code belongs to: "1" gives US because it stands
// before CA. The iso2 values must be two capital letters, since flag_emoji subtracts 'A' from
// them. The array size must equal the number of rows: a spare slot would have an empty calling
// code, which split_e164 would match as a prefix of any number.
constexpr std::array<Country, 66> COUNTRIES = {{
    {"EG", "20", "Egypt", "مصر"},
    {"SA", "966", "Saudi Arabia", "السعودية"},
    {"AE", "971", "United Arab Emirates", "الإمارات"},
    {"KW", "965", "Kuwait", "الكويت"},
    {"QA", "974", "Qatar", "قطر"},
    {"BH", "973", "Bahrain", "البحرين"},
    {"OM", "968", "Oman", "عُمان"},
    {"JO", "962", "Jordan", "الأردن"},
    {"IQ", "964", "Iraq", "العراق"},
    {"LB", "961", "Lebanon", "لبنان"},
    {"SY", "963", "Syria", "سوريا"},
    {"PS", "970", "Palestine", "فلسطين"},
    {"YE", "967", "Yemen", "اليمن"},
    {"LY", "218", "Libya", "ليبيا"},
    {"TN", "216", "Tunisia", "تونس"},
    {"DZ", "213", "Algeria", "الجزائر"},
    {"MA", "212", "Morocco", "المغرب"},
    {"SD", "249", "Sudan", "السودان"},
    {"TR", "90", "Turkey", "تركيا"},
    {"IR", "98", "Iran", "إيران"},
    {"PK", "92", "Pakistan", "باكستان"},
    {"IN", "91", "India", "الهند"},
    {"BD", "880", "Bangladesh", "بنغلاديش"},
    {"ID", "62", "Indonesia", "إندونيسيا"},
    {"MY", "60", "Malaysia", "ماليزيا"},
    {"SG", "65", "Singapore", "سنغافورة"},
    {"PH", "63", "Philippines", "الفلبين"},
    {"CN", "86", "China", "الصين"},
    {"JP", "81", "Japan", "اليابان"},
    {"KR", "82", "South Korea", "كوريا الجنوبية"},
    {"US", "1", "United States", "الولايات المتحدة"},
    {"CA", "1", "Canada", "كندا"},
    {"GB", "44", "United Kingdom", "المملكة المتحدة"},
    {"IE", "353", "Ireland", "أيرلندا"},
    {"FR", "33", "France", "فرنسا"},
    {"DE", "49", "Germany", "ألمانيا"},
    {"IT", "39", "Italy", "إيطاليا"},
    {"ES", "34", "Spain", "إسبانيا"},
    {"PT", "351", "Portugal", "البرتغال"},
    {"NL", "31", "Netherlands", "هولندا"},
    {"BE", "32", "Belgium", "بلجيكا"},
    {"CH", "41", "Switzerland", "سويسرا"},
    {"AT", "43", "Austria", "النمسا"},
    {"SE", "46", "Sweden", "السويد"},
    {"NO", "47", "Norway", "النرويج"},
    {"DK", "45", "Denmark", "الدنمارك"},
    {"FI", "358", "Finland", "فنلندا"},
    {"PL", "48", "Poland", "بولندا"},
    {"CZ", "420", "Czechia", "التشيك"},
    {"GR", "30", "Greece", "اليونان"},
    {"RO", "40", "Romania", "رومانيا"},
    {"HU", "36", "Hungary", "المجر"},
    {"UA", "380", "Ukraine", "أوكرانيا"},
    {"RU", "7", "Russia", "روسيا"},
    {"BR", "55", "Brazil", "البرازيل"},
    {"MX", "52", "Mexico", "المكسيك"},
    {"AR", "54", "Argentina", "الأرجنتين"},
    {"CL", "56", "Chile", "تشيلي"},
    {"CO", "57", "Colombia", "كولومبيا"},
    {"ZA", "27", "South Africa", "جنوب أفريقيا"},
    {"NG", "234", "Nigeria", "نيجيريا"},
    {"KE", "254", "Kenya", "كينيا"},
    {"GH", "233", "Ghana", "غانا"},
    {"ET", "251", "Ethiopia", "إثيوبيا"},
    {"AU", "61", "Australia", "أستراليا"},
    {"NZ", "64", "New Zealand", "نيوزيلندا"},
}};

namespace {

// Changes a to z only, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// locale plays no part.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The values point into COUNTRIES, which lives as long as the program, so they never dangle.
// std::less<> lets a string_view or string be looked up without a conversion.
const std::map<std::string, const Country*, std::less<>>& iso_index() {
    static const auto index = [] {
        std::map<std::string, const Country*, std::less<>> m;
        for (const Country& c : COUNTRIES) m.emplace(std::string(c.iso2), &c);
        return m;
    }();
    return index;
}

// Distinct calling codes, longest first; equal lengths keep table order.
const std::vector<std::string_view>& codes_longest_first() {
    // The length order makes the prefix search in split_e164 try a longer code before a shorter
    // one it might begin with. A code shared by several countries, such as "1", is kept once.
    static const auto codes = [] {
        std::vector<std::string_view> v;
        for (const Country& c : COUNTRIES) {
            if (std::find(v.begin(), v.end(), c.dial) == v.end()) v.push_back(c.dial);
        }
        std::stable_sort(v.begin(), v.end(), [](std::string_view a, std::string_view b) {
            return a.size() > b.size();
        });
        return v;
    }();
    return codes;
}

// Every decimal digit of any script (Arabic-Indic, Persian, Devanagari, ...) as its ASCII digit;
// other characters unchanged. WhatsApp Web and E.164 know only ASCII digits.
std::string ascii_digits(std::string_view s) {
    std::u32string out;
    // Works on code points, not bytes, because a non-ASCII digit takes several bytes in UTF-8. For
    // example "٠١٢" becomes "012".
    for (char32_t c : text::decode(s)) {
        const int d = text::digit_value(c);
        out.push_back(d >= 0 ? static_cast<char32_t>(U'0' + d) : c);
    }
    return text::encode(out);
}

// The decimal digits of any script, in place, as ASCII digits.
std::string keep_digits(std::string_view s) {
    // Drops everything that is not a digit, the plus sign included: "+20 (10) 1" gives "20101". A
    // caller that needs to know about the plus must test for it first.
    std::string out;
    for (char32_t c : text::decode(s)) {
        const int d = text::digit_value(c);
        if (d >= 0) out.push_back(static_cast<char>('0' + d));
    }
    return out;
}

// "0010" gives "10"; a string of zeros alone, or an empty one, gives "".
std::string strip_leading_ascii_zeros(const std::string& digits) {
    const auto pos = digits.find_first_not_of('0');
    return pos == std::string::npos ? std::string() : digits.substr(pos);
}

// Trim, digits to ASCII, then drop every space and hyphen-minus.
std::string compact_number(std::string_view address) {
    std::string s = ascii_digits(text::trim(address));
    // Brackets, dots and other separators stay here; keep_digits removes them later.
    std::erase_if(s, [](char c) { return c == ' ' || c == '-'; });
    return s;
}

std::string international_prefix(std::string s) {
    // Expects compacted input: "00 20 10" must already be "002010" to become "+2010", since the
    // test looks at the first two characters.
    if (s.starts_with("00")) s.replace(0, 2, "+");
    return s;
}

}  // namespace

std::string Country::flag() const { return flag_emoji(iso2); }

std::string Country::label(std::string_view lang) const {
    // Lower-casing first makes "AR" and "ar-EG" both choose the Arabic name.
    const bool arabic = text::to_lower(lang).starts_with("ar");
    std::string out = flag();
    out += "  ";
    out += arabic ? name_ar : name_en;
    out += "  +";
    out += dial;
    return out;
}

std::optional<Country> country_by_iso(std::string_view code) {
    const auto& index = iso_index();
    // Case does not matter, so "eg" finds Egypt, but the code is not trimmed and " eg" finds
    // nothing. The returned copy still views the table's string literals, which stay valid.
    const auto it = index.find(ascii_upper(code));
    if (it == index.end()) return std::nullopt;
    return *it->second;
}

std::string flag_emoji(std::string_view code) {
    const auto country = country_by_iso(code);
    if (!country) return {};
    std::u32string cps;
    // Each letter becomes the regional indicator symbol at the same distance from A: in "EG", E is
    // 4 and G is 6 past A, giving U+1F1EA and U+1F1EC. The table's own capitals are used, so a
    // lower-case argument works too.
    for (char letter : country->iso2)
        cps.push_back(U'\U0001F1E6' + static_cast<char32_t>(letter - 'A'));
    return text::encode(cps);
}

// For example "20" and "010 1234" give "+20101234": the zero in front is a trunk prefix that has
// no place after the calling code. The dial code keeps its zeros.
std::string compose_e164(std::string_view dial_code, std::string_view national) {
    const std::string dial = keep_digits(dial_code);
    std::string number = keep_digits(national);
    if (number.starts_with('0')) number = strip_leading_ascii_zeros(number);
    // A part without digits, or a national number made of zeros alone, gives an empty result
    // rather than a bare calling code.
    if (dial.empty() || number.empty()) return {};
    return "+" + dial + number;
}

std::pair<std::string, std::string> split_e164(std::string_view address) {
    // "0020 10 123" passes through "002010123" and "+2010123" to "2010123", which splits into EG
    // and "10123". The plus is lost here, so numbers typed with and without it are matched alike.
    const std::string digits = keep_digits(international_prefix(compact_number(address)));
    if (digits.empty()) return {"US", ""};
    for (std::string_view code : codes_longest_first()) {
        // Strictly longer, so at least one national digit must remain: "20" alone is not split and
        // comes back as ("US", "20").
        if (digits.size() > code.size() && digits.starts_with(code)) {
            for (const Country& c : COUNTRIES) {
                if (c.dial == code) return {std::string(c.iso2), digits.substr(code.size())};
            }
        }
    }
    return {"US", digits};
}

std::string normalize_whatsapp_address(std::string_view address, std::string_view default_dial) {
    // Compaction runs before the prefix step so that a "00" typed with a space inside is still
    // recognised.
    const std::string cleaned = compact_number(address);
    if (cleaned.empty()) return {};
    const std::string s = international_prefix(cleaned);
    // A number in international form already has its calling code, so default_dial is ignored. A
    // plus with no digits after it is returned as it stands.
    if (s.starts_with('+')) {
        const std::string digits = keep_digits(s);
        return digits.empty() ? s : "+" + digits;
    }
    const std::string digits = keep_digits(s);
    // Text without any digit, such as a chat name, comes back with its spaces and hyphens removed.
    if (digits.empty()) return cleaned;
    const std::string dial = keep_digits(default_dial);
    if (!dial.empty()) {
        // With "20" as default, "01012345" loses its zero and becomes "+201012345". Digits that
        // already begin with the default code are taken to include it, so "201012345" gives the
        // same result and not a doubled code.
        const std::string number = strip_leading_ascii_zeros(digits);
        if (number.starts_with(dial)) return "+" + number;
        return "+" + dial + number;
    }
    // Without a default code nothing is stripped, so leading zeros stay: "0101" gives "+0101".
    return "+" + digits;
}

// Text without digits passes through as normalize_whatsapp_address returned it; a string of plus
// signs alone gives "".
std::string whatsapp_phone_digits(std::string_view address, std::string_view default_dial) {
    std::string s = normalize_whatsapp_address(address, default_dial);
    const auto pos = s.find_first_not_of('+');
    return pos == std::string::npos ? std::string() : s.substr(pos);
}

}  // namespace zovik
