#pragma once
// A header line that the standard PDF fonts cannot show (Arabic, for instance): shaped with a
// TrueType font, drawn glyph by glyph in display order, and the font embedded as a subset of
// just those glyphs, with a ToUnicode map so text extraction gives the characters back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zovik {

struct EmbeddedLine {
    std::string content;  // text operators drawing the line with the font resource /F1
    // The font's objects: the Type0 font (the resource itself, numbered as the caller likes),
    // then the objects it refers to, which must be numbered first_object, first_object + 1, ...
    std::vector<std::string> objects;
};

// The line drawn at (x, baseline) in `size` points with the first of `font_files` that opens;
// nothing when none does.
std::optional<EmbeddedLine> embed_line(std::string_view utf8, double x, double baseline,
                                       double size, int first_object,
                                       const std::vector<std::filesystem::path>& font_files);

}  // namespace zovik
