#pragma once
// The one-page A4 PDF of an image: a header line (Helvetica, or an embedded TrueType subset for
// text Helvetica cannot show) and the image centred in its box, embedded as Flate-compressed
// RGB pixels.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "converter/rgb_image.h"
#include "runtime/shaping.h"

namespace zovik {

inline constexpr double kPageWidth = 595.2756;
inline constexpr double kPageHeight = 841.8898;

// The header as a PDF string literal body in WinAnsiEncoding: the first 120 characters, every
// character the encoding lacks shown as "?", and "(", ")", "\" escaped.
std::string pdf_header_literal(std::string_view utf8_header);

// Where the image is drawn on the page.
struct ImagePlacement {
    double x, y, width, height;
};
// On a portrait A4 page, or a landscape one.
ImagePlacement place_image(std::size_t width, std::size_t height, bool landscape = false);

// zlib stream of the pixels (libdeflate at its fastest level).
struct CompressedPixels {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};
CompressedPixels deflate_pixels(const RgbImage& image);

// True when the header (its first 120 characters) has a character WinAnsiEncoding lacks,
// control characters aside: it is then drawn shaped, with an embedded subset of a TrueType font.
bool needs_embedded_font(std::string_view utf8_header);

// Writes the page with an already compressed image stream. A header that Helvetica cannot show
// is drawn with the first of `font_files` that opens (as "?" in Helvetica when none does).
// A landscape page (A4 turned) for a landscape film.
void write_pdf_page(
    const std::filesystem::path& path, std::size_t width, std::size_t height,
    std::string_view compressed_pixels, std::string_view utf8_header,
    const std::vector<std::filesystem::path>& font_files = text::default_font_files(),
    bool landscape = false);

// Creates the parent folder and writes the page; throws std::runtime_error on failure.
void _save_pdf(const RgbImage& image, const std::filesystem::path& path,
               std::string_view utf8_header,
               const std::vector<std::filesystem::path>& font_files = text::default_font_files());

}  // namespace zovik
