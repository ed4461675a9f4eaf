#include "ui/views/line_parts.h"

#include "ui/i18n/i18n.h"

namespace zovik::views {
namespace {

// Characters that read as part of the number they are written against.
constexpr const char* kNumberSigns = "#+";

int leading_spaces(const std::string& s) {
    const auto at = s.find_first_not_of(' ');
    return static_cast<int>(at == std::string::npos ? s.size() : at);
}

int trailing_spaces(const std::string& s) {
    const auto at = s.find_last_not_of(' ');
    return static_cast<int>(at == std::string::npos ? s.size() : s.size() - at - 1);
}

}  // namespace

LineParts line_parts(const std::string& pattern, const TextArgs& args) {
    const auto pieces = ui::format_pieces(pattern, ui::TextArgs(args.begin(), args.end()));
    LineParts out;
    int gap = 0;
    std::string sign;  // a number sign waiting for the value it was written against
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const ui::TextPiece& piece = pieces[i];
        if (piece.value) {
            if (!sign.empty() || !piece.text.empty()) {
                out.push_back({sign + piece.text, true, gap});
                gap = 0;
            }
            sign.clear();
            continue;
        }
        std::string words = piece.text;
        gap += leading_spaces(words);
        words.erase(0, static_cast<std::size_t>(leading_spaces(words)));
        int after = trailing_spaces(words);
        words.erase(words.size() - static_cast<std::size_t>(after));
        const bool before_value = after == 0 && i + 1 < pieces.size() && pieces[i + 1].value;
        if (before_value) {
            const auto last = words.find_last_not_of(kNumberSigns);
            const std::size_t cut = last == std::string::npos ? 0 : last + 1;
            sign = words.substr(cut);
            words.erase(cut);
            after = trailing_spaces(words);
            words.erase(words.size() - static_cast<std::size_t>(after));
        }
        if (!words.empty()) {
            out.push_back({words, false, gap});
            gap = 0;
        }
        gap += after;
    }
    return out;
}

std::string line_text(const LineParts& parts) {
    std::string out;
    for (const LinePart& part : parts)
        out += std::string(static_cast<std::size_t>(part.gap), ' ') + part.text;
    return out;
}

}  // namespace zovik::views
