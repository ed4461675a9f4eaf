/*
 * Lays out a line of text as positioned glyphs and answers questions about the font used.
 * ShapingFont::open loads a file once and shares the immutable result between threads; shape_line
 * then has ICU split the line into directional runs and HarfBuzz shape each one. ICU counts in
 * UTF-16 units and HarfBuzz in UTF-8 bytes, so run borders are converted before shaping. Byte
 * offsets also tie each glyph back to the characters it shows, which drawing_order_text can later
 * put in visual order.
 */
#include "runtime/shaping.h"

#include <hb-ot.h>
#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "runtime/text.h"

namespace zovik::text {

// Owns one reference to each HarfBuzz object. The destroy functions accept null, so a partly
// filled set can be destroyed too.
struct ShapingFont::Handles {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    ~Handles() {
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
};

namespace {

struct BufferDeleter {
    void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};

// UTF-16 index (ICU) -> UTF-8 byte offset (HarfBuzz), one entry per UTF-16 unit and one past
// the end.
std::vector<std::size_t> utf16_to_utf8_offsets(const icu::UnicodeString& s) {
    // For "a😀b" the table is 0, 1, 1, 5, 6: both halves of the surrogate pair point to the start
    // of the emoji's four bytes, and the last entry is the length in bytes.
    std::vector<std::size_t> offsets(static_cast<std::size_t>(s.length()) + 1, 0);
    std::size_t bytes = 0;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        const int32_t units = U16_LENGTH(c);
        for (int32_t k = 0; k < units; ++k) offsets[static_cast<std::size_t>(i + k)] = bytes;
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        i += units;
    }
    offsets.back() = bytes;
    return offsets;
}

struct Run {
    std::size_t begin, end;  // UTF-8 byte range
    bool rtl;
};

// The bidirectional runs of the line in display order.
std::vector<Run> visual_runs(const std::string& utf8) {
    // ICU's bidi object refers to this string's buffer without copying it, so logical must outlive
    // bidi and stay unchanged.
    const icu::UnicodeString logical = icu::UnicodeString::fromUTF8(utf8);
    const std::vector<std::size_t> at = utf16_to_utf8_offsets(logical);
    std::vector<Run> runs;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), &ubidi_close);
    ubidi_setPara(bidi.get(), logical.getBuffer(), logical.length(), UBIDI_DEFAULT_LTR, nullptr,
                  &status);
    const int32_t count = U_SUCCESS(status) ? ubidi_countRuns(bidi.get(), &status) : 0;
    // When ICU fails, the whole line is treated as a single left-to-right run, so text is still
    // drawn.
    if (U_FAILURE(status)) return {{0, utf8.size(), false}};
    for (int32_t i = 0; i < count; ++i) {
        int32_t start = 0, length = 0;
        const UBiDiDirection dir = ubidi_getVisualRun(bidi.get(), i, &start, &length);
        // ICU gives a start and length in logical order even for a right-to-left run. The table's
        // extra last entry serves a run that ends with the line.
        runs.push_back({at[static_cast<std::size_t>(start)],
                        at[static_cast<std::size_t>(start + length)], dir == UBIDI_RTL});
    }
    return runs;
}

}  // namespace

std::string drawing_order_text(const ShapedGlyph& glyph) {
    if (!glyph.rtl) return glyph.text;
    std::u32string cps = decode(glyph.text);
    std::reverse(cps.begin(), cps.end());
    // u_charMirror returns a character without a mirror image unchanged, so only brackets and the
    // like are replaced.
    for (char32_t& c : cps) c = static_cast<char32_t>(u_charMirror(static_cast<UChar32>(c)));
    return encode(cps);
}

const std::vector<std::filesystem::path>& default_font_files() {
    static const std::vector<std::filesystem::path> fonts = {
        "C:\\Windows\\Fonts\\arial.ttf",
        "C:\\Windows\\Fonts\\tahoma.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    };
    return fonts;
}

ShapingFont::ShapingFont(std::filesystem::path file, std::string data)
    : file_(std::move(file)), data_(std::move(data)), hb_(std::make_unique<Handles>()) {
    // The blob refers to the bytes of data_ without copying them, so data_ must not change while
    // the handles live. It is declared before hb_, and so is destroyed after it.
    hb_->blob = hb_blob_create(data_.data(), static_cast<unsigned>(data_.size()),
                               HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_->face = hb_face_create(hb_->blob, 0);
    // A new font's scale is the face's units per em, which is why the positions and advances come
    // out in font units.
    hb_->font = hb_font_create(hb_->face);
    hb_font_make_immutable(hb_->font);  // shared by threads from here on
}

// Defined here because the unique_ptr needs the complete Handles type to delete it.
ShapingFont::~ShapingFont() = default;

std::shared_ptr<const ShapingFont> ShapingFont::open(const std::filesystem::path& file) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<const ShapingFont>> cache;
    // The lock is held through the file read, so threads asking for the same new font load it
    // once. The key is the path as given: two spellings of one file make two entries.
    const std::lock_guard lock(mutex);
    if (const auto it = cache.find(file); it != cache.end()) return it->second;
    std::ifstream in(file, std::ios::binary);
    // Failures are not cached, so a font file that appears later can still be opened.
    if (!in) return nullptr;
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (data.empty() || in.bad()) return nullptr;
    std::shared_ptr<const ShapingFont> font(new ShapingFont(file, std::move(data)));
    if (hb_face_get_glyph_count(font->hb_->face) == 0) return nullptr;  // not a font
    cache.emplace(file, font);
    return font;
}

std::shared_ptr<const ShapingFont> ShapingFont::first_of(
    const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        std::error_code ec;
        // The error_code form does not throw; a path that cannot be examined is passed over like a
        // missing one.
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        if (auto font = open(file)) return font;
    }
    return nullptr;
}

std::vector<ShapedGlyph> ShapingFont::shape_line(std::string_view text) const {
    const std::string utf8(text);
    std::vector<ShapedGlyph> out;
    std::unique_ptr<hb_buffer_t, BufferDeleter> buffer(hb_buffer_create());
    for (const Run& run : visual_runs(utf8)) {
        hb_buffer_clear_contents(buffer.get());
        // Every character keeps a cluster of its own unless the font joins it into a ligature,
        // so each glyph knows exactly which characters it shows.
        hb_buffer_set_cluster_level(buffer.get(), HB_BUFFER_CLUSTER_LEVEL_CHARACTERS);
        // The whole line is passed with the run as a range in it. HarfBuzz thus sees the
        // neighbouring characters, which matter for Arabic joining, and cluster values are offsets
        // into the line rather than the run.
        hb_buffer_add_utf8(buffer.get(), utf8.data(), static_cast<int>(utf8.size()),
                           static_cast<unsigned>(run.begin), static_cast<int>(run.end - run.begin));
        hb_buffer_set_direction(buffer.get(), run.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        // This fills in only what is still unset, script and language; the direction set above
        // stays.
        hb_buffer_guess_segment_properties(buffer.get());
        // HarfBuzz returns the glyphs from left to right even for a right-to-left run, so
        // appending runs in display order gives the drawn line.
        hb_shape(hb_->font, buffer.get(), nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
        // Cluster values are byte offsets into the line: a cluster runs to the next larger one.
        std::vector<std::size_t> starts;
        for (unsigned i = 0; i < count; ++i) starts.push_back(info[i].cluster);
        // Clusters descend in a right-to-left run, hence the sort. Three two-byte Hebrew letters
        // give 4, 2, 0, sorted 0, 2, 4; the leftmost glyph then takes bytes 4 to 6, the end of the
        // run. A ligature of bytes 0 to 3 leaves no start at 1 or 2, so it takes all three.
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        std::vector<bool> named(starts.size(), false);
        for (unsigned i = 0; i < count; ++i) {
            ShapedGlyph g;
            g.id = info[i].codepoint;
            g.advance = pos[i].x_advance;
            g.x_offset = pos[i].x_offset;
            g.y_offset = pos[i].y_offset;
            g.rtl = run.rtl;
            const auto k = static_cast<std::size_t>(
                std::lower_bound(starts.begin(), starts.end(), info[i].cluster) - starts.begin());
            // Only the first glyph of a cluster in drawing order gets its text. A letter drawn as
            // base and mark would otherwise occur twice in extracted text.
            if (!named[k]) {
                named[k] = true;
                const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : run.end;
                g.text = utf8.substr(starts[k], end - starts[k]);
            }
            out.push_back(std::move(g));
        }
    }
    return out;
}

unsigned ShapingFont::units_per_em() const { return hb_face_get_upem(hb_->face); }

double ShapingFont::glyph_advance(std::uint32_t glyph) const {
    return hb_font_get_glyph_h_advance(hb_->font, glyph);
}

std::string ShapingFont::postscript_name() const {
    char name[128];
    unsigned size = sizeof name;
    const unsigned length = hb_ot_name_get_utf8(hb_->face, HB_OT_NAME_ID_POSTSCRIPT_NAME,
                                                HB_LANGUAGE_INVALID, &size, name);
    // size now holds the bytes written and length those of the full name. A name of 200 bytes is
    // cut to the 127 that fit beside the terminator.
    return length ? std::string(name, std::min<unsigned>(size, length)) : std::string();
}

FontMetrics ShapingFont::metrics() const {
    FontMetrics m;
    hb_position_t v = 0;
    if (hb_ot_metrics_get_position(hb_->font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &v))
        m.ascender = v;
    if (hb_ot_metrics_get_position(hb_->font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &v))
        m.descender = v;
    // Without a cap height in the font the ascender stands in, so it has to be read first.
    m.cap_height =
        hb_ot_metrics_get_position(hb_->font, HB_OT_METRICS_TAG_CAP_HEIGHT, &v) ? v : m.ascender;
    // The bounding box sits in the 'head' table: xMin, yMin, xMax, yMax at byte 36, big-endian.
    hb_blob_t* head = hb_face_reference_table(hb_->face, HB_TAG('h', 'e', 'a', 'd'));
    unsigned length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(hb_blob_get_data(head, &length));
    // The last value takes bytes 42 and 43. A missing or short table leaves the box at zeros.
    if (length >= 44) {
        const auto at = [&](unsigned o) {
            // The cast to 16 bits restores the sign: bytes FF 38 make 65336, which becomes -200.
            return static_cast<int>(static_cast<std::int16_t>((bytes[o] << 8) | bytes[o + 1]));
        };
        m.x_min = at(36);
        m.y_min = at(38);
        m.x_max = at(40);
        m.y_max = at(42);
    }
    // Gives back the reference taken on the table; bytes must not be read after this.
    hb_blob_destroy(head);
    return m;
}

}  // namespace zovik::text
