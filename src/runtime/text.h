#pragma once
// The one place that decodes, counts, cuts, trims and classifies UTF-8 text. Every length and
// position counts Unicode code points; UTF-8 is never cut inside a character. Character classes
// come from ICU, never from hand-written tables.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zovik::text {

bool is_valid_utf8(std::string_view s);
// Invalid byte sequences become U+FFFD; valid text is returned unchanged.
std::string repair_utf8(std::string_view s);

std::u32string decode(std::string_view utf8);  // repairs invalid input as repair_utf8 does
std::string encode(std::u32string_view cps);
std::string encode(char32_t cp);

std::size_t length(std::string_view utf8);                       // code points
std::string first(std::string_view utf8, std::size_t max_chars);  // the first max_chars characters
std::string last(std::string_view utf8, std::size_t max_chars);   // the last max_chars characters
// The longest start of the text that takes at most max_units UTF-16 code units (a character
// beyond U+FFFF takes two); never cuts inside a character. Some outside services (the Telegram
// Bot API) count lengths this way.
std::string first_utf16_units(std::string_view utf8, std::size_t max_units);

bool is_space(char32_t c);             // white space as a general-purpose strip() understands it
bool is_letter_or_digit(char32_t c);   // letter or digit of any script
bool is_decimal_digit(char32_t c);     // Unicode general category Nd, any script
int digit_value(char32_t c);           // 0..9 for a decimal digit of any script, else -1

std::string trim(std::string_view utf8);  // leading and trailing is_space characters removed
std::string to_lower(std::string_view utf8);

// UTF-8 text to a path and back, independent of the system's narrow code page.
std::filesystem::path to_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& p);

}  // namespace zovik::text
