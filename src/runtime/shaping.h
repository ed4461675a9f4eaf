#pragma once
// One line of text laid out for drawing with a TrueType font: split into bidirectional runs (ICU),
// each run shaped by HarfBuzz (joined Arabic letters, ligatures, mirrored brackets in
// right-to-left runs), the glyphs returned in display order from left to right.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zovik::text {

// The font files with Latin and Arabic letters that drawn text uses, in order of preference.
const std::vector<std::filesystem::path>& default_font_files();

struct ShapedGlyph {
    std::uint32_t id = 0;  // glyph index in the font file
    // In font units (units_per_em to the em).
    double advance = 0, x_offset = 0, y_offset = 0;
    // The characters this glyph stands for (a ligature carries several); empty for the further
    // glyphs of a character drawn with more than one.
    std::string text;
    bool rtl = false;  // from a right-to-left run
};

// A glyph's characters as a reader of the drawn line meets them, left to right: the glyph's own
// text, except that in a right-to-left run a ligature's letters come reversed and brackets come
// mirrored, as they appear. Text extraction reads a line in this order and turns right-to-left
// runs back into typed order itself.
std::string drawing_order_text(const ShapedGlyph& glyph);

struct FontMetrics {
    int ascender = 0, descender = 0, cap_height = 0;
    int x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // the font's bounding box
};

class ShapingFont {
  public:
    // The font of that file, or null when it cannot be read as a font. Opened fonts are kept
    // for the life of the process and shared.
    static std::shared_ptr<const ShapingFont> open(const std::filesystem::path& file);
    // The first of the files that exists and opens, or null.
    static std::shared_ptr<const ShapingFont> first_of(
        const std::vector<std::filesystem::path>& files);

    ~ShapingFont();
    ShapingFont(const ShapingFont&) = delete;
    ShapingFont& operator=(const ShapingFont&) = delete;

    // The glyphs of one line, left to right as they are drawn. The paragraph direction follows
    // the first strong character (left to right when there is none).
    std::vector<ShapedGlyph> shape_line(std::string_view utf8) const;

    unsigned units_per_em() const;
    double glyph_advance(std::uint32_t glyph) const;  // the font's own advance, font units
    std::string postscript_name() const;              // "" when the font has none
    FontMetrics metrics() const;
    const std::filesystem::path& file() const { return file_; }
    const std::string& data() const { return data_; }  // the font file's bytes

  private:
    struct Handles;
    ShapingFont(std::filesystem::path file, std::string data);
    std::filesystem::path file_;
    std::string data_;
    std::unique_ptr<Handles> hb_;
};

}  // namespace zovik::text
