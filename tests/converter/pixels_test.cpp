// Decoding, middle frame, display window, 8-bit stretch and output shapes, on small arrays.
#include "converter/pixels.h"

#include <gtest/gtest.h>

#include "converter_test_support.h"

namespace zovik {
namespace {

using testing::ImageSpec;
using testing::make_image_dataset;

// Returns one level per pixel, taken from the first of its three bytes. The equality check is an
// EXPECT, so a coloured pixel fails the test with its index but the walk goes on and the caller
// still gets a full-length list to compare.
std::vector<int> grey_values(const RgbImage& img) {
    std::vector<int> out;
    for (std::size_t i = 0; i < img.width * img.height; ++i) {
        // Pixels are interleaved with no row padding, so pixel i starts at byte 3 * i; pixel 2 is
        // bytes 6 to 8.
        const std::uint8_t* p = img.pixels.get() + 3 * i;
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << "pixel " << i << " is not grey";
        out.push_back(p[0]);
    }
    return out;
}

// Keeps the three channels apart, for tests where colour matters. The bytes are widened to int so
// that a failed comparison prints numbers instead of characters.
std::vector<int> rgb_values(const RgbImage& img) {
    return std::vector<int>(img.pixels.get(), img.pixels.get() + img.size_bytes());
}

// Builds a grey image whose width is the number of values. Rows and frames keep the ImageSpec
// defaults, and the callers expect a height of 1. The count is cast to 16 bits, so a list must
// stay below 65536 values.
ImageSpec row_of(std::vector<std::int64_t> values, std::uint16_t bits_allocated = 16,
                 std::uint16_t bits_stored = 16, bool is_signed = false) {
    ImageSpec s;
    // The size has to be read before the list is moved into the spec at the end; afterwards the
    // parameter no longer holds the values.
    s.columns = static_cast<std::uint16_t>(values.size());
    s.bits_allocated = bits_allocated;
    s.bits_stored = bits_stored;
    s.is_signed = is_signed;
    s.values = std::move(values);
    return s;
}

// One image and the grey levels it must render to. The test that compares two renderings with each
// other leaves the expected list empty.
struct GreyCase {
    const char* name;
    ImageSpec spec;
    std::vector<int> expected;
};

// Takes the spec by value and returns it, so these helpers can be nested around row_of in a table.
// Centre and width are optional separately, which lets a case give one without the other. The
// photometric interpretation is overwritten on each call, so a value set earlier is lost unless it
// is passed again.
ImageSpec with_window(ImageSpec s, std::optional<std::string> center,
                      std::optional<std::string> width, std::string photometric = "MONOCHROME2") {
    s.window_center = std::move(center);
    s.window_width = std::move(width);
    s.photometric = std::move(photometric);
    return s;
}

// The intercept comes before the slope. Both are strings, so swapping them compiles: "-1024", "1"
// means stored value * 1 - 1024.
ImageSpec rescaled(ImageSpec s, std::string intercept, std::string slope) {
    s.rescale_intercept = std::move(intercept);
    s.rescale_slope = std::move(slope);
    return s;
}

// Moves the top stored bit while the listed values stay plain numbers. With 12 bits stored and
// High Bit 15, the sample sits in bits 4 to 15, yet 0x0400 must still count as 1024: 1024 * 255 /
// 4095 = 63.8, shown as 63.
ImageSpec high_bit(ImageSpec s, std::uint16_t bit) {
    s.high_bit = bit;
    return s;
}

TEST(PixelsTest, WindowAndStretchOnSmallArrays) {
    // Without a usable window the level is (v - min) * 255 / (max - min), truncated: 1 in 0..3
    // gives 85. For MONOCHROME1 the inversion comes before the truncation. Window 20/21 starts at
    // 9.5, so 10 maps to 0.5 * 255 / 20 = 6.375 and inverts to 248.6, shown as 248; inverting the
    // truncated 6 would give 249. Signed 12-bit 0x0FFF is -1, which lies 2047 above the minimum of
    // -2048 and gives 127.
    const GreyCase cases[] = {
        {"no window: min black, max white", row_of({0, 1, 2, 3}), {0, 85, 170, 255}},
        {"constant image is black", row_of({7, 7, 7, 7}), {0, 0, 0, 0}},
        // The linear window: (v - (c - 0.5 - (w - 1) / 2)) * 255 / (w - 1), clipped to 0..255 and
        // truncated; the window's bounds, not the image's values, become black and white.
        {"window clips both ends",
         with_window(row_of({0, 10, 20, 30, 40}), "20", "21"),
         {0, 6, 133, 255, 255}},
        {"values inside a wide window are not stretched",
         with_window(row_of({-450, 100, 300}, 16, 16, true), "100", "1101"),
         {0, 127, 173}},
        {"multi-valued window uses the first",
         with_window(row_of({0, 40, 80, 120}), "40\\400", "81\\800"),
         {1, 129, 255, 255}},
        {"width zero is ignored", with_window(row_of({0, 50, 100}), "50", "0"), {0, 127, 255}},
        {"negative width is ignored",
         with_window(row_of({0, 50, 100}), "50", "-10"),
         {0, 127, 255}},
        {"non-numeric window is ignored",
         with_window(row_of({0, 50, 100}), "abc", "10"),
         {0, 127, 255}},
        {"centre without width is ignored",
         with_window(row_of({0, 50, 100}), "50", std::nullopt),
         {0, 127, 255}},
        {"MONOCHROME1 shows its lowest value white",
         with_window(row_of({0, 1, 3}), std::nullopt, std::nullopt, "MONOCHROME1"),
         {255, 170, 0}},
        {"MONOCHROME1 with a window",
         with_window(row_of({0, 10, 20, 30, 40}), "20", "21", "MONOCHROME1"),
         {255, 248, 121, 0, 0}},
        {"signed 16-bit", row_of({-1000, 0, 1000}, 16, 16, true), {0, 127, 255}},
        {"unused high bits are masked", row_of({0xF000, 0x0FFF, 0xA005}, 16, 12), {0, 255, 0}},
        {"signed 12-bit is sign-extended",
         row_of({0x0800, 0x07FF, 0x0FFF}, 16, 12, true),
         {0, 255, 127}},
        {"12 bits stored under High Bit 15",
         high_bit(row_of({0, 0x0400, 0x0800, 0x0FFF}, 16, 12), 15),
         {0, 63, 127, 255}},
        {"8-bit", row_of({0, 255, 128}, 8, 8), {0, 255, 128}},
        {"1-bit", row_of({0, 1, 1, 0, 1, 0, 0, 0, 1}, 1, 1), {0, 255, 255, 0, 255, 0, 0, 0, 255}},
        {"32-bit", row_of({0, 100000, 200000}, 32, 32), {0, 127, 255}},
        {"signed window below zero",
         with_window(row_of({-300, -100, 0, 200}, 16, 16, true), "-100", "201"),
         {0, 128, 255, 255}},
        // A CT slice: stored 0..2048 with intercept -1024 is -1024..1024 HU; the window 40/400
        // reads the rescaled values, so 1064 (40 HU) is mid-grey and 0 (air) black.
        {"rescale applies before the window",
         with_window(rescaled(row_of({0, 864, 1064, 1264, 2048}), "-1024", "1"), "40", "401"),
         {0, 0, 127, 255, 255}},
        {"rescale slope before the window",
         with_window(rescaled(row_of({0, 10, 20}), "0", "10"), "100", "101"),
         {0, 128, 255}},
    };
    // The trace puts the case name into each failure message of the loop body, since the cases
    // share the same assertion lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = make_image_dataset(c.spec);
        const RgbImage img = _dataset_to_image(*ds);
        // Width comes from the number of values and height must be 1, which also catches a result
        // with rows and columns swapped.
        EXPECT_EQ(img.width, c.spec.values.size());
        EXPECT_EQ(img.height, 1u);
        EXPECT_EQ(grey_values(img), c.expected);
    }
}

// The three layouts describe the same two pixels, (0, 10, 20) and (30, 40, 50), so one expected
// list serves them all. A stretch would turn 50 into 255, and reading planes as interleaved pixels
// would change the order.
TEST(PixelsTest, ColourIsNeitherWindowedNorStretchedAndPlanarDataIsInterleaved) {
    struct Case {
        const char* name;
        bool planar;
        std::uint16_t bits;
        std::vector<int> expected;
    };
    const Case cases[] = {{"RGB interleaved", false, 8, {0, 10, 20, 30, 40, 50}},
                          {"RGB planar", true, 8, {0, 10, 20, 30, 40, 50}},
                          // 16 bits scale to 8 by their depth (v * 256 -> v), not by min and max.
                          {"RGB planar 16-bit", true, 16, {0, 10, 20, 30, 40, 50}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec s;
        s.rows = 1;
        s.columns = 2;
        s.samples = 3;
        s.bits_allocated = s.bits_stored = c.bits;
        // The values below are listed pixel by pixel in the planar cases too; the flag alone asks
        // for separate colour planes in the data set.
        s.planar = c.planar;
        s.photometric = "RGB";
        s.values = {0, 10, 20, 30, 40, 50};
        // The scaled samples run up to 50 * 256 = 12800, far below the 16-bit maximum. A min-max
        // stretch would make that largest sample 255, while scaling by depth brings it back to 50.
        if (c.bits == 16)
            for (auto& v : s.values) v *= 256;
        // A narrow window on purpose: if it were applied to colour, 30, 40 and 50 would all become
        // 255. The unchanged samples show that it is ignored.
        s.window_center = "10";
        s.window_width = "2";
        auto ds = make_image_dataset(s);
        const RgbImage img = _dataset_to_image(*ds);
        EXPECT_EQ(img.width, 2u);
        EXPECT_EQ(img.height, 1u);
        EXPECT_EQ(rgb_values(img), c.expected);
    }
}

// Both cases are one row of two pixels. The full-sampling case uses strongly coloured pixels, so a
// swapped Cb and Cr would show, while the 4:2:2 case checks how luma and shared chroma are laid
// out.
TEST(PixelsTest, ColourModelsBecomeRgb) {
    struct Case {
        const char* name;
        std::string photometric;
        std::vector<std::int64_t> values;  // one row of two pixels, as stored
        std::vector<int> expected;         // RGB
    };
    const Case cases[] = {
        // Y 76, Cb 85, Cr 255 is red; Y 150, Cb 44, Cr 21 is green (full-range BT.601).
        {"YBR_FULL", "YBR_FULL", {76, 85, 255, 150, 44, 21}, {254, 0, 0, 0, 255, 1}},
        // 4:2:2 stores Y Y Cb Cr for each pair of pixels (set below).
        {"YBR_FULL_422", "YBR_FULL_422", {0, 0, 0, 0, 0, 0}, {76, 76, 76, 150, 150, 150}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec s;
        s.columns = 2;
        s.samples = 3;
        s.bits_allocated = s.bits_stored = 8;
        s.photometric = c.photometric;
        s.values = c.values;
        auto ds = make_image_dataset(s);
        // Subsampled data takes four bytes for two pixels where full sampling takes six, so the
        // six zeros from the spec only serve to build the data set and are replaced here.
        if (c.photometric.ends_with("_422")) {  // four bytes hold both pixels
            // Chroma 128 means no colour, so each pixel becomes grey at its own Y: 76 and 150. If
            // the order were read as Y Cb Cr, the second luma would be taken for chroma and tint
            // the first pixel.
            const Uint8 bytes[] = {76, 150, 128, 128};
            ds->putAndInsertUint8Array(DCM_PixelData, bytes, 4);
        }
        const RgbImage img = _dataset_to_image(*ds);
        // Asserted, not just expected, because the loop below indexes the six expected levels with
        // positions taken from the result.
        ASSERT_EQ(img.width, 2u);
        const auto got = rgb_values(img);
        // DCMTK converts with integer coefficients: a few levels off the exact formula.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 3) << i;
    }
}

// The stored values 0, 1 and 2 are table indices, not brightness. Each one selects a different
// primary, so an exchanged table or a shifted index changes the output.
TEST(PixelsTest, PaletteColourGoesThroughItsTables) {
    ImageSpec s;
    s.columns = 3;
    s.bits_allocated = s.bits_stored = 8;
    s.photometric = "PALETTE COLOR";
    s.values = {0, 1, 2};
    auto ds = make_image_dataset(s);
    // Three entries from index 0, 16 bits each: red, green, blue.
    const Uint16 descriptor[] = {3, 0, 16};
    // Entries are 16 bits deep and come out as 8-bit levels: 0xFFFF becomes 255 and 0x8000 becomes
    // 128. The half-bright blue tells real scaling apart from a plain on or off result.
    const Uint16 red[] = {0xFFFF, 0, 0}, green[] = {0, 0xFFFF, 0}, blue[] = {0, 0, 0x8000};
    // The arrays decay to pointers inside the tuples and lose their length, so the count of 3 is
    // spelled out in the insert calls and has to match both the arrays and the first descriptor
    // entry.
    for (const auto& [d, data, values] : {std::tuple{DCM_RedPaletteColorLookupTableDescriptor,
                                                     DCM_RedPaletteColorLookupTableData, red},
                                          std::tuple{DCM_GreenPaletteColorLookupTableDescriptor,
                                                     DCM_GreenPaletteColorLookupTableData, green},
                                          std::tuple{DCM_BluePaletteColorLookupTableDescriptor,
                                                     DCM_BluePaletteColorLookupTableData, blue}}) {
        ds->putAndInsertUint16Array(d, descriptor, 3);
        ds->putAndInsertUint16Array(data, values, 3);
    }
    EXPECT_EQ(rgb_values(_dataset_to_image(*ds)),
              (std::vector<int>{255, 0, 0, 0, 255, 0, 0, 0, 128}));
}

// The frame shown is number frames / 2, counted from 0: index 1 of two or three frames, index 2 of
// five. The outer frames listed here rise from left to right and the middle one falls, so picking
// a wrong frame swaps black and white.
TEST(PixelsTest, MiddleFrameOfGreyMultiFrame) {
    struct Case {
        int frames;
        std::vector<std::int64_t> values;  // frames of 1 x 2
        std::vector<int> expected;
    };
    // The stretch must use the chosen frame's own minimum and maximum. In the five-frame case the
    // middle frame is 7, 3 and 3 has to be black; with the range of all frames, 0..7, it would be
    // 109.
    const Case cases[] = {
        {2, {0, 1, /*index 1*/ 9, 0}, {255, 0}},
        {3, {0, 1, /*index 1*/ 5, 0, 0, 9}, {255, 0}},
        {5, {0, 1, 0, 1, /*index 2*/ 7, 3, 0, 1, 0, 1}, {255, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        ImageSpec s;
        s.columns = 2;
        s.frames = c.frames;
        s.values = c.values;
        auto ds = make_image_dataset(s);
        const RgbImage img = _dataset_to_image(*ds);
        EXPECT_EQ(img.width, 2u);
        // Height 1 shows that the frames are not stacked below one another.
        EXPECT_EQ(img.height, 1u);
        EXPECT_EQ(grey_values(img), c.expected);
    }
}

// Only sizes are checked here, over combinations of frames and samples. Grey frames with three
// columns are the tricky case: 3 frames x 4 rows x 3 columns has the same array shape as several
// rows of RGB pixels, so the result must follow Samples per Pixel and not the last dimension.
TEST(PixelsTest, OutputShapesAreOneFrame) {
    struct Case {
        const char* name;
        int frames;
        std::uint16_t rows, columns, samples;
    };
    const Case cases[] = {
        {"one grey frame", 1, 4, 5, 1},
        {"grey frames: the middle one", 3, 4, 5, 1},
        {"one RGB frame", 1, 4, 5, 3},
        {"grey frames with three columns", 3, 4, 3, 1},
        {"several colour frames: the middle one", 2, 4, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec s;
        s.frames = c.frames;
        s.rows = c.rows;
        s.columns = c.columns;
        s.samples = c.samples;
        s.bits_allocated = s.bits_stored = 8;
        s.photometric = c.samples == 1 ? "MONOCHROME2" : "RGB";
        // The first factor is cast so that the whole product is computed in std::size_t. For the
        // last case it is 2 * 4 * 5 * 3 = 120 samples.
        const std::size_t n = std::size_t(c.frames) * c.rows * c.columns * c.samples;
        // The remainder keeps the samples within 8 bits whatever size a new case has.
        for (std::size_t i = 0; i < n; ++i) s.values.push_back(std::int64_t(i % 200));
        auto ds = make_image_dataset(s);
        const RgbImage img = _dataset_to_image(*ds);
        EXPECT_EQ(img.width, c.columns);
        EXPECT_EQ(img.height, c.rows);
    }
}

// Each frame is a single RGB pixel, so the middle frame is samples 3 to 5 of the list. Getting 40,
// 50, 60 back unchanged also shows that no stretch took place, which would have sent 40 to 0 and
// 60 to 255.
TEST(PixelsTest, MiddleFrameOfColourMultiFrameKeepsItsColours) {
    ImageSpec s;
    s.frames = 3;
    s.columns = 1;
    s.samples = 3;
    s.bits_allocated = s.bits_stored = 8;
    s.photometric = "RGB";
    s.values = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    auto ds = make_image_dataset(s);
    const RgbImage img = _dataset_to_image(*ds);
    ASSERT_EQ(img.width, 1u);
    ASSERT_EQ(img.height, 1u);
    EXPECT_EQ(rgb_values(img), (std::vector<int>{40, 50, 60}));
}

// A single native grey frame takes the one-pass path; the same frame as the middle one of three
// goes through DCMTK's general pipeline. Both must give the same levels.
TEST(PixelsTest, SingleFramesAndMiddleFramesRenderAlike) {
    // The expected lists are empty because the two renderings are compared with each other. Exact
    // levels are covered by the table of small arrays; these cases add deeper values and
    // combinations in which the two paths could round or clip differently.
    const GreyCase cases[] = {
        {"stretch", row_of({5, 900, 3000, 4095}, 16, 12), {}},
        {"window", with_window(row_of({0, 500, 1000, 1500, 2000}, 16, 12), "1000", "999"), {}},
        {"MONOCHROME1 stretch",
         with_window(row_of({0, 7, 100, 255}, 8, 8), std::nullopt, std::nullopt, "MONOCHROME1"),
         {}},
        {"MONOCHROME1 window",
         with_window(row_of({0, 500, 1000, 1500}, 16, 12), "700", "1000", "MONOCHROME1"),
         {}},
        {"signed rescaled window",
         with_window(rescaled(row_of({-2000, -30, 0, 45, 2000}, 16, 16, true), "-24", "2"), "40",
                     "400"),
         {}},
        {"High Bit 15", high_bit(row_of({3, 1000, 2000, 4000}, 16, 12), 15), {}},
        {"1-bit", row_of({1, 0, 0, 1, 1, 0, 1, 0}, 1, 1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto single = make_image_dataset(c.spec);
        // Copying the whole spec carries window, rescale, sign and bit layout over to the
        // multi-frame image, so the two inputs differ in nothing but the frames.
        ImageSpec three = c.spec;
        three.frames = 3;
        std::vector<std::int64_t> values;
        // Frame 1 repeats the single image; frames 0 and 2 are filled with its first value. A
        // constant frame renders as one flat level, so choosing an outer frame cannot match the
        // varied single image.
        for (int f = 0; f < 3; ++f)  // outer frames hold other values
            for (std::int64_t v : c.spec.values) values.push_back(f == 1 ? v : c.spec.values[0]);
        three.values = values;
        auto multi = make_image_dataset(three);
        // Comparing the lists compares their lengths too, so a result holding more than one frame
        // would fail here.
        EXPECT_EQ(grey_values(_dataset_to_image(*single)), grey_values(_dataset_to_image(*multi)));
    }
}

TEST(PixelsTest, FramesAboveTheSizeLimitAreRefusedBeforeDecoding) {
    // 16384 x 16384 at one bit: 33.5 MB stored, 268 megapixels decoded. The pixel data may be
    // short: nothing of it is read.
    auto ds = make_image_dataset(row_of({0, 1, 0, 1}, 1, 1));
    // The size is overwritten after the data set is built, so the header claims 268435456 pixels
    // while the data still holds four bits. A check placed after the data length check would
    // report the wrong error.
    ds->putAndInsertUint16(DCM_Rows, 16384);
    ds->putAndInsertUint16(DCM_Columns, 16384);
    try {
        _dataset_to_image(*ds);
        // Reached when the call returns normally. An exception of another type is not caught below
        // and fails the test through GoogleTest.
        ADD_FAILURE() << "no refusal";
    } catch (const ImageTooLargeError& e) {
        EXPECT_STREQ(e.what(),
                     "The image is 16384 x 16384 pixels (268.4 megapixels); images larger than "
                     "100 megapixels are refused.");
    }
    ds->putAndInsertUint16(DCM_Rows, 10000);  // exactly at the limit: read (and found short)
    ds->putAndInsertUint16(DCM_Columns, 10000);
    // 10000 x 10000 is 100 megapixels and still accepted, so the call gets as far as the length
    // check. At one bit per pixel it would need 12.5 MB, and four bits are there.
    EXPECT_THROW(_dataset_to_image(*ds), PixelDecodeError);
}

TEST(PixelsTest, ImageInsideThePrintSequenceUsesTheItemsWindow) {
    // Both print sequences must be searched, so the same steps run for each with a new data set.
    for (const DcmTagKey& seq : {DCM_BasicGrayscaleImageSequence, DCM_BasicColorImageSequence}) {
        DcmDataset ds;
        // If this window reached the image, 0, 1, 2, 3 could not come out as the even steps 0, 85,
        // 170, 255 expected from the first rendering below.
        ds.putAndInsertString(DCM_WindowCenter, "1");  // top level: not the image data set
        ds.putAndInsertString(DCM_WindowWidth, "1");
        // The data set owns the items; these pointers are only views and stay usable as long as ds
        // lives and the items are not removed. The empty item at index 0 makes sure the search
        // goes past an item without pixels.
        DcmItem* empty = nullptr;
        ASSERT_TRUE(ds.findOrCreateSequenceItem(seq, empty, 0)
                        .good());  // an item without pixels comes first
        DcmItem* item = nullptr;
        ASSERT_TRUE(ds.findOrCreateSequenceItem(seq, item, 1).good());
        testing::put_image(*item, row_of({0, 1, 2, 3}));
        // Compares addresses: the lookup has to return the item inside the data set itself, not
        // the top level and not the empty item.
        EXPECT_EQ(_image_item(ds), item);
        EXPECT_EQ(grey_values(_dataset_to_image(ds)), (std::vector<int>{0, 85, 170, 255}));
        testing::put_image(*item, with_window(row_of({0, 1, 2, 3}), "2", "2"));
        EXPECT_EQ(grey_values(_dataset_to_image(ds)), (std::vector<int>{0, 0, 127, 255}));
        // The same item is filled again below, so the window from the previous step is removed
        // first; the next rendering has to be a plain stretch.
        item->findAndDeleteElement(DCM_WindowCenter);
        item->findAndDeleteElement(DCM_WindowWidth);
        ImageSpec m1 = row_of({0, 1, 2, 3});
        m1.photometric = "MONOCHROME1";
        m1.rescale_intercept = "100";  // presentation values: not rescaled
        testing::put_image(*item, m1);
        EXPECT_EQ(grey_values(_dataset_to_image(ds)), (std::vector<int>{255, 170, 85, 0}));
    }
}

// Malformed pixel modules either render or fail with the decode text; none may crash, read out
// of bounds or overflow (this table also runs under the sanitizers).
TEST(PixelsTest, MalformedPixelModulesNeverCrash) {
    // Each case starts from a well-formed image and breaks it with edit, so the spec still gives
    // the size that a successful rendering must have.
    struct Case {
        const char* name;
        ImageSpec spec;
        std::function<void(DcmDataset&)> edit;
    };
    ImageSpec rgb;
    rgb.columns = 3;
    rgb.samples = 3;
    rgb.bits_allocated = rgb.bits_stored = 8;
    rgb.photometric = "RGB";
    rgb.values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Returns an edit that writes one text attribute. Key and value are captured by copy because
    // the edit runs later, from the table, when the arguments of this call are gone.
    const auto set = [](DcmTagKey key, std::string value) {
        return [key, value](DcmDataset& ds) { ds.putAndInsertString(key, value.c_str()); };
    };
    // The counterpart for attributes stored as unsigned 16-bit numbers, such as High Bit or
    // Samples per Pixel.
    const auto set16 = [](DcmTagKey key, Uint16 value) {
        return [key, value](DcmDataset& ds) { ds.putAndInsertUint16(key, value); };
    };
    const Case cases[] = {
        {"palette without tables", row_of({0, 1, 2}, 8, 8),
         set(DCM_PhotometricInterpretation, "PALETTE COLOR")},
        {"palette with a short table", row_of({0, 200, 255}, 8, 8),
         [](DcmDataset& ds) {
             ds.putAndInsertString(DCM_PhotometricInterpretation, "PALETTE COLOR");
             // The descriptor announces 256 entries but the tables hold two. The pixels 200 and
             // 255 are within the announced range and beyond the real data, so trusting the
             // descriptor would read past the end.
             const Uint16 descriptor[] = {256, 0, 16}, data[] = {1, 2};
             for (const auto& [d, t] : {std::pair{DCM_RedPaletteColorLookupTableDescriptor,
                                                  DCM_RedPaletteColorLookupTableData},
                                        std::pair{DCM_GreenPaletteColorLookupTableDescriptor,
                                                  DCM_GreenPaletteColorLookupTableData},
                                        std::pair{DCM_BluePaletteColorLookupTableDescriptor,
                                                  DCM_BluePaletteColorLookupTableData}}) {
                 ds.putAndInsertUint16Array(d, descriptor, 3);
                 ds.putAndInsertUint16Array(t, data, 2);
             }
         }},
        {"unknown photometric", row_of({0, 1, 2}), set(DCM_PhotometricInterpretation, "FOO")},
        {"three samples called MONOCHROME2", rgb,
         set(DCM_PhotometricInterpretation, "MONOCHROME2")},
        {"YBR_FULL_422 with an odd width", rgb, set(DCM_PhotometricInterpretation, "YBR_FULL_422")},
        {"High Bit above Bits Allocated", row_of({0, 1, 2}), set16(DCM_HighBit, 40)},
        {"High Bit below Bits Stored", row_of({0, 1, 2}, 16, 12), set16(DCM_HighBit, 3)},
        {"zero rescale slope", row_of({0, 1, 2}), set(DCM_RescaleSlope, "0")},
        {"huge rescale", row_of({0, 1, 65535}),
         [](DcmDataset& ds) {
             // Such values fit a double but no integer type, so a conversion to an integer without
             // a range check would be undefined behaviour.
             ds.putAndInsertString(DCM_RescaleSlope, "1e300");
             ds.putAndInsertString(DCM_RescaleIntercept, "-1e300");
         }},
        {"huge window", row_of({0, 1, 65535}),
         [](DcmDataset& ds) {
             ds.putAndInsertString(DCM_WindowCenter, "1e300");
             ds.putAndInsertString(DCM_WindowWidth, "1e300");
         }},
        {"frame count beyond the data", row_of({0, 1, 2}), set(DCM_NumberOfFrames, "2147483647")},
        {"frame count not a number", row_of({0, 1, 2}), set(DCM_NumberOfFrames, "abc")},
        {"modality LUT without data", row_of({0, 1, 2}),
         [](DcmDataset& ds) {
             DcmItem* lut = nullptr;
             ds.findOrCreateSequenceItem(DCM_ModalityLUTSequence, lut, 0);
             // Announces 4096 entries of 12 bits and adds no LUT Data, so a reader has to cope
             // with a table that is described but absent.
             const Uint16 descriptor[] = {4096, 0, 12};
             lut->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor, 3);
         }},
        {"two samples", rgb, set16(DCM_SamplesPerPixel, 2)},
        {"Bits Stored 0", row_of({0, 1, 2}), set16(DCM_BitsStored, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = make_image_dataset(c.spec);
        c.edit(*ds);
        try {
            const RgbImage img = _dataset_to_image(*ds);
            // The edits leave Rows and Columns alone, so a rendering must have the size of the
            // spec. With the frame count of 2147483647 this also means one frame and not a giant
            // stack.
            EXPECT_EQ(img.width * img.height, std::size_t(c.spec.columns) * c.spec.rows);
        } catch (const PixelDecodeError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Unable to decode DICOM pixel data."));
        }
    }
}

// Each case damages one attribute of a good 1 x 4 image of 16 bits, so the reported detail can be
// traced to that change. With 400 rows the image would need 400 * 4 * 2 = 3200 bytes, and 8 are
// there.
TEST(PixelsTest, UndecodableDataFailsWithTheDecodeText) {
    struct Case {
        const char* name;
        std::function<void(DcmDataset&)> edit;
        // A fragment that must occur somewhere in the message. It is kept short so that the rest
        // of the wording can change without breaking the test.
        const char* detail;
    };
    const Case cases[] = {
        {"no pixel data", [](DcmDataset& ds) { ds.findAndDeleteElement(DCM_PixelData); },
         "no Pixel Data"},
        {"pixel data too short", [](DcmDataset& ds) { ds.putAndInsertUint16(DCM_Rows, 400); },
         "fewer than"},
        {"no rows", [](DcmDataset& ds) { ds.findAndDeleteElement(DCM_Rows); },
         "no Rows or Columns"},
        {"odd bits allocated", [](DcmDataset& ds) { ds.putAndInsertUint16(DCM_BitsAllocated, 12); },
         "Bits Allocated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = make_image_dataset(row_of({0, 1, 2, 3}));
        c.edit(*ds);
        try {
            _dataset_to_image(*ds);
            ADD_FAILURE() << "no failure";
        } catch (const PixelDecodeError& e) {
            // The message has three parts: a fixed opening, the marker before the cause, and the
            // cause itself. They are checked one by one, with the full text printed on failure, so
            // it is clear which part is absent.
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with("Unable to decode DICOM pixel data.")) << what;
            EXPECT_NE(what.find("Underlying error: "), std::string::npos) << what;
            EXPECT_NE(what.find(c.detail), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace zovik
