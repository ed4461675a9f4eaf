/*
 * Draws text lines in white on a black strip as wide as the picture and returns a new image with
 * that strip below the picture's rows. The font's cairo face is cached between calls. Each line is
 * shaped, measured, centred and painted, then the strip is converted from cairo's 32-bit pixels to
 * packed RGB.
 */
#include "converter/film_text.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/logger.h"
#include "runtime/shaping.h"

namespace zovik {

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> logger = get_logger("converter");
    return *logger;
}

// The cairo face of the shaping font, made once from the font's bytes in memory (kept by the
// shaping font for the life of the process) and kept as long.
cairo_font_face_t* cairo_face_of(const text::ShapingFont& font) {
    // The lock guards the four statics below, so two threads cannot both build the face. Callers
    // borrow the returned pointer and must not destroy it. A failed attempt caches no face, so the
    // next call tries again.
    static std::mutex mutex;
    static FT_Library library = nullptr;
    static const text::ShapingFont* made_for = nullptr;
    static cairo_font_face_t* face = nullptr;
    std::lock_guard lock(mutex);
    if (made_for == &font) return face;
    if (library == nullptr && FT_Init_FreeType(&library) != 0) return nullptr;
    FT_Face ft = nullptr;
    const std::string& bytes = font.data();
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &ft) != 0)
        return nullptr;
    cairo_font_face_t* made = cairo_ft_font_face_create_for_ft_face(ft, 0);
    // Cairo reports failure through the face's status, not a null pointer. The cairo face is
    // destroyed first because it refers to the FreeType face.
    if (cairo_font_face_status(made) != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(made);
        FT_Done_Face(ft);
        return nullptr;
    }
    made_for = &font;
    face = made;  // an earlier face (another font) stays alive: cairo may still cache it
    return face;
}

}  // namespace

RgbImage with_annotations(const RgbImage& picture, const std::vector<std::string>& lines) {
    const auto font = text::ShapingFont::first_of(text::default_font_files());
    cairo_font_face_t* face = font ? cairo_face_of(*font) : nullptr;
    if (face == nullptr) {
        log().warn("No font could be opened for the film's annotations; they are not drawn");
        RgbImage copy = RgbImage::allocate(picture.width, picture.height);
        std::memcpy(copy.pixels.get(), picture.pixels.get(), picture.size_bytes());
        return copy;
    }
    // A picture 1200 pixels wide gets size 20 and leading 30, so two lines need 60 + 12 = 72 rows;
    // up to 840 pixels wide the size stays at 14.
    const double size = std::max(14.0, picture.width / 60.0);
    const double leading = size * 1.5;
    const auto strip = static_cast<std::size_t>(std::ceil(leading * lines.size() + size * 0.6));
    const int w = static_cast<int>(picture.width), h = static_cast<int>(strip);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_font_face(cr, face);
    cairo_set_font_size(cr, size);
    // Converts font units to pixels: with 1000 units per em and size 20, an advance of 500 becomes
    // 10 pixels.
    const double scale = size / font->units_per_em();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto shaped = font->shape_line(lines[i]);
        double width = 0;
        for (const auto& g : shaped) width += g.advance * scale;
        // A line wider than the picture starts at the left edge and is cut off at the right.
        double pen = std::max(0.0, (w - width) / 2);
        const double baseline = size * 0.3 + leading * i + leading * 0.75;
        std::vector<cairo_glyph_t> glyphs;
        for (const auto& g : shaped) {
            // Font offsets point up while cairo's y axis points down, hence the subtraction.
            glyphs.push_back({g.id, pen + g.x_offset * scale, baseline - g.y_offset * scale});
            pen += g.advance * scale;
        }
        if (!glyphs.empty()) cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
    }
    cairo_destroy(cr);
    // Pending drawing must reach the pixel buffer before it is read directly.
    cairo_surface_flush(surface);

    RgbImage out = RgbImage::allocate(picture.width, picture.height + strip);
    std::memcpy(out.pixels.get(), picture.pixels.get(), picture.size_bytes());
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::uint8_t* dst = out.pixels.get() + picture.size_bytes();
    for (int y = 0; y < h; ++y) {
        // Each pixel is a native-endian 32-bit word with red in bits 16 to 23, so the shifts work
        // in either byte order.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x, dst += 3) {
            const std::uint32_t p = row[x];
            dst[0] = static_cast<std::uint8_t>(p >> 16);
            dst[1] = static_cast<std::uint8_t>(p >> 8);
            dst[2] = static_cast<std::uint8_t>(p);
        }
    }
    cairo_surface_destroy(surface);
    return out;
}

}  // namespace zovik
