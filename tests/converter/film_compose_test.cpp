// Films of several images composed into one picture: its shape from the film size and
// orientation, tiles at least as large as their images within the size cap, and what the film
// box and image box attributes do to a tile.
#include "converter/film_compose.h"

#include <gtest/gtest.h>

#include <cmath>

#include "converter/pixels.h"
#include "converter_test_support.h"
#include "runtime/film_layout.h"

namespace zovik {
namespace {

using zovik::testing::ImageSpec;
using zovik::testing::put_image;

// An 8-bit image whose left half is black and right half white.
ImageSpec half_and_half(std::uint16_t rows, std::uint16_t columns) {
    ImageSpec spec;
    spec.rows = rows;
    spec.columns = columns;
    spec.bits_allocated = 8;
    spec.bits_stored = 8;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) spec.values.push_back(c < columns / 2 ? 0 : 255);
    return spec;
}

struct Box {
    int position;
    ImageSpec image;
    std::vector<std::pair<DcmTagKey, std::string>> attributes{};
};

std::unique_ptr<DcmDataset> film(const std::string& format, const std::vector<Box>& boxes,
                                 const std::vector<std::pair<DcmTagKey, std::string>>& film_attrs = {}) {
    auto set = std::make_unique<DcmDataset>();
    set->putAndInsertString(DCM_SOPClassUID, UID_BasicFilmBoxSOPClass);
    set->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
    set->putAndInsertString(DCM_ImageDisplayFormat, format.c_str());
    for (const auto& [key, value] : film_attrs) set->putAndInsertString(key, value.c_str());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        DcmItem* item = nullptr;
        set->findOrCreateSequenceItem(DCM_ReferencedImageBoxSequence, item, static_cast<long>(i));
        item->putAndInsertString(DCM_SOPInstanceUID, ("1.2.3.4." + std::to_string(i)).c_str());
        item->putAndInsertString(DCM_ImageBoxPosition, std::to_string(boxes[i].position).c_str());
        for (const auto& [key, value] : boxes[i].attributes) item->putAndInsertString(key, value.c_str());
        DcmItem* image = nullptr;
        item->findOrCreateSequenceItem(DCM_BasicGrayscaleImageSequence, image, 0);
        put_image(*image, boxes[i].image);
    }
    return set;
}

std::uint8_t grey_at(const RgbImage& image, double fx, double fy) {
    const auto x = static_cast<std::size_t>(fx * image.width);
    const auto y = static_cast<std::size_t>(fy * image.height);
    return image.pixels[(y * image.width + x) * 3];
}

TEST(FilmCompose, ThePictureHasTheFilmsShape) {
    const struct {
        const char* size;
        const char* orientation;
        double aspect;  // width / height
    } cases[] = {
        {"8INX10IN", "PORTRAIT", 0.8},     {"8INX10IN", "LANDSCAPE", 1.25},
        {"14INX17IN", "", 14.0 / 17},      {"14INX17IN", "LANDSCAPE", 17.0 / 14},
        {"A4", "PORTRAIT", 210.0 / 297},   {"24CMX24CM", "", 1.0},
        {"FOO", "", 0.8},                  {"", "", 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.orientation);
        auto set = film("STANDARD\\2,1", {{1, half_and_half(64, 64)}, {2, half_and_half(64, 64)}},
                        {{DCM_FilmSizeID, c.size}, {DCM_FilmOrientation, c.orientation}});
        const ComposedFilm composed = compose_film(*set);
        EXPECT_NEAR(double(composed.image.width) / composed.image.height, c.aspect, 0.01);
        EXPECT_EQ(composed.landscape, std::string(c.orientation) == "LANDSCAPE");
    }
}

TEST(FilmCompose, TilesHoldTheirImagesWholeUpToTheSizeCap) {
    // Four 300 x 200 images side by side: no tile narrower than its image.
    auto wide = film("STANDARD\\4,1", {{1, half_and_half(200, 300)}, {4, half_and_half(200, 300)}});
    const ComposedFilm four = compose_film(*wide);
    EXPECT_GE(four.image.width / 4 * 0.98, 299.0);
    // The empty middle tiles are filled, the images sit in tiles 1 and 4 (dark left, light right).
    EXPECT_LT(grey_at(four.image, 0.05, 0.5), 64);
    EXPECT_GT(grey_at(four.image, 0.20, 0.5), 192);
    EXPECT_GT(grey_at(four.image, 0.95, 0.5), 192);
    EXPECT_LT(grey_at(four.image, 0.80, 0.5), 64);

    // 64 images of 2000 x 2000 would need a 16000-pixel film: the long side is cut to the cap.
    std::vector<Box> many;
    for (int p = 1; p <= 64; p += 21) many.push_back({p, half_and_half(2000, 2000)});
    const ComposedFilm capped = compose_film(*film("STANDARD\\8,8", many));
    EXPECT_EQ(std::max(capped.image.width, capped.image.height), kMaxFilmSide);
}

TEST(FilmCompose, FilmAndImageBoxAttributesChangeTheirTiles) {
    // A LUT that maps every P-value to black.
    auto lut_box = Box{3, half_and_half(32, 32)};
    auto set = film("ROW\\2,2",
                    {{1, half_and_half(32, 32), {{DCM_Polarity, "REVERSE"}}},
                     {2, half_and_half(32, 32), {{DCM_MagnificationType, "REPLICATE"}}},
                     lut_box},
                    {{DCM_EmptyImageDensity, "WHITE"}, {DCM_BorderDensity, "150"},
                     {DCM_FilmSizeID, "24CMX24CM"}});
    DcmItem* third = nullptr;
    set->findAndGetSequenceItem(DCM_ReferencedImageBoxSequence, third, 2);
    DcmItem* lut = nullptr;
    third->findOrCreateSequenceItem(DCM_PresentationLUTSequence, lut, 0);
    const Uint16 descriptor[3] = {256, 0, 8};
    lut->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor, 3);
    std::vector<Uint16> zeros(256, 0);
    lut->putAndInsertUint16Array(DCM_LUTData, zeros.data(), 256);

    const ComposedFilm composed = compose_film(*set);
    const RgbImage& p = composed.image;
    // Tile 1 (top left) reversed: light left, dark right.
    EXPECT_GT(grey_at(p, 0.15, 0.25), 192);
    EXPECT_LT(grey_at(p, 0.35, 0.25), 64);
    // Tile 2 (top right) as stored.
    EXPECT_LT(grey_at(p, 0.65, 0.25), 64);
    EXPECT_GT(grey_at(p, 0.85, 0.25), 192);
    // Tile 3 (bottom left) through its LUT: black throughout.
    EXPECT_LT(grey_at(p, 0.15, 0.75), 16);
    EXPECT_LT(grey_at(p, 0.35, 0.75), 16);
    // Tile 4 is empty: white. The border between tiles has 1.50 OD: about 8 of 255.
    EXPECT_EQ(grey_at(p, 0.75, 0.75), 255);
    EXPECT_NEAR(grey_at(p, 0.5, 0.25), film::density_grey("150", 0), 1);
    EXPECT_NEAR(film::density_grey("150", 0), 8, 1);
}

TEST(FilmLayout, FormatsTheGatewayCanLayOut) {
    const struct {
        const char* value;
        int images;  // 0: refused
        int across, down;
    } cases[] = {
        {"", 1, 1, 1},           {"STANDARD\\3,4", 12, 3, 4}, {"ROW\\3,1", 4, 3, 2},
        {"COL\\2,3", 5, 2, 3},   {" standard\\1,2 ", 2, 1, 2}, {"STANDARD\\65,1", 0, 0, 0},
        {"CUSTOM\\2", 0, 0, 0},  {"ROW\\2,,1", 0, 0, 0},       {"STANDARD\\-1,2", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string why;
        const auto layout = film::parse_image_display_format(c.value, &why);
        if (c.images == 0) {
            EXPECT_FALSE(layout);
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(layout) << why;
        EXPECT_EQ(layout->image_count(), c.images);
        EXPECT_EQ(layout->columns_across(), c.across);
        EXPECT_EQ(layout->rows_down(), c.down);
        EXPECT_EQ(static_cast<int>(layout->tiles().size()), c.images);
    }
    // COL numbers down each column first.
    const auto col = *film::parse_image_display_format("COL\\2,1");
    EXPECT_EQ(col.tiles()[1].x, 0.0);
    EXPECT_EQ(col.tiles()[1].y, 0.5);
    EXPECT_EQ(col.tiles()[2].x, 0.5);
}

}  // namespace
}  // namespace zovik
