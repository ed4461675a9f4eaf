#pragma once
// From a data set's pixel data to an 8-bit RGB image. DCMTK's image pipeline does the work: the
// middle frame only, the modality transformation (rescale or modality LUT), the photometric
// interpretation (MONOCHROME1 shown as positive, palette and YBR colour models to RGB) and the
// display window. Grey images without a window are stretched from their minimum to their
// maximum; colour images are never stretched.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "converter/rgb_image.h"

class DcmItem;
class DcmDataset;

namespace zovik {

// The largest frame decoded, in pixels (rows x columns). Any real film is far smaller (a 43 x 43
// cm detector at 100 micrometres is 18 megapixels); bigger frames are refused before decoding so
// one file cannot take the gateway's memory (the RGB page of the limit is 300 MB).
inline constexpr std::size_t kMaxDecodedPixels = 100'000'000;

// Raised when the pixel data cannot be turned into an image; what() is the full failure text.
class PixelDecodeError : public std::runtime_error {
  public:
    explicit PixelDecodeError(const std::string& underlying);
};

// Raised for a frame larger than kMaxDecodedPixels; the file is refused, not retried.
class ImageTooLargeError : public std::runtime_error {
  public:
    ImageTooLargeError(std::size_t columns, std::size_t rows);
};

// The display window the file asks for.
struct Window {
    double center;
    double width;
    double low() const { return center - width / 2; }
    double high() const { return center + width / 2; }
};

// Registers DCMTK's JPEG, JPEG-LS and RLE decoders once per process.
void register_pixel_decoders();

// The item that carries the image: the data set itself when it has top-level pixel data, else the
// first item with pixel data of its grayscale, then its colour image sequence; null when none.
DcmItem* _image_item(DcmItem& dataset);

// The display window of the image item (the first value of each), or none when the picture has
// no window to apply: no window, a width <= 0, an RGB or YBR image, or a value that does not read
// as a number.
std::optional<Window> _apply_windowing(DcmItem& image_item);

// Renders the middle frame of the image item. Pixel data is read (and decompressed) one frame at
// a time, so only that frame is ever held in memory.
RgbImage _dataset_to_image(DcmDataset& dataset);

}  // namespace zovik
