#pragma once
// How a film box lays its images out: the Image Display Format a modality asks for
// ("STANDARD\C,R", "ROW\n1,n2,..." or "COL\n1,n2,..."), the film's size and orientation, and the
// densities a printer fills empty space with. Shared by the Print SCP (how many image boxes a
// film box gets) and the converter (where each image goes on the film picture).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zovik::film {

// The most image boxes one film box may hold.
inline constexpr int kMaxImageBoxes = 64;

struct Layout {
    enum class Kind { standard, row, col };
    Kind kind = Kind::standard;
    // standard: {columns, rows}; row: images in each row, top to bottom; col: images in each
    // column, left to right.
    std::vector<int> counts{1, 1};

    int image_count() const;
    // "STANDARD\2,2" and the like, as the modality would write it.
    std::string text() const;

    // A tile of the film area, in fractions of its width and height (0..1).
    struct Tile {
        double x = 0, y = 0, width = 1, height = 1;
    };
    // One tile per image box position (1-based position = index + 1): left to right, then top to
    // bottom for STANDARD and ROW; top to bottom, then left to right for COL.
    std::vector<Tile> tiles() const;
    // The most tiles side by side across the film and stacked down it (for sizing the picture).
    int columns_across() const;
    int rows_down() const;
};

// The layout an Image Display Format value asks for; an empty value is STANDARD\1,1. A value the
// gateway cannot lay out (SLIDE, SUPERSLIDE, CUSTOM\i, malformed, more than kMaxImageBoxes images)
// gives nothing, with the reason in `why`.
std::optional<Layout> parse_image_display_format(std::string_view value, std::string* why = nullptr);

// Width and height of a film, in millimetres, portrait (the shorter side across). Film Size IDs
// the gateway does not know are taken as 8INX10IN.
struct FilmSize {
    double width_mm = 203.2, height_mm = 254.0;
    bool known = true;
};
FilmSize film_size(std::string_view film_size_id);

// The grey level (0 black .. 255 white) of a density a modality names: "BLACK", "WHITE", or an
// optical density in hundredths (e.g. "150" for 1.50 OD). Empty or unreadable: `fallback`.
std::uint8_t density_grey(std::string_view density, std::uint8_t fallback);

}  // namespace zovik::film
