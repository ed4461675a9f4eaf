#pragma once
// From a data set's pixel data to an 8-bit RGB image: decode to stored values, pick the middle
// frame, clip to the display window, stretch to 0..255 and shape the result.
#include <optional>
#include <stdexcept>

#include "converter/rgb_image.h"

class DcmItem;
class DcmDataset;

namespace zovik {

// Raised when the pixel data cannot be turned into an array; what() is the full failure text.
class PixelDecodeError : public std::runtime_error {
  public:
    explicit PixelDecodeError(const std::string& underlying);
};

// The bounds the stored values are clipped to.
struct Window {
    double low;
    double high;
};

// Registers DCMTK's JPEG, JPEG-LS and RLE decoders once per process.
void register_pixel_decoders();

// The item that carries the image: the data set itself when it has top-level pixel data, else the
// first item with pixel data of its grayscale, then its colour image sequence; null when none.
DcmItem* _image_item(DcmItem& dataset);

// The display window of the image item, or none when the values stay unchanged (no window, a
// width <= 0, an RGB or YBR image, or a value that does not read as a number).
std::optional<Window> _apply_windowing(DcmItem& image_item);

// The linear stretch of `_normalize_to_uint8` for values whose minimum and maximum (after the
// window) are `lo` and `hi`; all zero when hi <= lo.
struct Stretch {
    double lo = 0;
    double hi = 0;
    std::optional<Window> window;
    double clip(double v) const;
    std::uint8_t operator()(double v) const;
};

// Decodes the pixel data (decompressing in place when needed) and renders the image.
RgbImage _dataset_to_image(DcmDataset& dataset);

}  // namespace zovik
