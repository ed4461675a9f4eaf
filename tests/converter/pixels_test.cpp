// Decoding, middle frame, display window, 8-bit stretch and output shapes, on small arrays.
#include "converter/pixels.h"

#include <gtest/gtest.h>

#include "converter_test_support.h"

namespace zovik {
namespace {

using testing::ImageSpec;
using testing::make_image_dataset;

std::vector<int> grey_values(const RgbImage& img) {
    std::vector<int> out;
    for (std::size_t i = 0; i < img.width * img.height; ++i) {
        const std::uint8_t* p = img.pixels.get() + 3 * i;
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << "pixel " << i << " is not grey";
        out.push_back(p[0]);
    }
    return out;
}

std::vector<int> rgb_values(const RgbImage& img) {
    return std::vector<int>(img.pixels.get(), img.pixels.get() + img.size_bytes());
}

ImageSpec row_of(std::vector<std::int64_t> values, std::uint16_t bits_allocated = 16,
                 std::uint16_t bits_stored = 16, bool is_signed = false) {
    ImageSpec s;
    s.columns = static_cast<std::uint16_t>(values.size());
    s.bits_allocated = bits_allocated;
    s.bits_stored = bits_stored;
    s.is_signed = is_signed;
    s.values = std::move(values);
    return s;
}

struct GreyCase {
    const char* name;
    ImageSpec spec;
    std::vector<int> expected;
};

ImageSpec with_window(ImageSpec s, std::optional<std::string> center,
                      std::optional<std::string> width, std::string photometric = "MONOCHROME2") {
    s.window_center = std::move(center);
    s.window_width = std::move(width);
    s.photometric = std::move(photometric);
    return s;
}

TEST(PixelsTest, WindowAndStretchOnSmallArrays) {
    const GreyCase cases[] = {
        {"no window: min black, max white", row_of({0, 1, 2, 3}), {0, 85, 170, 255}},
        {"constant image is black", row_of({7, 7, 7, 7}), {0, 0, 0, 0}},
        {"window clips both ends",
         with_window(row_of({0, 1, 2, 3, 4}), "2", "2"),
         {0, 0, 127, 255, 255}},
        {"values inside the window keep their range",
         with_window(row_of({10, 20, 30}), "100", "1000"),
         {0, 127, 255}},
        {"multi-valued window uses the first",
         with_window(row_of({0, 40, 80, 120}), "40\\400", "80\\800"),
         {0, 127, 255, 255}},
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
        {"MONOCHROME1 is not inverted",
         with_window(row_of({0, 3}), std::nullopt, std::nullopt, "MONOCHROME1"),
         {0, 255}},
        {"signed 16-bit", row_of({-1000, 0, 1000}, 16, 16, true), {0, 127, 255}},
        {"unused high bits are masked", row_of({0xF000, 0x0FFF, 0xA005}, 16, 12), {0, 255, 0}},
        {"signed 12-bit is sign-extended",
         row_of({0x0800, 0x07FF, 0x0FFF}, 16, 12, true),
         {0, 255, 127}},
        {"8-bit", row_of({0, 255, 128}, 8, 8), {0, 255, 128}},
        {"1-bit", row_of({0, 1, 1, 0, 1, 0, 0, 0, 1}, 1, 1), {0, 255, 255, 0, 255, 0, 0, 0, 255}},
        {"32-bit", row_of({0, 100000, 200000}, 32, 32), {0, 127, 255}},
        {"signed window below zero",
         with_window(row_of({-300, -100, 0, 200}, 16, 16, true), "-100", "200"),
         {0, 127, 255, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = make_image_dataset(c.spec);
        const RgbImage img = _dataset_to_image(*ds);
        EXPECT_EQ(img.width, c.spec.values.size());
        EXPECT_EQ(img.height, 1u);
        EXPECT_EQ(grey_values(img), c.expected);
    }
}

TEST(PixelsTest, ColourImagesIgnoreTheWindowAndPlanarDataIsInterleaved) {
    struct Case {
        const char* name;
        std::string photometric;
        bool planar;
        std::uint16_t bits;
    };
    const Case cases[] = {{"RGB interleaved", "RGB", false, 8},
                          {"RGB planar", "RGB", true, 8},
                          {"RGB planar 16-bit", "RGB", true, 16},
                          {"YBR_FULL", "YBR_FULL", false, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSpec s;
        s.rows = 1;
        s.columns = 2;
        s.samples = 3;
        s.bits_allocated = s.bits_stored = c.bits;
        s.planar = c.planar;
        s.photometric = c.photometric;
        s.values = {0, 10, 20, 30, 40, 50};
        s.window_center = "10";
        s.window_width = "2";
        auto ds = make_image_dataset(s);
        const RgbImage img = _dataset_to_image(*ds);
        EXPECT_EQ(img.width, 2u);
        EXPECT_EQ(img.height, 1u);
        EXPECT_EQ(rgb_values(img), (std::vector<int>{0, 51, 102, 153, 204, 255}));
    }
}

TEST(PixelsTest, FourSamplesDropTheFourth) {
    ImageSpec s;
    s.columns = 2;
    s.samples = 4;
    s.bits_allocated = s.bits_stored = 8;
    s.photometric = "ARGB";
    s.values = {0, 10, 20, 255, 30, 40, 50, 255};
    auto ds = make_image_dataset(s);
    const RgbImage img = _dataset_to_image(*ds);
    EXPECT_EQ(rgb_values(img), (std::vector<int>{0, 10, 20, 30, 40, 50}));
}

TEST(PixelsTest, MiddleFrameOfGreyMultiFrame) {
    struct Case {
        int frames;
        std::vector<std::int64_t> values;  // frames of 1 x 2
        std::vector<int> expected;
    };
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
        EXPECT_EQ(img.height, 1u);
        EXPECT_EQ(grey_values(img), c.expected);
    }
}

TEST(PixelsTest, OutputShapes) {
    struct Case {
        const char* name;
        int frames;
        std::uint16_t rows, columns, samples;
        std::size_t width, height;
    };
    const Case cases[] = {
        {"one grey frame", 1, 4, 5, 1, 5, 4},
        {"grey frames: the middle one", 3, 4, 5, 1, 5, 4},
        {"one RGB frame is not taken for frames", 1, 4, 5, 3, 5, 4},
        {"one four-sample frame", 1, 4, 5, 4, 5, 4},
        {"grey frames with three columns read as colour", 3, 4, 3, 1, 4, 3},
        {"several colour frames: first dimension kept, the rest joined", 2, 4, 5, 3, 60, 2},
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
        const std::size_t n = std::size_t(c.frames) * c.rows * c.columns * c.samples;
        for (std::size_t i = 0; i < n; ++i) s.values.push_back(std::int64_t(i % 200));
        auto ds = make_image_dataset(s);
        const RgbImage img = _dataset_to_image(*ds);
        EXPECT_EQ(img.width, c.width);
        EXPECT_EQ(img.height, c.height);
    }
}

TEST(PixelsTest, SeveralColourFramesAreStretchedAgainAsOneGreyImage) {
    ImageSpec s;
    s.frames = 2;
    s.columns = 1;
    s.samples = 3;
    s.bits_allocated = s.bits_stored = 8;
    s.photometric = "RGB";
    s.values = {10, 20, 30, 40, 50, 60};
    auto ds = make_image_dataset(s);
    const RgbImage img = _dataset_to_image(*ds);
    ASSERT_EQ(img.width, 3u);
    ASSERT_EQ(img.height, 2u);
    EXPECT_EQ(grey_values(img), (std::vector<int>{0, 51, 102, 153, 204, 255}));
}

TEST(PixelsTest, ImageInsideThePrintSequenceUsesTheItemsWindow) {
    for (const DcmTagKey& seq : {DCM_BasicGrayscaleImageSequence, DCM_BasicColorImageSequence}) {
        DcmDataset ds;
        ds.putAndInsertString(DCM_WindowCenter, "1");  // top level: not the image data set
        ds.putAndInsertString(DCM_WindowWidth, "1");
        DcmItem* empty = nullptr;
        ASSERT_TRUE(ds.findOrCreateSequenceItem(seq, empty, 0)
                        .good());  // an item without pixels comes first
        DcmItem* item = nullptr;
        ASSERT_TRUE(ds.findOrCreateSequenceItem(seq, item, 1).good());
        testing::put_image(*item, row_of({0, 1, 2, 3}));
        EXPECT_EQ(_image_item(ds), item);
        EXPECT_EQ(grey_values(_dataset_to_image(ds)), (std::vector<int>{0, 85, 170, 255}));
        testing::put_image(*item, with_window(row_of({0, 1, 2, 3}), "2", "2"));
        EXPECT_EQ(grey_values(_dataset_to_image(ds)), (std::vector<int>{0, 0, 127, 255}));
    }
}

TEST(PixelsTest, UndecodableDataFailsWithTheDecodeText) {
    struct Case {
        const char* name;
        std::function<void(DcmDataset&)> edit;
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
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with("Unable to decode DICOM pixel data.")) << what;
            EXPECT_NE(what.find("Underlying error: "), std::string::npos) << what;
            EXPECT_NE(what.find(c.detail), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace zovik
