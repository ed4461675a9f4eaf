#include "converter/pixels.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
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
#include <functional>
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
    unsigned bits_allocated = 0, bits_stored = 0, high_bit = 0;
    bool is_signed = false, native = false;
    std::string photometric;
};

// Checks the pixel module before DCMTK allocates anything for it: the frame size against the
// limit and, for native (uncompressed) data, that every frame is present.
Geometry check_geometry(DcmItem& item, E_TransferSyntax xfer) {
    Uint16 rows = 0, cols = 0, spp = 1, ba = 0, bs = 0, hb = 0, pr = 0;
    Sint32 frames = 1;
    item.findAndGetUint16(DCM_Rows, rows);
    item.findAndGetUint16(DCM_Columns, cols);
    item.findAndGetUint16(DCM_SamplesPerPixel, spp);
    item.findAndGetUint16(DCM_BitsAllocated, ba);
    item.findAndGetUint16(DCM_BitsStored, bs);
    item.findAndGetUint16(DCM_PixelRepresentation, pr);
    if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
    if (rows == 0 || cols == 0) throw PixelDecodeError("the image has no Rows or Columns");
    if (std::size_t(rows) * cols > kMaxDecodedPixels) throw ImageTooLargeError(cols, rows);
    if (ba != 1 && ba != 8 && ba != 16 && ba != 32)
        throw PixelDecodeError(fmt::format("Bits Allocated {} is not supported", ba));
    if (bs > ba)
        throw PixelDecodeError(fmt::format("Bits Stored {} exceeds Bits Allocated {}", bs, ba));
    if (spp == 0) spp = 1;
    if (bs == 0) bs = ba;
    if (item.findAndGetUint16(DCM_HighBit, hb).bad() || hb >= ba || hb + 1 < bs) hb = bs - 1;

    DcmElement* element = nullptr;
    if (item.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
        throw PixelDecodeError("the data set has no Pixel Data");
    OFString photometric;
    item.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    const std::string pi = photometric.c_str();
    Geometry g{rows, cols, spp,     static_cast<std::size_t>(frames), ba,
               bs,   hb,   pr == 1, !DcmXfer(xfer).isEncapsulated(),  pi};
    if (!g.native) return g;

    // Samples actually stored per pixel: the 4:2:2 and 4:2:0 models share chroma between pixels.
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

// DCMTK's linear VOI window to 8 bits (the same arithmetic as its renderer, so the levels are
// its levels): values up to the left border black, above the right border white, truncated in
// between; MONOCHROME1 runs from white to black.
struct VoiWindow {
    double left, right, offset, gradient;
    std::uint8_t low, high;
    VoiWindow(const Window& w, bool invert) : low(invert ? 255 : 0), high(invert ? 0 : 255) {
        const double width_1 = w.width - 1;
        left = w.center - 0.5 - width_1 / 2;
        right = w.center - 0.5 + width_1 / 2;
        const double outrange = double(high) - double(low);
        offset = width_1 == 0 ? 0 : high - ((w.center - 0.5) / width_1 + 0.5) * outrange;
        gradient = width_1 == 0 ? 0 : outrange / width_1;
    }
    std::uint8_t operator()(double v) const {
        if (v <= left) return low;
        if (v > right) return high;
        // In range by construction; the clamp keeps rounding with extreme windows defined.
        return static_cast<std::uint8_t>(std::clamp(offset + v * gradient, 0.0, 255.0));
    }
};

// How the grey values of one frame become levels.
struct GreyRule {
    std::optional<Window> window;
    bool voi = false;     // the window is DCMTK's VOI window, else a clip before the stretch
    bool invert = false;  // MONOCHROME1: the lowest value shows white
};

// Maps every value to its level and writes it to the three channels, through a table over the
// frame's own range of values (at most 2^20 entries; wider ranges compute each value).
template <class T>
void render_grey(const T* values, std::size_t n, const GreyRule& rule, std::uint8_t* rgb) {
    if (n == 0) return;
    const auto [mn, mx] = std::minmax_element(values, values + n);
    std::function<std::uint8_t(double)> level;
    if (rule.voi && rule.window) {
        level = VoiWindow(*rule.window, rule.invert);
    } else {
        Stretch st{0, 0, rule.window};
        st.lo = st.clip(double(*mn));
        st.hi = st.clip(double(*mx));
        const std::uint8_t flip = rule.invert ? 255 : 0;
        level = [st, flip](double v) { return std::uint8_t(st(v) ^ flip); };
    }
    const std::int64_t first = std::int64_t(*mn), range = std::int64_t(*mx) - first;
    const auto put = [rgb](std::size_t i, std::uint8_t g) {
        rgb[3 * i] = g;
        rgb[3 * i + 1] = g;
        rgb[3 * i + 2] = g;
    };
    if (range < (std::int64_t{1} << 20)) {
        std::vector<std::uint8_t> table(static_cast<std::size_t>(range) + 1);
        for (std::int64_t v = 0; v <= range; ++v) table[std::size_t(v)] = level(double(first + v));
        for (std::size_t i = 0; i < n; ++i) put(i, table[std::size_t(values[i] - first)]);
    } else {
        for (std::size_t i = 0; i < n; ++i) put(i, level(double(values[i])));
    }
}

void render_inter_data(const DiPixel& pixels, std::size_t n, const GreyRule& rule,
                       std::uint8_t* rgb) {
    const void* data = pixels.getData();
    if (data == nullptr || pixels.getCount() < n)
        throw PixelDecodeError("the decoded frame holds fewer values than the image needs");
    switch (pixels.getRepresentation()) {
        case EPR_Uint8:
            return render_grey(static_cast<const Uint8*>(data), n, rule, rgb);
        case EPR_Sint8:
            return render_grey(static_cast<const Sint8*>(data), n, rule, rgb);
        case EPR_Uint16:
            return render_grey(static_cast<const Uint16*>(data), n, rule, rgb);
        case EPR_Sint16:
            return render_grey(static_cast<const Sint16*>(data), n, rule, rgb);
        case EPR_Uint32:
            return render_grey(static_cast<const Uint32*>(data), n, rule, rgb);
        case EPR_Sint32:
            return render_grey(static_cast<const Sint32*>(data), n, rule, rgb);
    }
    throw PixelDecodeError("the decoded frame has an unknown value representation");
}

// An integer-valued Rescale Slope or Intercept; absent reads as the identity's value.
std::optional<std::int64_t> integer_value(DcmItem& item, const DcmTagKey& tag,
                                          std::int64_t absent) {
    if (!item.tagExists(tag)) return absent;
    Float64 v = 0;
    if (item.findAndGetFloat64(tag, v).bad() || !std::isfinite(v) || v != std::floor(v) ||
        std::fabs(v) > 1e9)
        return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// The common film, rendered straight from the stored cells in one pass: one native grey frame of
// 1, 8 or 16 bits with no modality LUT and an integer rescale. A table indexed by the raw cell
// gives each level, computed exactly as the general path computes it. None when the image is not
// such a film; the general path then renders it.
std::optional<RgbImage> render_native_grey(DcmItem& item, const Geometry& g, bool image_box,
                                           const GreyRule& rule) {
    if (!g.native || g.frames != 1 || g.samples != 1 ||
        (g.bits_allocated != 1 && g.bits_allocated != 8 && g.bits_allocated != 16) ||
        (g.photometric != "MONOCHROME1" && g.photometric != "MONOCHROME2"))
        return std::nullopt;
    std::int64_t slope = 1, intercept = 0;
    if (!image_box) {
        if (item.tagExists(DCM_ModalityLUTSequence)) return std::nullopt;
        const auto s = integer_value(item, DCM_RescaleSlope, 1);
        const auto i = integer_value(item, DCM_RescaleIntercept, 0);
        if (!s || !i || *s == 0) return std::nullopt;
        slope = *s;
        intercept = *i;
    }
    DcmElement* element = nullptr;
    if (item.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
        return std::nullopt;
    const void* cells = nullptr;
    if (g.bits_allocated == 16) {
        Uint16* words = nullptr;
        if (element->getUint16Array(words).bad()) return std::nullopt;
        cells = words;
    } else {
        Uint8* bytes = nullptr;
        if (element->getUint8Array(bytes).bad()) return std::nullopt;
        cells = bytes;
    }
    if (cells == nullptr) return std::nullopt;

    // Value of every raw cell: the Bits Stored bits below High Bit, sign-extended when signed,
    // then rescaled.
    const std::size_t cell_count = std::size_t{1} << g.bits_allocated;
    const unsigned shift = g.high_bit + 1 - g.bits_stored;
    const std::uint32_t mask = g.bits_stored >= 32 ? ~0u : (1u << g.bits_stored) - 1;
    std::vector<std::int64_t> value(cell_count);
    for (std::size_t r = 0; r < cell_count; ++r) {
        std::int64_t v = (std::uint32_t(r) >> shift) & mask;
        if (g.is_signed && ((v >> (g.bits_stored - 1)) & 1)) v -= std::int64_t{1} << g.bits_stored;
        value[r] = v * slope + intercept;
    }
    const std::size_t n = g.rows * g.cols;
    // One bit per pixel, lowest bit first; read as a sequence of 0/1 cells.
    struct Bits {
        const std::uint8_t* bytes;
        std::uint8_t operator[](std::size_t i) const { return (bytes[i >> 3] >> (i & 7u)) & 1u; }
    };
    const auto for_cells = [&](auto&& fn) {
        if (g.bits_allocated == 16)
            fn(static_cast<const std::uint16_t*>(cells));
        else if (g.bits_allocated == 8)
            fn(static_cast<const std::uint8_t*>(cells));
        else
            fn(Bits{static_cast<const std::uint8_t*>(cells)});
    };
    std::function<std::uint8_t(double)> level;
    if (rule.voi && rule.window) {
        level = VoiWindow(*rule.window, rule.invert);
    } else {
        std::int64_t lo = std::numeric_limits<std::int64_t>::max(),
                     hi = std::numeric_limits<std::int64_t>::min();
        for_cells([&](const auto p) {
            for (std::size_t i = 0; i < n; ++i) {
                lo = std::min(lo, value[p[i]]);
                hi = std::max(hi, value[p[i]]);
            }
        });
        Stretch st{0, 0, rule.window};
        st.lo = st.clip(double(lo));
        st.hi = st.clip(double(hi));
        const std::uint8_t flip = rule.invert ? 255 : 0;
        level = [st, flip](double v) { return std::uint8_t(st(v) ^ flip); };
    }
    std::vector<std::uint8_t> table(cell_count);
    for (std::size_t r = 0; r < cell_count; ++r) table[r] = level(double(value[r]));
    RgbImage out = RgbImage::allocate(g.cols, g.rows);
    std::uint8_t* rgb = out.pixels.get();
    for_cells([&](const auto p) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t v = table[p[i]];
            rgb[3 * i] = v;
            rgb[3 * i + 1] = v;
            rgb[3 * i + 2] = v;
        }
    });
    return out;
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
    if (!g.native && !DcmCodecList::canChangeCoding(xfer, EXS_LittleEndianExplicit))
        throw PixelDecodeError(
            fmt::format("no decoder is installed for the transfer syntax {} ({})",
                        DcmXfer(xfer).getXferName(), DcmXfer(xfer).getXferID()));

    // An image box of a film holds presentation values: no modality transformation applies.
    // Image boxes keep the clip-then-stretch of those values; images of their own take the VOI
    // window when they have one and are stretched from minimum to maximum otherwise.
    const bool image_box = item != &dataset;
    GreyRule rule{_apply_windowing(*item), !image_box, g.photometric == "MONOCHROME1"};
    if (std::optional<RgbImage> film = render_native_grey(*item, g, image_box, rule))
        return std::move(*film);

    unsigned long flags = CIF_UsePartialAccessToPixelData;
    if (image_box) flags |= CIF_IgnoreModalityTransformation;
    DicomImage image(item, xfer, flags, g.frames / 2, 1);
    if (image.getStatus() != EIS_Normal)
        throw PixelDecodeError(fmt::format("{} (transfer syntax {})",
                                           DicomImage::getString(image.getStatus()),
                                           DcmXfer(xfer).getXferName()));
    const std::size_t n = image.getWidth() * image.getHeight();
    if (n == 0) throw PixelDecodeError("the decoded frame is empty");
    if (n > kMaxDecodedPixels) throw ImageTooLargeError(image.getWidth(), image.getHeight());
    RgbImage out = RgbImage::allocate(image.getWidth(), image.getHeight());

    if (!image.isMonochrome()) {
        if (!image.getOutputData(out.pixels.get(), out.size_bytes(), 8, 0, 0))
            throw PixelDecodeError("the colour frame could not be rendered");
        return out;
    }
    rule.invert = image.getPhotometricInterpretation() == EPI_Monochrome1;
    const DiPixel* values = image.getInterData();
    if (values == nullptr) throw PixelDecodeError("the grey frame could not be decoded");
    render_inter_data(*values, n, rule, out.pixels.get());
    return out;
}

}  // namespace zovik
