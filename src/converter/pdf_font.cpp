/*
 * Builds what a PDF needs to draw one line of text with an embedded font: the drawing commands and
 * five font objects. embed_line shapes the text, cuts the font down to the glyphs used, places
 * those glyphs, and then writes the widths, metrics, compressed font file and ToUnicode map.
 * Glyphs have two numberings, the font's own and the subset's: shaping and advances use the first,
 * everything written to the PDF the second, and Subset::new_id links them. A failing step gives an
 * empty result instead of a partial line.
 */
#include "converter/pdf_font.h"

#include <fmt/format.h>
#include <hb-subset.h>
#include <hb.h>
#include <libdeflate.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "runtime/shaping.h"
#include "runtime/text.h"

namespace zovik {
namespace {

// The destroy function is part of the type, so the deleter carries no state and HarfBuzz objects
// are released on every early return.
template <typename T, void (*Destroy)(T*)>
struct HbDeleter {
    void operator()(T* p) const { Destroy(p); }
};
using BlobPtr = std::unique_ptr<hb_blob_t, HbDeleter<hb_blob_t, hb_blob_destroy>>;
using FacePtr = std::unique_ptr<hb_face_t, HbDeleter<hb_face_t, hb_face_destroy>>;
using InputPtr =
    std::unique_ptr<hb_subset_input_t, HbDeleter<hb_subset_input_t, hb_subset_input_destroy>>;
using PlanPtr =
    std::unique_ptr<hb_subset_plan_t, HbDeleter<hb_subset_plan_t, hb_subset_plan_destroy>>;

// PDF numbers may not use exponents, so the value is written with four decimals and then trimmed:
// 12.5 gives "12.5", 3.0 gives "3", and -0.00001 first becomes "-0" and then "0".
std::string num(double v) {
    std::string s = fmt::format("{:.4f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

// UTF-16BE hex of the text, as a ToUnicode map writes it.
std::string utf16_hex(std::string_view utf8) {
    std::string out;
    for (char32_t c : text::decode(utf8)) {
        if (c >= 0x10000) {
            // Characters beyond U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits
            // into D83D and DE00.
            const char32_t v = c - 0x10000;
            out += fmt::format("{:04X}{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
            out += fmt::format("{:04X}", static_cast<unsigned>(c));
        }
    }
    return out;
}

struct Subset {
    std::string bytes;                              // the TrueType file of the kept glyphs
    std::map<std::uint32_t, std::uint32_t> new_id;  // font glyph -> subset glyph
};

// The used glyphs only, renumbered; hinting and layout tables dropped (the PDF draws glyphs
// already shaped).
std::optional<Subset> subset_font(const text::ShapingFont& font,
                                  const std::set<std::uint32_t>& glyphs) {
    // Read-only mode makes HarfBuzz use the font's bytes in place, so the font must outlive the
    // blob and the face built on it.
    BlobPtr blob(hb_blob_create(font.data().data(), static_cast<unsigned>(font.data().size()),
                                HB_MEMORY_MODE_READONLY, nullptr, nullptr));
    FacePtr face(hb_face_create(blob.get(), 0));
    InputPtr input(hb_subset_input_create_or_fail());
    if (!input) return std::nullopt;
    // Both sets belong to the subset input and must not be freed here.
    hb_set_t* keep = hb_subset_input_glyph_set(input.get());
    for (std::uint32_t g : glyphs) hb_set_add(keep, g);
    hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (hb_tag_t tag :
         {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
          HB_TAG('k', 'e', 'r', 'n'), HB_TAG('M', 'A', 'T', 'H'), HB_TAG('p', 'o', 's', 't')})
        hb_set_add(drop, tag);
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NO_HINTING);
    PlanPtr plan(hb_subset_plan_create_or_fail(face.get(), input.get()));
    if (!plan) return std::nullopt;
    FacePtr result(hb_subset_plan_execute_or_fail(plan.get()));
    if (!result) return std::nullopt;
    Subset out;
    // The mapping belongs to the plan, so the plan has to stay alive while it is read.
    const hb_map_t* mapping = hb_subset_plan_old_to_new_glyph_mapping(plan.get());
    for (std::uint32_t g : glyphs) {
        const hb_codepoint_t n = hb_map_get(mapping, g);
        // A glyph without a new number could not be drawn, so the whole subset is given up. This
        // is what lets embed_line look up used glyphs with at() without a throw.
        if (n == HB_MAP_VALUE_INVALID) return std::nullopt;
        out.new_id[g] = n;
    }
    BlobPtr bytes(hb_face_reference_blob(result.get()));
    unsigned length = 0;
    const char* data = hb_blob_get_data(bytes.get(), &length);
    if (length == 0) return std::nullopt;
    // The data pointer is valid only while the blob lives, hence the copy.
    out.bytes.assign(data, length);
    return out;
}

// Compresses to the zlib format that /FlateDecode expects. An empty string signals failure, which
// is unambiguous because even empty input compresses to some bytes.
std::string deflate(std::string_view bytes) {
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::unique_ptr<libdeflate_compressor, Free> c(libdeflate_alloc_compressor(9));
    if (!c) return {};
    // The buffer starts at the worst-case size and is then cut to the size really written.
    std::string out(libdeflate_zlib_compress_bound(c.get(), bytes.size()), '\0');
    out.resize(
        libdeflate_zlib_compress(c.get(), bytes.data(), bytes.size(), out.data(), out.size()));
    return out;
}

// Six capital letters naming the subset, the same for the same glyphs.
std::string subset_tag(const std::set<std::uint32_t>& glyphs) {
    std::uint64_t h = 1469598103934665603ull;
    // The set iterates in ascending order, so the order in which glyphs appear in the line does
    // not change the tag.
    for (std::uint32_t g : glyphs) h = (h ^ g) * 1099511628211ull;
    std::string tag;
    for (int i = 0; i < 6; ++i, h /= 26) tag.push_back(static_cast<char>('A' + h % 26));
    return tag;
}

// PostScript names allow no spaces or delimiters.
std::string pdf_name(std::string name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // "#" is dropped as well because it starts an escape in PDF names. "My Font/Bold" becomes
        // "MyFontBold".
        if (u > 0x20 && u < 0x7F && std::string_view("()<>[]{}/%#").find(c) == std::string::npos)
            out.push_back(c);
    }
    return out.empty() ? "Font" : out;
}

// Maps two-byte subset glyph codes to text so that a reader can search and copy. Glyph 3 standing
// for "A" gives the entry "<0003> <0041>"; one glyph may map to several characters, as a ligature
// does.
std::string to_unicode_cmap(const std::map<std::uint32_t, std::string>& texts) {
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::string> lines;
    for (const auto& [id, chars] : texts) {
        if (!chars.empty()) lines.push_back(fmt::format("<{:04X}> <{}>", id, utf16_hex(chars)));
    }
    for (std::size_t i = 0; i < lines.size(); i += 100) {  // at most 100 entries per block
        // 250 entries make blocks of 100, 100 and 50; the count written before a block must match
        // its lines.
        const std::size_t n = std::min<std::size_t>(100, lines.size() - i);
        cmap += fmt::format("{} beginbfchar\n", n);
        for (std::size_t k = 0; k < n; ++k) cmap += lines[i + k] + "\n";
        cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return cmap;
}

}  // namespace

// The caller must register the first returned object as /F1 in the page's resources, since the
// content refers to the font by that name. x, baseline and size are in the units of the page's
// content stream.
std::optional<EmbeddedLine> embed_line(std::string_view utf8, double x, double baseline,
                                       double size, int first_object,
                                       const std::vector<std::filesystem::path>& font_files) {
    const auto font = text::ShapingFont::first_of(font_files);
    if (!font) return std::nullopt;
    // Control characters have no glyph; they are drawn as spaces.
    std::u32string cps = text::decode(utf8);
    for (char32_t& c : cps) {
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = U' ';
    }
    const std::vector<text::ShapedGlyph> glyphs = font->shape_line(text::encode(cps));
    if (glyphs.empty()) return std::nullopt;
    // Glyph 0 stands in for characters the font lacks, so it is kept even when this line does not
    // draw it.
    std::set<std::uint32_t> used{0};
    for (const auto& g : glyphs) used.insert(g.id);
    const std::optional<Subset> subset = subset_font(*font, used);
    if (!subset) return std::nullopt;

    const double upem = font->units_per_em();
    // Font units convert in two ways: to page units for positions and to thousandths of the font
    // size for the font objects. With 2048 units per em at size 12, an advance of 1024 is 6 on the
    // page and 500 in the width table.
    const double to_points = size / upem, to_text = 1000.0 / upem;
    EmbeddedLine line;
    // Each glyph at its own shaped position: marks sit on their letters, joined forms touch.
    // Text extraction reads the glyphs in drawing order and puts right-to-left runs back in
    // typed order itself, so the characters go to it in drawing order too: the line as drawn
    // (glyphs the font lacks included) for the whole line, and each glyph's own characters in the
    // font's ToUnicode map.
    std::string drawn;
    for (const auto& g : glyphs) drawn += text::drawing_order_text(g);
    // FEFF is the byte order mark that tells a reader the string is UTF-16BE. The marked span
    // opened here is closed by EMC after the loop.
    line.content = fmt::format("/Span << /ActualText <FEFF{}> >> BDC\nBT /F1 {} Tf\n",
                               utf16_hex(drawn), num(size));
    std::map<std::uint32_t, std::string> texts;  // subset glyph -> characters, first use wins
    std::map<std::uint32_t, double> advances;    // font glyph -> its shaped advance, first use
    double pen = x;
    for (const auto& g : glyphs) {
        const std::uint32_t id = subset->new_id.at(g.id);
        // Tm sets an absolute position, so rounding does not add up along the line and the width
        // table does not move the glyphs.
        line.content +=
            fmt::format("1 0 0 1 {} {} Tm <{:04X}> Tj\n", num(pen + g.x_offset * to_points),
                        num(baseline + g.y_offset * to_points), id);
        // The offsets shift just this glyph; the pen moves on by the advance alone.
        pen += g.advance * to_points;
        // Glyph 0 gets no entry because different missing characters share it; ActualText still
        // carries them.
        if (!g.text.empty() && g.id != 0) texts.emplace(id, text::drawing_order_text(g));
        advances.emplace(g.id, g.advance);
    }
    line.content += "ET\nEMC\n";

    const std::string name = subset_tag(used) + "+" + pdf_name(font->postscript_name());
    std::string widths;
    for (std::uint32_t g : used) {
        // As drawn: marks that shaping set on their letters take no room of their own.
        const auto shaped = advances.find(g);
        // Glyph 0 may be in the subset without being drawn; its width then comes from the font.
        const double advance = shaped != advances.end() ? shaped->second : font->glyph_advance(g);
        widths += fmt::format("{} [{}] ", subset->new_id.at(g), num(advance * to_text));
    }
    const text::FontMetrics m = font->metrics();
    const std::string compressed = deflate(subset->bytes);
    if (compressed.empty()) return std::nullopt;
    const std::string cmap = to_unicode_cmap(texts);
    // These four numbers belong to the objects pushed second to fifth, in that order. The Type0
    // font pushed first is outside the range and needs a number of its own. With first_object 10,
    // the CID font is 10, the descriptor 11, the font file 12 and the ToUnicode map 13. Changing
    // the push order breaks these references.
    const int cid_font = first_object, descriptor = first_object + 1, file = first_object + 2,
              to_unicode = first_object + 3;
    line.objects.push_back(fmt::format(
        "<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H /DescendantFonts "
        "[{} 0 R] /ToUnicode {} 0 R >>",
        name, cid_font, to_unicode));
    line.objects.push_back(fmt::format(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{} /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (Identity) /Supplement 0 >> /FontDescriptor {} 0 R /CIDToGIDMap /Identity "
        "/DW 1000 /W [{}] >>",
        name, descriptor, widths));
    line.objects.push_back(fmt::format(
        "<< /Type /FontDescriptor /FontName /{} /Flags 32 /FontBBox [{} {} {} {}] /ItalicAngle 0 "
        "/Ascent {} /Descent {} /CapHeight {} /StemV 80 /FontFile2 {} 0 R >>",
        name, num(m.x_min * to_text), num(m.y_min * to_text), num(m.x_max * to_text),
        num(m.y_max * to_text), num(m.ascender * to_text), num(m.descender * to_text),
        num(m.cap_height * to_text), file));
    // /Length counts the compressed bytes without the newline before "endstream"; /Length1 is the
    // size of the font file after inflating.
    line.objects.push_back(
        fmt::format("<< /Length {} /Length1 {} /Filter /FlateDecode >>\nstream\n",
                    compressed.size(), subset->bytes.size()) +
        compressed + "\nendstream");
    // The map already ends with a newline, which is part of its length, so "endstream" follows
    // directly.
    line.objects.push_back(fmt::format("<< /Length {} >>\nstream\n", cmap.size()) + cmap +
                           "endstream");
    return line;
}

}  // namespace zovik
