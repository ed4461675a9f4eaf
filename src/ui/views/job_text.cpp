#include "ui/views/job_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "runtime/clock.h"
#include "runtime/text.h"

namespace zovik::views {

std::string status_key(const std::string& status) {
    static const char* const known[] = {"pending", "converted",    "sent",
                                        "printed", "send_failed",  "print_failed",
                                        "error",   "interrupted", "skipped"};
    for (const char* k : known)
        if (status == k) return std::string("logs.status_") + k;
    return {};
}

std::string status_word(const std::string& status, const Translate& t) {
    const std::string key = status_key(status);
    if (key.empty() || !t) return status;
    const std::string word = t(key, {});
    return word == key ? status : word;
}

bool is_failed_status(const std::string& status) {
    const std::string s = text::to_lower(status);
    return s.find("fail") != std::string::npos || s == "error";
}

std::string local_time(const std::string& created_at) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    std::string plain = created_at.substr(0, 19);
    std::replace(plain.begin(), plain.end(), 'T', ' ');
    if (std::sscanf(created_at.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi,
                    &s) != 7 ||
        (sep != 'T' && sep != ' '))
        return plain;
    const std::chrono::year_month_day ymd{std::chrono::year{y},
                                          std::chrono::month{static_cast<unsigned>(mo)},
                                          std::chrono::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return plain;
    // The stored offset, when one follows the seconds ("+03:00"; the gateway writes "+00:00").
    int offset_min = 0;
    const auto zone = created_at.find_first_of("+-Z", 19);
    if (zone != std::string::npos && created_at[zone] != 'Z') {
        int oh = 0, om = 0;
        if (std::sscanf(created_at.c_str() + zone + 1, "%2d:%2d", &oh, &om) == 2)
            offset_min = (created_at[zone] == '-' ? -1 : 1) * (oh * 60 + om);
    }
    const auto t = std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                   std::chrono::seconds{s} - std::chrono::minutes{offset_min};
    return timefmt::local(std::chrono::time_point_cast<TimePoint::duration>(t),
                          "%Y-%m-%d %H:%M:%S");
}

bool starts_right_to_left(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0 && i + 3 < text.size()) {
            cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
                 (text[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            len = 2;
        }
        i += len;
        if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
            (cp >= 0xFE70 && cp <= 0xFEFF))
            return true;
        if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= 0xC0 && cp <= 0x24F) ||
            (cp >= 0x0370 && cp <= 0x058F))
            return false;
    }
    return false;
}

std::string isolate(const std::string& text) {
    const char* mark = starts_right_to_left(text) ? "\u200F" : "\u200E";
    return mark + text + mark;
}

std::string isolate_ltr(const std::string& text) { return "\u200E" + text + "\u200E"; }

std::string ltr_value_in(const std::string& pattern, const std::string& value) {
    return starts_right_to_left(pattern) ? isolate_ltr(value) : value;
}

}  // namespace zovik::views
