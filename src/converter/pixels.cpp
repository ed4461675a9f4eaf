#include "converter/pixels.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Where the stored values are and how they are laid out.
struct Layout {
    std::vector<std::size_t> shape;  // frames x rows x columns x samples, unit dimensions dropped
    std::size_t rows = 0, cols = 0, samples = 1;
    bool planar = false;  // Planar Configuration 1: each frame holds one plane per sample
    unsigned bits_allocated = 0, bits_stored = 0;
    bool is_signed = false;
    bool swap_words = false;  // 32-bit values from a big endian file
    const std::uint8_t* data = nullptr;
};

// Stored value of a raw cell: the bits of Bits Stored, sign-extended when signed.
struct StoredValue {
    std::uint64_t mask;
    unsigned bits;
    bool is_signed;
    std::int64_t operator()(std::uint64_t raw) const {
        raw &= mask;
        if (is_signed && ((raw >> (bits - 1)) & 1u))
            return static_cast<std::int64_t>(raw) - (std::int64_t{1} << bits);
        return static_cast<std::int64_t>(raw);
    }
};

std::uint32_t raw_at(const Layout& px, std::size_t i) {
    switch (px.bits_allocated) {
        case 1:
            return (px.data[i >> 3] >> (i & 7u)) & 1u;
        case 8:
            return px.data[i];
        case 16: {
            std::uint16_t v;
            std::memcpy(&v, px.data + 2 * i, 2);
            return v;
        }
        default: {
            std::uint16_t w[2];
            std::memcpy(w, px.data + 4 * i, 4);
            return px.swap_words ? (std::uint32_t{w[0]} << 16 | w[1])
                                 : (std::uint32_t{w[1]} << 16 | w[0]);
        }
    }
}

// Cell index in the buffer of the element at a row-major position of the logical array.
std::size_t physical(const Layout& px, std::size_t logical) {
    if (!px.planar || px.samples == 1) return logical;
    const std::size_t plane = px.rows * px.cols;
    const std::size_t frame = plane * px.samples;
    const std::size_t f = logical / frame, rem = logical % frame;
    return f * frame + (rem % px.samples) * plane + rem / px.samples;
}

std::size_t product(const std::vector<std::size_t>& shape, std::size_t from = 0) {
    std::size_t n = 1;
    for (std::size_t i = from; i < shape.size(); ++i) n *= shape[i];
    return n;
}

// Minimum and maximum stored value over a contiguous run of 8- or 16-bit cells; the two loops
// keep the sign handling out of the inner loop so it vectorises.
template <class Raw>
void minmax_run(const Raw* p, std::size_t n, const StoredValue& sv, std::int64_t& lo,
                std::int64_t& hi) {
    const auto mask = static_cast<std::uint32_t>(sv.mask);
    std::int32_t mn = std::numeric_limits<std::int32_t>::max(),
                 mx = std::numeric_limits<std::int32_t>::min();
    if (sv.is_signed) {
        const unsigned shift = 32 - sv.bits;
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::int32_t>((p[i] & mask) << shift) >> shift;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::int32_t>(p[i] & mask);
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
    }
    lo = mn;
    hi = mx;
}

// Maps stored values to 8 bits: through a table indexed by the raw cell for up to 16 bits
// allocated, by direct computation for 32.
class ValueMap {
  public:
    ValueMap(const Layout& px, const StoredValue& sv, const Stretch& st)
        : px_(px), sv_(sv), st_(st) {
        if (px.bits_allocated <= 16) {
            lut_.resize(std::size_t{1} << px.bits_allocated);
            for (std::size_t r = 0; r < lut_.size(); ++r) lut_[r] = st(static_cast<double>(sv(r)));
        }
    }
    std::uint8_t at(std::size_t cell) const {
        const std::uint32_t raw = raw_at(px_, cell);
        return lut_.empty() ? st_(static_cast<double>(sv_(raw))) : lut_[raw];
    }
    const std::uint8_t* table() const { return lut_.data(); }

  private:
    const Layout& px_;
    StoredValue sv_;
    Stretch st_;
    std::vector<std::uint8_t> lut_;
};

Layout read_layout(DcmDataset& dataset, DcmItem& item) {
    Uint16 rows = 0, cols = 0, spp = 1, ba = 0, bs = 0, pr = 0, pc = 0;
    Sint32 frames = 1;
    item.findAndGetUint16(DCM_Rows, rows);
    item.findAndGetUint16(DCM_Columns, cols);
    item.findAndGetUint16(DCM_SamplesPerPixel, spp);
    item.findAndGetUint16(DCM_BitsAllocated, ba);
    item.findAndGetUint16(DCM_BitsStored, bs);
    item.findAndGetUint16(DCM_PixelRepresentation, pr);
    item.findAndGetUint16(DCM_PlanarConfiguration, pc);
    if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
    if (rows == 0 || cols == 0) throw PixelDecodeError("the image has no Rows or Columns");
    if (ba != 1 && ba != 8 && ba != 16 && ba != 32)
        throw PixelDecodeError(fmt::format("Bits Allocated {} is not supported", ba));
    if (bs == 0) bs = ba;
    if (bs > ba)
        throw PixelDecodeError(fmt::format("Bits Stored {} exceeds Bits Allocated {}", bs, ba));
    if (spp == 0) spp = 1;

    Layout px;
    px.rows = rows;
    px.cols = cols;
    px.samples = spp;
    px.planar = spp > 1 && pc == 1;
    px.bits_allocated = ba;
    px.bits_stored = bs;
    px.is_signed = pr == 1;
    px.swap_words = ba == 32 && dataset.getOriginalXfer() == EXS_BigEndianExplicit;

    DcmElement* element = nullptr;
    if (item.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
        throw PixelDecodeError("the data set has no Pixel Data");
    OFCondition status;
    if (ba >= 16) {
        Uint16* words = nullptr;
        status = element->getUint16Array(words);
        px.data = reinterpret_cast<const std::uint8_t*>(words);
    } else {
        Uint8* bytes = nullptr;
        status = element->getUint8Array(bytes);
        px.data = bytes;
    }
    const std::size_t length = element->getLength();
    if (status.bad()) throw PixelDecodeError(status.text());

    const std::size_t max_cells =
        length * 8;  // a bound that keeps the products below from overflowing
    std::size_t cells = 1;
    for (std::size_t dim :
         {std::size_t(frames), std::size_t(rows), std::size_t(cols), std::size_t(spp)}) {
        cells *= dim;
        if (cells > max_cells) break;
    }
    const std::size_t needed = cells > max_cells ? SIZE_MAX : (cells * ba + 7) / 8;
    if (px.data == nullptr || length < needed)
        throw PixelDecodeError(
            fmt::format("the pixel data holds {} bytes, fewer than {} frame(s) of {}x{}x{} "
                        "at {} bits allocated need",
                        length, frames, rows, cols, spp, ba));
    if (frames > 1) px.shape.push_back(static_cast<std::size_t>(frames));
    px.shape.push_back(rows);
    px.shape.push_back(cols);
    if (spp > 1) px.shape.push_back(spp);
    return px;
}

void fill_grey(RgbImage& out, std::size_t i, std::uint8_t v) {
    std::uint8_t* o = out.pixels.get() + 3 * i;
    o[0] = o[1] = o[2] = v;
}

// Applies the table to a contiguous run of cells, writing each result `repeat` times.
template <class Raw>
void map_run(const Raw* p, std::size_t n, const std::uint8_t* lut, std::uint8_t* out, int repeat) {
    if (repeat == 3) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t v = lut[p[i]];
            out[3 * i] = v;
            out[3 * i + 1] = v;
            out[3 * i + 2] = v;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = lut[p[i]];
    }
}

// Runs map_run when the cells are plain 8- or 16-bit ones; false otherwise.
bool map_contiguous(const Layout& px, const ValueMap& map, std::size_t first, std::size_t n,
                    std::uint8_t* out, int repeat) {
    if (px.bits_allocated == 8) {
        map_run(px.data + first, n, map.table(), out, repeat);
        return true;
    }
    if (px.bits_allocated == 16) {
        map_run(reinterpret_cast<const std::uint16_t*>(px.data) + first, n, map.table(), out,
                repeat);
        return true;
    }
    return false;
}

RgbImage render(const Layout& px, const std::optional<Window>& window) {
    // Middle frame of a grey multi-frame array (a last dimension of 3 or 4 reads as colour).
    std::vector<std::size_t> shape = px.shape;
    std::size_t offset = 0;
    if (shape.size() == 3 && shape[0] > 1 && shape[2] != 3 && shape[2] != 4) {
        offset = (shape[0] / 2) * shape[1] * shape[2];
        shape.erase(shape.begin());
    }
    const std::size_t count = product(shape);
    const std::size_t total = product(px.shape);
    const bool contiguous = !px.planar || (offset == 0 && count == total);

    const StoredValue sv{
        px.bits_stored >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << px.bits_stored) - 1,
        px.bits_stored, px.is_signed};
    std::int64_t lo = 0, hi = 0;
    if (contiguous && px.bits_allocated == 16) {
        minmax_run(reinterpret_cast<const std::uint16_t*>(px.data) + offset, count, sv, lo, hi);
    } else if (contiguous && px.bits_allocated == 8) {
        minmax_run(px.data + offset, count, sv, lo, hi);
    } else {
        lo = std::numeric_limits<std::int64_t>::max();
        hi = std::numeric_limits<std::int64_t>::min();
        for (std::size_t l = 0; l < count; ++l) {
            const std::int64_t v = sv(raw_at(px, physical(px, offset + l)));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    Stretch stretch{0, 0, window};
    stretch.lo = stretch.clip(static_cast<double>(lo));
    stretch.hi = stretch.clip(static_cast<double>(hi));
    const ValueMap map(px, sv, stretch);
    const auto cell = [&](std::size_t logical) { return map.at(physical(px, logical)); };

    if (shape.size() == 2) {
        RgbImage out = RgbImage::allocate(shape[1], shape[0]);
        if (!(px.samples == 1 && map_contiguous(px, map, offset, count, out.pixels.get(), 3))) {
            for (std::size_t i = 0; i < count; ++i) fill_grey(out, i, cell(offset + i));
        }
        return out;
    }
    if (shape.size() == 3 && (shape[2] == 3 || shape[2] == 4)) {
        const std::size_t channels = shape[2];
        const std::size_t n = shape[0] * shape[1];
        RgbImage out = RgbImage::allocate(shape[1], shape[0]);
        std::uint8_t* o = out.pixels.get();
        if (channels == 3 && !px.planar && map_contiguous(px, map, 0, count, o, 1)) return out;
        if (channels == 3 && px.planar && px.samples == 3 && total == count &&
            px.bits_allocated == 8) {
            const std::uint8_t* lut = map.table();
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint8_t* plane = px.data + c * n;
                for (std::size_t i = 0; i < n; ++i) o[3 * i + c] = lut[plane[i]];
            }
            return out;
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < 3; ++c) o[3 * i + c] = cell(i * channels + c);
        }
        return out;
    }
    // Any other shape: rows are the first dimension, everything else joined into columns, and the
    // 8-bit values stretched once more.
    std::vector<std::uint8_t> flat(count);
    for (std::size_t i = 0; i < count; ++i) flat[i] = cell(offset + i);
    const auto [mn, mx] = std::minmax_element(flat.begin(), flat.end());
    const Stretch again{static_cast<double>(*mn), static_cast<double>(*mx), std::nullopt};
    std::uint8_t table[256];
    for (int v = 0; v < 256; ++v) table[v] = again(v);
    RgbImage out = RgbImage::allocate(count / shape[0], shape[0]);
    for (std::size_t i = 0; i < count; ++i) fill_grey(out, i, table[flat[i]]);
    return out;
}

std::string transfer_syntax_name(E_TransferSyntax xfer) {
    const DcmXfer x(xfer);
    return fmt::format("{} ({})", x.getXferName(), x.getXferID());
}

}  // namespace

PixelDecodeError::PixelDecodeError(const std::string& underlying)
    : std::runtime_error(kDecodeFailure + underlying) {}

void register_pixel_decoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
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
    return Window{center - width / 2, center + width / 2};
}

double Stretch::clip(double v) const {
    return window ? std::min(std::max(v, window->low), window->high) : v;
}

std::uint8_t Stretch::operator()(double v) const {
    if (hi <= lo) return 0;
    // The lookup tables also hold entries for values the image does not contain; keeping those in
    // [lo, hi] keeps every conversion to 8 bits in range.
    const double c = std::clamp(clip(v), lo, hi);
    return static_cast<std::uint8_t>((c - lo) / (hi - lo) * 255.0);
}

RgbImage _dataset_to_image(DcmDataset& dataset) {
    register_pixel_decoders();
    DcmItem* item = _image_item(dataset);
    if (item == nullptr) throw PixelDecodeError("the data set has no Pixel Data");
    const E_TransferSyntax original = dataset.getOriginalXfer();
    const OFCondition status = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
    if (status.bad())
        throw PixelDecodeError(
            fmt::format("{} (transfer syntax {})", status.text(), transfer_syntax_name(original)));
    const Layout px = read_layout(dataset, *item);
    return render(px, _apply_windowing(*item));
}

}  // namespace zovik
