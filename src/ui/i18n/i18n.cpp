#include "ui/i18n/i18n.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

namespace zovik::ui {
namespace {

using Index = std::unordered_map<std::string_view, std::string_view>;

// The index holds views, not copies, so the text behind the rows must live as long as the index.
// For a duplicate key, emplace keeps the first row.
Index index_of(const std::vector<StringRow>& rows) {
    Index index;
    for (const auto& row : rows) index.emplace(row.key, row.text);
    return index;
}

const Index& table(const std::string& code) {
    static const Index en = index_of(english_strings());
    static const Index ar = index_of(arabic_strings());
    return code == "ar" ? ar : en;
}

// A missing key and an empty translation both give an empty view, so t() falls back in either
// case.
std::string_view find(const Index& index, std::string_view key) {
    auto it = index.find(key);
    return it == index.end() ? std::string_view{} : it->second;
}

// "patient_id" passes; "", "0" and "a b" do not.
bool is_name(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// One pass over the text: literal pieces and {name} fields, with "{{" and "}}" standing for
// single braces. Empty when a field is positional or malformed or a brace stands alone.
struct Piece {
    std::string text;
    bool field = false;
};

std::optional<std::vector<Piece>> parse(std::string_view text) {
    // The list starts with a literal piece and gets a new one after each field, so back() always
    // takes literal text. "Hi {name}!" gives "Hi ", the field name, and "!".
    std::vector<Piece> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '}') {
            if (i + 1 < text.size() && text[i + 1] == c) {
                // A doubled brace adds one and skips its twin: "{{x}}" ends up as the literal
                // "{x}".
                pieces.back().text += c;
                ++i;
                continue;
            }
            if (c == '}') return std::nullopt;
            const auto end = text.find('}', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            const auto name = text.substr(i + 1, end - i - 1);
            if (!is_name(name)) return std::nullopt;
            pieces.push_back({std::string(name), true});
            pieces.emplace_back();
            // Moves to the closing brace; the loop's ++i then steps past it.
            i = end;
            continue;
        }
        pieces.back().text += c;
    }
    return pieces;
}

}  // namespace

// Only the first two letters count, in either case: "AR-eg" gives "ar", while "a", "" and "fr"
// give "en".
std::string language_code(std::string_view lang) {
    if (lang.size() >= 2 && std::tolower(static_cast<unsigned char>(lang[0])) == 'a' &&
        std::tolower(static_cast<unsigned char>(lang[1])) == 'r') {
        return "ar";
    }
    return "en";
}

bool is_rtl(std::string_view lang) { return language_code(lang) == "ar"; }

std::string t(std::string_view lang, std::string_view key) {
    std::string_view text = find(table(language_code(lang)), key);
    if (text.empty()) text = find(table("en"), key);
    if (text.empty()) text = key;
    return std::string(text);
}

std::string t(std::string_view lang, std::string_view key, const TextArgs& args) {
    std::string text = t(lang, key);
    // Without arguments the text is not parsed at all, so doubled braces stay doubled.
    return args.empty() ? text : format_named(text, args);
}

std::string whatsapp_state_text(std::string_view lang, std::string_view state) {
    static constexpr std::string_view known[] = {"not_started", "starting",   "waiting_for_qr",
                                                 "linked",      "logged_out", "other_window",
                                                 "crashed"};
    for (std::string_view k : known)
        if (k == state) return t(lang, "dash.wa_" + std::string(state));
    return t(lang, "dash.wa_not_started");
}

std::string format_named(std::string_view text, const TextArgs& args) {
    const auto pieces = parse(text);
    if (!pieces) return std::string(text);
    std::string out;
    for (const auto& piece : *pieces) {
        if (!piece.field) {
            out += piece.text;
            continue;
        }
        auto it = args.find(piece.text);
        // All or nothing: "{a} of {b}" with only a given returns the whole text as it was, not
        // half filled.
        if (it == args.end()) return std::string(text);
        out += it->second;
    }
    return out;
}

std::vector<TextPiece> format_pieces(std::string_view text, const TextArgs& args) {
    const auto pieces = parse(text);
    std::vector<TextPiece> out;
    if (!pieces) return {{std::string(text), false}};
    for (const auto& piece : *pieces) {
        if (!piece.field) {
            if (!piece.text.empty()) out.push_back({piece.text, false});
            continue;
        }
        auto it = args.find(piece.text);
        if (it == args.end()) return {{std::string(text), false}};
        out.push_back({it->second, true});
    }
    return out;
}

std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> names;
    const auto pieces = parse(text);
    if (!pieces) return names;
    for (const auto& piece : *pieces) {
        // Names are listed once, in order of first use: "{b} {a} {b}" gives b, a.
        if (piece.field && std::find(names.begin(), names.end(), piece.text) == names.end()) {
            names.push_back(piece.text);
        }
    }
    return names;
}

}  // namespace zovik::ui
