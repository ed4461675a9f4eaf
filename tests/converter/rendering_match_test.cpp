// The JPG of each kind of image set beside DCMTK's own rendering of the same file (dcmj2pnm):
// the display window of the file, or DCMTK's min-max window for grey images without one, and
// the frame the converter picks. The fixtures are generated here; each fills the frame with
// smooth ramps so that JPEG's own error stays small.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "converter/dicom_converter.h"
#include "converter_test_support.h"
#include "runtime/config.h"

namespace zovik {
namespace {
namespace fs = std::filesystem;
using namespace zovik::testing;

// A decoded reference picture, row by row with interleaved channels. Zero channels means that the
// file had neither of the two supported signatures.
struct Pnm {
    std::size_t width = 0, height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;
};

// Binary PGM (P5) or PPM (P6) with 8-bit samples.
Pnm read_pnm(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Pnm p;
    std::string magic;
    in >> magic;
    // Any other signature gives 0 channels, which makes the pixel buffer empty and fails the check
    // at the end of the function.
    p.channels = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
    // Header numbers may be separated by any white space and by comment lines starting with '#'.
    // The loop skips several comments in a row and then leaves the stream at the next digit.
    const auto next_number = [&in] {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            in >> std::ws;
        }
        std::size_t v = 0;
        in >> v;
        return v;
    };
    p.width = next_number();
    p.height = next_number();
    const std::size_t max = next_number();
    // Exactly one white space byte separates the maximum from the samples. Skipping with std::ws
    // would be wrong here, because a first sample of 10 or 32 looks like white space and would be
    // swallowed, shifting the whole picture.
    in.get();
    EXPECT_EQ(max, 255u) << path;
    p.pixels.resize(p.width * p.height * std::size_t(p.channels));
    in.read(reinterpret_cast<char*>(p.pixels.data()), std::streamsize(p.pixels.size()));
    // A file that ends early sets the stream's fail state, so this catches truncated pixel data as
    // well as an unknown signature.
    EXPECT_TRUE(p.channels && in) << "not a readable PNM: " << path;
    return p;
}

// A grey ramp: value = lo + (hi - lo) * (column + row) / (columns + rows - 2).
ImageSpec grey_ramp(std::uint16_t rows, std::uint16_t columns, std::int64_t lo, std::int64_t hi,
                    std::uint16_t bits_stored, int frames = 1) {
    ImageSpec s;
    s.rows = rows;
    s.columns = columns;
    s.frames = frames;
    // Samples of more than 8 bits are stored in 16-bit words. The sign follows from the lower
    // bound, so a ramp that starts below zero becomes a signed image.
    s.bits_allocated = bits_stored > 8 ? 16 : 8;
    s.bits_stored = bits_stored;
    s.is_signed = lo < 0;
    for (int f = 0; f < frames; ++f)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                // Each frame has its own direction, so a wrong frame shows.
                const int t = f % 2 ? (columns - 1 - c) + r : c + r;
                // Multiplying before dividing keeps the ramp smooth in integer arithmetic. For 48
                // x 64 the divisor is 110, so 300..3500 rises by about 29 per step. Adding f
                // shifts each frame by one more level, so hi + frames - 1 must still fit in the
                // stored bits. The picture needs more than one pixel, or the divisor is zero.
                s.values.push_back(lo + (hi - lo) * t / (rows + columns - 2) + f);
            }
    return s;
}

// Colour ramps; every frame is tinted differently.
ImageSpec colour_ramp(std::uint16_t rows, std::uint16_t columns, int frames = 1) {
    ImageSpec s;
    s.rows = rows;
    s.columns = columns;
    s.frames = frames;
    s.samples = 3;
    s.bits_allocated = s.bits_stored = 8;
    s.photometric = "RGB";
    // Red grows with the column, green with the row, and blue is constant within a frame: 40, 137,
    // 234, 75 for the first four. The step of 97 is odd, so blue does not repeat within 256
    // frames. Rows and columns must both be at least 2 because of the divisions.
    for (int f = 0; f < frames; ++f)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                s.values.insert(s.values.end(), {255 * c / (columns - 1), 255 * r / (rows - 1),
                                                 (f * 97 + 40) % 256});
    return s;
}

// The same picture stored as YCbCr (BT.601), 4:4:4 or with chroma shared by pairs; full range, or
// the partial range (Y 16..235, chroma 16..240) of YBR_PARTIAL_422.
void to_ybr(DcmDataset& ds, const ImageSpec& rgb, bool pairs, bool partial = false) {
    // Expects a data set already built from the same RGB spec. Only the photometric interpretation
    // and the pixel bytes are replaced; size, frames and samples per pixel stay as they were.
    std::vector<Uint8> bytes;
    const std::size_t n = rgb.values.size() / 3;
    std::vector<double> y(n), cb(n), cr(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = double(rgb.values[3 * i]), g = double(rgb.values[3 * i + 1]),
                     b = double(rgb.values[3 * i + 2]);
        y[i] = 0.299 * r + 0.587 * g + 0.114 * b;
        cb[i] = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
        cr[i] = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
    }
    // Compresses full range into partial range: Y 255 becomes 16 + 219 = 235, and a chroma offset
    // of 127.5 from the centre becomes 112, giving 240. Chroma is scaled around 128 so that grey
    // stays grey.
    if (partial)
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = 16 + y[i] * 219 / 255;
            cb[i] = 128 + (cb[i] - 128) * 224 / 255;
            cr[i] = 128 + (cr[i] - 128) * 224 / 255;
        }
    // The clamp is needed at the edge of the range: pure red has Cr 128 + 127.5 = 255.5, which
    // rounds to 256 and would wrap to 0 as a byte. The bounds are long because std::lround returns
    // long and std::clamp wants one type.
    const auto byte = [](double v) { return Uint8(std::clamp(std::lround(v), 0L, 255L)); };
    if (!pairs) {
        for (std::size_t i = 0; i < n; ++i)
            bytes.insert(bytes.end(), {byte(y[i]), byte(cb[i]), byte(cr[i])});
    } else {
        // Two neighbouring pixels keep their own Y and share the average of their chroma, so six
        // bytes become four. Pairs are taken straight through the list, so the width has to be
        // even or a pair would span two rows.
        for (std::size_t i = 0; i + 1 < n; i += 2)
            bytes.insert(bytes.end(), {byte(y[i]), byte(y[i + 1]), byte((cb[i] + cb[i + 1]) / 2),
                                       byte((cr[i] + cr[i + 1]) / 2)});
    }
    // The label has to agree with the byte layout written below. The partial label names a 4:2:2
    // layout, so partial is meant to be passed together with pairs.
    ds.putAndInsertString(DCM_PhotometricInterpretation, partial ? "YBR_PARTIAL_422"
                                                         : pairs ? "YBR_FULL_422"
                                                                 : "YBR_FULL");
    ds.putAndInsertUint8Array(DCM_PixelData, bytes.data(),
                              static_cast<unsigned long>(bytes.size()));
}

// An 8-bit index image through 256-entry, 16-bit palettes (a warm colour scale).
void to_palette(DcmDataset& ds) {
    ds.putAndInsertString(DCM_PhotometricInterpretation, "PALETTE COLOR");
    const Uint16 descriptor[] = {256, 0, 16};
    std::vector<Uint16> red(256), green(256), blue(256);
    // Multiplying by 257 spreads 8 bits over 16 exactly: 255 * 257 = 65535, and the high byte
    // equals the original level. Red rises twice as fast and stays full from index 128 on; index
    // 100 becomes red 200, green 100, blue 155.
    for (int i = 0; i < 256; ++i) {
        red[i] = Uint16(std::min(255, i * 2) * 257);
        green[i] = Uint16(i * 257);
        blue[i] = Uint16((255 - i) * 257);
    }
    const std::pair<DcmTagKey, DcmTagKey> tags[] = {
        {DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData},
        {DCM_GreenPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableData},
        {DCM_BluePaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableData}};
    const std::vector<Uint16>* tables[] = {&red, &green, &blue};
    // The three channels share one descriptor. The count of 256 must match both its first entry
    // and the table sizes.
    for (int i = 0; i < 3; ++i) {
        ds.putAndInsertUint16Array(tags[i].first, descriptor, 3);
        ds.putAndInsertUint16Array(tags[i].second, tables[i]->data(), 256);
    }
}

// One comparison. The data set comes from a function, so it is built when the case runs. The
// options go to dcmj2pnm ahead of the file names; an empty encoder means the file is used as
// saved.
struct Case {
    const char* name;
    std::function<std::unique_ptr<DcmDataset>()> make;
    std::vector<std::string> dcmj2pnm;  // rendering options
    std::vector<std::string> encoder;   // program that recodes the file, when any
};

class RenderingMatchTest : public ::testing::Test {
  protected:
    // The output directories must be set before a converter runs, so that results land in the
    // scratch directory. JPG output is on because the test reads it back; PDF output is not
    // needed.
    void SetUp() override {
        dir_ = fresh_dir("match");
        ConfigManager cm;
        cm.update({{"images_directory", (dir_ / "image").string()},
                   {"pdfs_directory", (dir_ / "pdf").string()},
                   {"save_jpg_enabled", true},
                   {"save_pdf_enabled", false}});
    }
    fs::path dir_;
};

TEST_F(RenderingMatchTest, JpgMatchesDcmtksRendering) {
    // Option +Wm asks DCMTK for a min-max window and +Wi 1 for the first window in the file. Where
    // a case has several frames, +F counts from 1 while the converter picks index frames / 2, so
    // the option is frames / 2 + 1: 2 for three frames, 3 for four or five, 6 for ten.
    const std::vector<std::string> min_max = {"+Wm"}, file_window = {"+Wi", "1"};
    const Case cases[] = {
        {"MONOCHROME2 12-bit without a window",
         [] { return make_image_dataset(grey_ramp(48, 64, 300, 3500, 12)); },
         min_max,
         {}},
        {"MONOCHROME1 8-bit without a window",
         [] {
             ImageSpec s = grey_ramp(48, 64, 20, 230, 8);
             s.photometric = "MONOCHROME1";
             return make_image_dataset(s);
         },
         min_max,
         {}},
        {"MONOCHROME1 with a window",
         [] {
             ImageSpec s = grey_ramp(48, 64, 0, 4000, 12);
             s.photometric = "MONOCHROME1";
             s.window_center = "1500";
             s.window_width = "2000";
             return make_image_dataset(s);
         },
         file_window,
         {}},
        {"CT with rescale and a window",
         [] {
             ImageSpec s = grey_ramp(48, 64, 0, 2400, 12);  // -1024 .. 1376 HU
             s.rescale_intercept = "-1024";
             s.rescale_slope = "1";
             s.window_center = "40";
             s.window_width = "400";
             return make_image_dataset(s);
         },
         file_window,
         {}},
        {"CT with rescale and a window, JPEG lossless",
         [] {
             ImageSpec s = grey_ramp(48, 64, 0, 2400, 12);
             s.rescale_intercept = "-1024";
             s.rescale_slope = "1";
             s.window_center = "40";
             s.window_width = "400";
             return make_image_dataset(s);
         },
         file_window,
         {"dcmcjpeg", "+el"}},
        {"MONOCHROME1 without a window, JPEG lossless",
         [] {
             ImageSpec s = grey_ramp(48, 64, 100, 3900, 12);
             s.photometric = "MONOCHROME1";
             return make_image_dataset(s);
         },
         min_max,
         {"dcmcjpeg", "+el"}},
        {"signed CT with a fractional rescale, three frames",
         [] {
             // The rescale halves the values and the window covers about -500..500, while the ramp
             // spans about -1000..1000. Roughly half of the value range is therefore clipped, and
             // a skipped rescale would change the picture visibly.
             ImageSpec s = grey_ramp(48, 64, -2000, 2000, 16, 3);
             s.rescale_intercept = "-0.5";
             s.rescale_slope = "0.5";
             s.window_center = "0";
             s.window_width = "1000";
             return make_image_dataset(s);
         },
         {"+Wi", "1", "+F", "2"},
         {}},
        {"Bits Stored 12 under High Bit 15",
         [] {
             ImageSpec s = grey_ramp(48, 64, 100, 4000, 12);
             s.high_bit = 15;
             return make_image_dataset(s);
         },
         min_max,
         {}},
        {"grey, five frames: the middle one",
         [] { return make_image_dataset(grey_ramp(48, 64, 0, 1000, 12, 5)); },
         {"+Wm", "+F", "3"},
         {}},
        {"PALETTE COLOR",
         [] {
             // The grey ramp serves as the index image: running from 0 to 255, it visits both ends
             // of the tables.
             auto ds = make_image_dataset(grey_ramp(48, 64, 0, 255, 8));
             to_palette(*ds);
             return ds;
         },
         {},
         {}},
        {"YBR_FULL",
         [] {
             // The RGB spec is kept because to_ybr computes the new bytes from it; the data set is
             // first built as valid RGB and then rewritten.
             const ImageSpec rgb = colour_ramp(48, 64);
             auto ds = make_image_dataset(rgb);
             to_ybr(*ds, rgb, false);
             return ds;
         },
         {},
         {}},
        {"YBR_FULL_422 uncompressed",
         [] {
             const ImageSpec rgb = colour_ramp(48, 64);
             auto ds = make_image_dataset(rgb);
             to_ybr(*ds, rgb, true);
             return ds;
         },
         {},
         {}},
        {"YBR_PARTIAL_422 uncompressed",
         [] {
             const ImageSpec rgb = colour_ramp(48, 64);
             auto ds = make_image_dataset(rgb);
             // The first flag selects shared chroma and the second the partial range, as this
             // photometric interpretation requires both.
             to_ybr(*ds, rgb, true, true);
             return ds;
         },
         {},
         {}},
        {"grey, five frames, JPEG lossless",
         [] { return make_image_dataset(grey_ramp(48, 64, 0, 1000, 12, 5)); },
         {"+Wm", "+F", "3"},
         {"dcmcjpeg", "+el"}},
        {"RGB, 4 frames, RLE",
         [] { return make_image_dataset(colour_ramp(48, 64, 4)); },
         {"+F", "3"},
         {"dcmcrle"}},
        {"RGB, 3 frames, JPEG baseline (YBR_FULL_422 inside)",
         [] { return make_image_dataset(colour_ramp(48, 64, 3)); },
         {"+F", "2"},
         {"dcmcjpeg", "+eb"}},
        {"YBR_FULL in RLE",
         [] {
             const ImageSpec rgb = colour_ramp(48, 64);
             auto ds = make_image_dataset(rgb);
             to_ybr(*ds, rgb, false);
             return ds;
         },
         {},
         {"dcmcrle"}},
        {"planar RGB",
         [] {
             ImageSpec s = colour_ramp(48, 64);
             s.planar = true;
             return make_image_dataset(s);
         },
         {},
         {}},
        {"RGB, 2 frames",
         [] { return make_image_dataset(colour_ramp(48, 64, 2)); },
         {"+F", "2"},
         {}},
        {"RGB, 10 frames of 256 x 256",
         [] { return make_image_dataset(colour_ramp(256, 256, 10)); },
         {"+F", "6"},
         {}},
    };
    // One case's failure ends that case only.
    const auto check = [this](const Case& c) {
        auto ds = c.make();
        fs::path src = dir_ / "source.dcm";
        save_dicom(*ds, src);
        // Recoding is done by an external tool on the saved file, which gives real compressed
        // pixel data.
        if (!c.encoder.empty()) {
            const fs::path coded = dir_ / "coded.dcm";
            std::vector<std::string> argv = c.encoder;
            argv.insert(argv.end(), {src.string(), coded.string()});
            const auto run = run_tool(argv);
            ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
            // From here on the reference tool and the converter read the same coded file. Any loss
            // from a lossy encoder is thus in both pictures and does not count as a difference.
            src = coded;
        }
        // The order of arguments matters: program, rendering options, input, output. The reference
        // file is overwritten by each case.
        std::vector<std::string> argv = {"dcmj2pnm"};
        argv.insert(argv.end(), c.dcmj2pnm.begin(), c.dcmj2pnm.end());
        const fs::path reference = dir_ / "reference.pnm";
        argv.insert(argv.end(), {src.string(), reference.string()});
        const auto run = run_tool(argv);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        const Pnm want = read_pnm(reference);

        const ConversionResult r = DicomConverter().convert(src);
        // The status is asserted before r.jpg is dereferenced, as a failed conversion may leave no
        // path there.
        ASSERT_EQ(r.status, "ok") << r.message;
        const DecodedJpeg got = read_jpeg(*r.jpg);
        // Equal sizes are required before the pixel loop, which walks both buffers with the
        // reference's dimensions.
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        // Sums the absolute difference over three channels. A grey reference has one sample per
        // pixel, which is compared with each of the three JPEG channels. For 48 x 64 the average
        // covers 9216 samples, so the sum must stay below 18432. Picking a neighbouring colour
        // frame would fail: blue 40 instead of 137 alone adds 97 / 3, about 32 levels on average.
        double diff = 0;
        for (std::size_t i = 0; i < want.width * want.height; ++i)
            for (int ch = 0; ch < 3; ++ch)
                diff +=
                    std::abs(int(got.pixels[3 * i + ch]) -
                             int(want.pixels[want.channels * i + (want.channels == 3 ? ch : 0)]));
        // JPEG at quality 95 on smooth ramps stays within about one level on average.
        EXPECT_LT(diff / double(want.width * want.height * 3), 2.0);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

}  // namespace
}  // namespace zovik
