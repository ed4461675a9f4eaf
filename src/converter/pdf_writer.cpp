/*
 * Turns an RGB image and a header line into a complete single-page PDF, written sequentially. The
 * pixels are compressed first; the page writer then fits the image into the margins, builds the
 * drawing operators and emits numbered objects through one OutputFile. The header goes either
 * through a single-byte literal or through an embedded font, and that choice also decides which
 * objects follow number 6. Byte offsets gathered while writing feed the cross-reference table at
 * the end, so the order of the writes fixes the object numbers.
 */
#include "converter/pdf_writer.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "converter/output_file.h"
#include "converter/pdf_font.h"
#include "runtime/text.h"

namespace zovik {
namespace {

// In points, like the page size: a portrait page leaves a box of 523.2756 by 757.8898 for the
// image.
constexpr double kMarginSide = 36, kMarginTop = 48, kMarginBottom = 36;
constexpr std::size_t kHeaderChars = 120;

// WinAnsiEncoding byte of a code point, or 0 when the encoding has none.
unsigned char win_ansi(char32_t c) {
    // Printable ASCII and the range from 0xA0 map to themselves; the table covers only code points
    // that land in 0x80 to 0x9F.
    if (c >= 0x20 && c <= 0x7E) return static_cast<unsigned char>(c);
    if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
    struct Pair {
        char32_t cp;
        unsigned char byte;
    };
    static constexpr Pair extra[] = {{0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84},
                                     {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88},
                                     {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
                                     {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93},
                                     {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
                                     {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
                                     {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
    for (const auto& p : extra) {
        if (p.cp == c) return p.byte;
    }
    return 0;
}

// Shortest fixed-point text of a coordinate (at most four decimals).
std::string num(double v) {
    // PDF numbers allow no exponent, hence the fixed format. 36 becomes "36.0000", then "36." and
    // "36"; -0.00001 becomes "-0.0000", then "-0" and finally "0".
    std::string s = fmt::format("{:.4f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

}  // namespace

std::string pdf_header_literal(std::string_view utf8_header) {
    std::string out;
    for (char32_t c : text::decode(text::first(utf8_header, kHeaderChars))) {
        const unsigned char b = win_ansi(c);
        if (b == 0) {
            out.push_back('?');
        } else if (b == '(' || b == ')' || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b >= 0x80) {
            // Three digits every time, so a digit that follows in the text is not read as part of
            // the escape: the euro sign, byte 0x80, becomes \200.
            out += fmt::format("\\{:03o}", b);  // keeps the file's text parts ASCII
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

bool needs_embedded_font(std::string_view utf8_header) {
    for (char32_t c : text::decode(text::first(utf8_header, kHeaderChars))) {
        // A control character alone does not call for a font; pdf_header_literal then shows it as
        // "?".
        const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
        if (!control && win_ansi(c) == 0) return true;
    }
    return false;
}

ImagePlacement place_image(std::size_t width, std::size_t height, bool landscape) {
    const double page_w = landscape ? kPageHeight : kPageWidth;
    const double page_h = landscape ? kPageWidth : kPageHeight;
    const double box_w = page_w - 2 * kMarginSide;
    const double box_h = page_h - kMarginTop - kMarginBottom;
    // The smaller ratio keeps the proportions and fits both sides, enlarging small images too. For
    // 1000 x 2000 on a portrait page the ratios are 0.523 and 0.379, so the image is about 378.9
    // by 757.9 at x 108.2, y 36. Both dimensions must be nonzero.
    const double scale =
        std::min(box_w / static_cast<double>(width), box_h / static_cast<double>(height));
    const double w = static_cast<double>(width) * scale, h = static_cast<double>(height) * scale;
    return {(page_w - w) / 2, kMarginBottom + (box_h - h) / 2, w, h};
}

CompressedPixels deflate_pixels(const RgbImage& image) {
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(1));
    if (!compressor) throw std::runtime_error("Cannot allocate the deflate compressor");
    // The worst-case size for this input, so the compressor cannot run out of room; it reports a
    // lack of room by returning 0.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), image.size_bytes());
    // Not zero-filled: only the pages the compressor writes are ever touched.
    auto buffer = std::make_unique_for_overwrite<char[]>(bound);
    const std::size_t n = libdeflate_zlib_compress(compressor.get(), image.pixels.get(),
                                                   image.size_bytes(), buffer.get(), bound);
    if (n == 0) throw std::runtime_error("Deflate compression of the page image failed");
    // The buffer keeps its full bound; only the first n bytes are the stream.
    return {std::move(buffer), n};
}

void write_pdf_page(const std::filesystem::path& path, std::size_t width, std::size_t height,
                    std::string_view compressed_pixels, std::string_view utf8_header,
                    const std::vector<std::filesystem::path>& font_files, bool landscape) {
    // Checked before place_image divides by the dimensions and before any file is opened.
    if (width == 0 || height == 0) throw std::runtime_error("The page image is empty");
    const ImagePlacement at = place_image(width, height, landscape);
    const double page_w = landscape ? kPageHeight : kPageWidth;
    const double page_h = landscape ? kPageWidth : kPageHeight;
    std::string content;
    // Objects 1 to 6 are fixed; an embedded header font takes 7 on, the information dictionary
    // comes last.
    std::optional<EmbeddedLine> embedded;
    if (needs_embedded_font(utf8_header))
        embedded = embed_line(text::first(utf8_header, kHeaderChars), kMarginSide, kPageHeight - 28,
                              9, 7, font_files);
    if (embedded) {
        // Without an embedded line, either none was needed or no font opened, and Helvetica takes
        // over; an empty header draws nothing.
        content += embedded->content;
    } else if (const std::string header = pdf_header_literal(utf8_header); !header.empty()) {
        content += fmt::format("BT /F1 9 Tf {} {} Td ({}) Tj ET\n", num(kMarginSide),
                               num(page_h - 28), header);
    }
    // An image fills the unit square, so the matrix scales it to its size and moves it to its
    // lower left corner; q and Q confine that matrix to the image.
    content += fmt::format("q {} 0 0 {} {} {} cm /Im1 Do Q\n", num(at.width), num(at.height),
                           num(at.x), num(at.y));

    OutputFile out(path);
    std::vector<std::uint64_t> offsets;
    // The number is the count of offsets after the push, so the calls must follow the numbers
    // written into the references, such as "2 0 R" for the page tree. The offset is taken before
    // the first byte of the object.
    const auto object = [&](std::string_view body) {
        offsets.push_back(out.position());
        out.write(fmt::format("{} 0 obj\n", offsets.size()));
        out.write(body);
        out.write("\nendobj\n");
    };
    // The four bytes above 127 in the comment line tell transfer tools that the file is binary.
    out.write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 4 0 R >> "
        "/XObject << /Im1 5 0 R >> >> /Contents 6 0 R >>",
        num(page_w), num(page_h)));
    if (embedded)
        object(embedded->objects.front());
    else
        object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    // Written by hand so that the large stream is not copied into a formatted string; the offset
    // must still be pushed to keep the numbering. Length excludes the newline before endstream.
    offsets.push_back(out.position());
    out.write(fmt::format(
        "5 0 obj\n<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /FlateDecode /Length {} >>\nstream\n",
        width, height, compressed_pixels.size()));
    out.write(compressed_pixels);
    out.write("\nendstream\nendobj\n");
    // The content ends with a newline, so endstream starts its own line.
    object(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
    if (embedded) {
        // The font itself took number 4 above; the rest land on 7 onwards, matching the
        // first_object given to embed_line.
        for (std::size_t i = 1; i < embedded->objects.size(); ++i) object(embedded->objects[i]);
    }
    // Must stay the last object: the trailer's Info reference uses the final count as its number.
    object("<< /Producer (ZOVIK DICOM Gateway) >>");
    const std::uint64_t xref = out.position();
    // One entry more than the objects written, for the free entry 0. Each entry must be exactly 20
    // bytes, which is why a space precedes the newline.
    std::string table = fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
    for (std::uint64_t off : offsets) table += fmt::format("{:010d} 00000 n \n", off);
    table += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                         offsets.size() + 1, offsets.size(), xref);
    out.write(table);
    out.commit();
}

void _save_pdf(const RgbImage& image, const std::filesystem::path& path,
               std::string_view utf8_header, const std::vector<std::filesystem::path>& font_files) {
    // The temporary compressed buffer lives until the call returns, so the view into it stays
    // valid throughout the write.
    write_pdf_page(path, image.width, image.height, deflate_pixels(image).view(), utf8_header,
                   font_files);
}

}  // namespace zovik
