#pragma once
// Baseline JPEG of an RGB image: chosen quality, 4:4:4, optimised Huffman tables.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "converter/rgb_image.h"

namespace zovik {

// The encoded file in memory, as libjpeg allocated it.
struct JpegBytes {
    struct Free {
        void operator()(unsigned char* p) const;
    };
    std::unique_ptr<unsigned char, Free> data;
    std::size_t size = 0;
    std::string_view view() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

// Throws std::runtime_error with libjpeg's message on failure.
JpegBytes encode_jpg(const RgbImage& image, int quality);

// Creates the parent folder and writes the JPEG; throws std::runtime_error on failure.
void _save_jpg(const RgbImage& image, const std::filesystem::path& path, int quality);

}  // namespace zovik
