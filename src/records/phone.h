#pragma once
// Countries, calling codes, flags and the rules that turn a typed phone number into E.164.
// Pure functions over one fixed table; bad input yields an empty or unchanged string, never an
// error. Digits of any script are read as, and stored as, ASCII digits.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zovik {

struct Country {
    std::string_view iso2;  // "EG"
    std::string_view dial;  // "20", no plus sign
    std::string_view name_en;
    std::string_view name_ar;

    std::string flag() const;
    // The picker text: flag, two spaces, name (Arabic when lang begins with "ar"), two spaces,
    // "+dial".
    std::string label(std::string_view lang = "en") const;
};

// The 66 countries in picker order; the order also breaks ties between shared calling codes.
// Constant-initialised, so it is usable from any static initialiser.
extern const std::array<Country, 66> COUNTRIES;

std::optional<Country> country_by_iso(std::string_view code);
std::string flag_emoji(std::string_view code);

// "+" dial digits national digits (leading zeros of the national part dropped), or "".
std::string compose_e164(std::string_view dial_code, std::string_view national);
// (iso2, national digits); ("US", digits) when no calling code matches.
std::pair<std::string, std::string> split_e164(std::string_view address);

std::string normalize_whatsapp_address(std::string_view address,
                                       std::string_view default_dial = "");
// The normalized address without leading plus signs: how WhatsApp Web addresses a chat.
std::string whatsapp_phone_digits(std::string_view address, std::string_view default_dial = "");

}  // namespace zovik
