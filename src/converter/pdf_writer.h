#pragma once
// The one-page A4 PDF of an image: a Helvetica header line and the image centred in its box,
// embedded as Flate-compressed RGB pixels.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "converter/rgb_image.h"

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
ImagePlacement place_image(std::size_t width, std::size_t height);

// zlib stream of the pixels (libdeflate at its fastest level).
struct CompressedPixels {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};
CompressedPixels deflate_pixels(const RgbImage& image);

// Writes the page with an already compressed image stream.
void write_pdf_page(const std::filesystem::path& path, std::size_t width, std::size_t height,
                    std::string_view compressed_pixels, std::string_view utf8_header);

// Creates the parent folder and writes the page; throws std::runtime_error on failure.
void _save_pdf(const RgbImage& image, const std::filesystem::path& path,
               std::string_view utf8_header);

}  // namespace zovik
