#include "converter/pixels.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimage/diregist.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "runtime/logger.h"

namespace zovik {
namespace {

constexpr const char* kDecodeFailure =
    "Unable to decode DICOM pixel data. The image may use a compressed transfer syntax for which "
    "no decoder is installed; install decoders for compressed transfer syntaxes (JPEG, JPEG-LS, "
    "JPEG 2000, RLE) or have the modality send uncompressed images. Underlying error: ";

// What the pixel module says about the stored frames.
struct Geometry {
    std::size_t rows = 0, cols = 0, samples = 1, frames = 1;
    unsigned bits_allocated = 0;
};

// Checks the pixel module before DCMTK allocates anything for it: the frame size against the
// limit and, for native (uncompressed) data, that every frame is present.
Geometry check_geometry(DcmItem& item, E_TransferSyntax xfer) {
    Uint16 rows = 0, cols = 0, spp = 1, ba = 0, bs = 0;
    Sint32 frames = 1;
    item.findAndGetUint16(DCM_Rows, rows);
    item.findAndGetUint16(DCM_Columns, cols);
    item.findAndGetUint16(DCM_SamplesPerPixel, spp);
    item.findAndGetUint16(DCM_BitsAllocated, ba);
    item.findAndGetUint16(DCM_BitsStored, bs);
    if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
    if (rows == 0 || cols == 0) throw PixelDecodeError("the image has no Rows or Columns");
    if (std::size_t(rows) * cols > kMaxDecodedPixels) throw ImageTooLargeError(cols, rows);
    if (ba != 1 && ba != 8 && ba != 16 && ba != 32)
        throw PixelDecodeError(fmt::format("Bits Allocated {} is not supported", ba));
    if (bs > ba)
        throw PixelDecodeError(fmt::format("Bits Stored {} exceeds Bits Allocated {}", bs, ba));
    if (spp == 0) spp = 1;

    DcmElement* element = nullptr;
    if (item.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
        throw PixelDecodeError("the data set has no Pixel Data");
    Geometry g{rows, cols, spp, static_cast<std::size_t>(frames), ba};
    if (DcmXfer(xfer).isEncapsulated()) return g;

    // Samples actually stored per pixel: the 4:2:2 and 4:2:0 models share chroma between pixels.
    OFString photometric;
    item.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    const std::string pi = photometric.c_str();
    std::size_t stored_halves = 2 * g.samples;
    if (pi.ends_with("_422")) stored_halves = 4;
    if (pi.ends_with("_420")) stored_halves = 3;
    const std::uint64_t frame_bits = std::uint64_t(rows) * cols * stored_halves * ba / 2;
    const std::uint64_t length = element->getLength();  // does not load a deferred value
    if (g.frames > (length * 8) / frame_bits)
        throw PixelDecodeError(
            fmt::format("the pixel data holds {} bytes, fewer than {} frame(s) of {}x{}x{} "
                        "at {} bits allocated need",
                        length, g.frames, rows, cols, g.samples, ba));
    return g;
}

// Fills the first `n` bytes of `rgb` with grey values and spreads them to three equal channels,
// last pixel first so that no value is overwritten before it is read.
void spread_grey(std::uint8_t* rgb, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = rgb[i];
}

// Linear stretch of the values between lo and hi to 0..255 (truncated, so only hi reaches 255),
// after clipping to the window when there is one; all zero when hi <= lo.
struct Stretch {
    double lo = 0, hi = 0;
    std::optional<Window> window;
    double clip(double v) const {
        return window ? std::min(std::max(v, window->low()), window->high()) : v;
    }
    std::uint8_t operator()(double v) const {
        if (hi <= lo) return 0;
        const double c = std::clamp(clip(v), lo, hi);
        return static_cast<std::uint8_t>((c - lo) / (hi - lo) * 255.0);
    }
};

// Stretches grey values over their own minimum and maximum into `out` (one byte per value),
// inverted for MONOCHROME1 so that its lowest value shows white.
template <class T>
void stretch_grey(const T* values, std::size_t n, const std::optional<Window>& window, bool invert,
                  std::uint8_t* out) {
    if (n == 0) return;
    const auto [mn, mx] = std::minmax_element(values, values + n);
    Stretch st{0, 0, window};
    st.lo = st.clip(double(*mn));
    st.hi = st.clip(double(*mx));
    const std::uint8_t flip = invert ? 255 : 0;
    const std::int64_t first = std::int64_t(*mn), range = std::int64_t(*mx) - first;
    if (range < (std::int64_t{1} << 20)) {
        std::vector<std::uint8_t> table(static_cast<std::size_t>(range) + 1);
        for (std::int64_t v = 0; v <= range; ++v)
            table[std::size_t(v)] = st(double(first + v)) ^ flip;
        for (std::size_t i = 0; i < n; ++i) out[i] = table[std::size_t(values[i] - first)];
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = st(double(values[i])) ^ flip;
    }
}

void stretch_inter_data(const DiPixel& pixels, std::size_t n, const std::optional<Window>& window,
                        bool invert, std::uint8_t* out) {
    const void* data = pixels.getData();
    if (data == nullptr || pixels.getCount() < n)
        throw PixelDecodeError("the decoded frame holds fewer values than the image needs");
    switch (pixels.getRepresentation()) {
        case EPR_Uint8:
            return stretch_grey(static_cast<const Uint8*>(data), n, window, invert, out);
        case EPR_Sint8:
            return stretch_grey(static_cast<const Sint8*>(data), n, window, invert, out);
        case EPR_Uint16:
            return stretch_grey(static_cast<const Uint16*>(data), n, window, invert, out);
        case EPR_Sint16:
            return stretch_grey(static_cast<const Sint16*>(data), n, window, invert, out);
        case EPR_Uint32:
            return stretch_grey(static_cast<const Uint32*>(data), n, window, invert, out);
        case EPR_Sint32:
            return stretch_grey(static_cast<const Sint32*>(data), n, window, invert, out);
    }
    throw PixelDecodeError("the decoded frame has an unknown value representation");
}

}  // namespace

PixelDecodeError::PixelDecodeError(const std::string& underlying)
    : std::runtime_error(kDecodeFailure + underlying) {}

ImageTooLargeError::ImageTooLargeError(std::size_t columns, std::size_t rows)
    : std::runtime_error(fmt::format(
          "The image is {} x {} pixels ({:.1f} megapixels); images larger than {} megapixels "
          "are refused.",
          columns, rows, double(columns) * double(rows) / 1e6, kMaxDecodedPixels / 1'000'000)) {}

void register_pixel_decoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
        // The image toolkit reports every flag it honours at INFO; only its warnings matter.
        OFLog::getLogger("dcmtk.dcmimgle").setLogLevel(OFLogger::WARN_LOG_LEVEL);
    });
}

DcmItem* _image_item(DcmItem& dataset) {
    if (dataset.tagExists(DCM_PixelData)) return &dataset;
    for (const DcmTagKey& tag : {DCM_BasicGrayscaleImageSequence, DCM_BasicColorImageSequence}) {
        DcmSequenceOfItems* seq = nullptr;
        if (dataset.findAndGetSequence(tag, seq).bad() || seq == nullptr) continue;
        for (unsigned long i = 0; i < seq->card(); ++i) {
            DcmItem* item = seq->getItem(i);
            if (item != nullptr && item->tagExists(DCM_PixelData)) return item;
        }
    }
    return nullptr;
}

std::optional<Window> _apply_windowing(DcmItem& item) {
    if (!item.tagExists(DCM_WindowCenter) || !item.tagExists(DCM_WindowWidth)) return std::nullopt;
    Float64 center = 0, width = 0;
    OFCondition status = item.findAndGetFloat64(DCM_WindowCenter, center, 0);
    if (status.good()) status = item.findAndGetFloat64(DCM_WindowWidth, width, 0);
    if (status.bad() || !std::isfinite(center) || !std::isfinite(width)) {
        get_logger("converter")
            ->debug("Windowing skipped: {}", status.bad() ? status.text() : "value is not finite");
        return std::nullopt;
    }
    if (width <= 0) return std::nullopt;
    OFString photometric;
    item.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    const std::string pi = photometric.c_str();
    if (pi.starts_with("RGB") || pi.find("YBR") != std::string::npos) return std::nullopt;
    return Window{center, width};
}

RgbImage _dataset_to_image(DcmDataset& dataset) {
    register_pixel_decoders();
    DcmItem* item = _image_item(dataset);
    if (item == nullptr) throw PixelDecodeError("the data set has no Pixel Data");
    // A data set built in memory has no transfer syntax yet; its pixel data is native.
    E_TransferSyntax xfer = dataset.getCurrentXfer();
    if (xfer == EXS_Unknown) xfer = dataset.getOriginalXfer();
    if (xfer == EXS_Unknown) xfer = EXS_LittleEndianExplicit;
    const Geometry g = check_geometry(*item, xfer);

    // An image box of a film holds presentation values: no modality transformation applies.
    const bool image_box = item != &dataset;
    unsigned long flags = CIF_UsePartialAccessToPixelData;
    if (image_box) flags |= CIF_IgnoreModalityTransformation;
    DicomImage image(item, xfer, flags, g.frames / 2, 1);
    if (image.getStatus() != EIS_Normal)
        throw PixelDecodeError(fmt::format("{} (transfer syntax {})",
                                           DicomImage::getString(image.getStatus()),
                                           DcmXfer(xfer).getXferName()));
    const std::size_t n = image.getWidth() * image.getHeight();
    if (n == 0 || n > kMaxDecodedPixels) throw PixelDecodeError("the decoded frame is empty");
    RgbImage out = RgbImage::allocate(image.getWidth(), image.getHeight());

    if (!image.isMonochrome()) {
        if (!image.getOutputData(out.pixels.get(), out.size_bytes(), 8, 0, 0))
            throw PixelDecodeError("the colour frame could not be rendered");
        return out;
    }
    const std::optional<Window> window = _apply_windowing(*item);
    if (window && !image_box) {
        if (!image.setWindow(window->center, window->width) ||
            !image.getOutputData(out.pixels.get(), n, 8, 0, 0))
            throw PixelDecodeError("the grey frame could not be rendered");
    } else {
        const DiPixel* values = image.getInterData();
        if (values == nullptr) throw PixelDecodeError("the grey frame could not be decoded");
        const bool invert = image.getPhotometricInterpretation() == EPI_Monochrome1;
        stretch_inter_data(*values, n, window, invert, out.pixels.get());
    }
    spread_grey(out.pixels.get(), n);
    return out;
}

}  // namespace zovik
