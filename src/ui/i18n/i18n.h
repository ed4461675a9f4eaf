#pragma once
// The control panel's bilingual string table and its lookup. Every text the panel shows comes
// from here, apart from data and a few fixed words (the program name, the brand, the version).
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zovik::ui {

// Named placeholder values: t("en", "dash.scp_on", {{"port", "5104"}}).
using TextArgs = std::map<std::string, std::string, std::less<>>;

struct StringRow {
    std::string_view key;
    std::string_view text;
};

// The table of one language, in the table's order; one compiled-in data file per language.
const std::vector<StringRow>& english_strings();
const std::vector<StringRow>& arabic_strings();

// "ar" when `lang`, lower-cased, starts with "ar"; "en" otherwise (an empty text included).
std::string language_code(std::string_view lang);
// True for the right-to-left languages of the table (Arabic).
bool is_rtl(std::string_view lang);

// The text of `key` in the language of `lang`, falling back to English and then to the key
// itself. Without arguments the text comes back as written. With arguments every {name} is
// replaced; when the text names a placeholder that has no argument, holds a positional one or a
// stray brace, it comes back unformatted (never half replaced).
std::string t(std::string_view lang, std::string_view key);
std::string t(std::string_view lang, std::string_view key, const TextArgs& args);

// The words of a WhatsApp session state ("not_started", "starting", "waiting_for_qr", "linked",
// "logged_out", "other_window", "crashed") as Home and the tray show them ("WhatsApp: linked");
// a state the table does not know reads as not started.
std::string whatsapp_state_text(std::string_view lang, std::string_view state);

// Replaces every {name} of `text` by its argument ("{{" and "}}" are single braces); the text
// unchanged when a placeholder has no argument, is positional or a brace stands alone.
std::string format_named(std::string_view text, const TextArgs& args);

// One piece of a formatted text: a run of the text's own words, or the value of one argument.
struct TextPiece {
    std::string text;
    bool value = false;
    bool operator==(const TextPiece&) const = default;
};
// format_named cut where the arguments go: the pieces, joined, are format_named's text. A text
// format_named leaves unformatted is one piece of the text's own.
std::vector<TextPiece> format_pieces(std::string_view text, const TextArgs& args);

// The {name} placeholders of a text, in order of appearance (duplicates kept once).
std::vector<std::string> placeholders(std::string_view text);

}  // namespace zovik::ui
