#pragma once
// An 8-bit RGB image, rows top to bottom, channels interleaved.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zovik {

struct RgbImage {
    std::size_t width = 0;
    std::size_t height = 0;
    // Allocated without zero-filling: every byte is written by the producer.
    std::unique_ptr<std::uint8_t[]> pixels;

    static RgbImage allocate(std::size_t w, std::size_t h) {
        RgbImage img;
        img.width = w;
        img.height = h;
        img.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(w * h * 3);
        return img;
    }
    std::size_t size_bytes() const { return width * height * 3; }
};

}  // namespace zovik
