/*
 * Turns a film box dataset with its image boxes inside into one RGB picture plus a list of
 * annotation texts. The caller asks is_composed_film and film_has_images first, then compose_film.
 * That places the boxes on the tiles of the display format, sizes the canvas from the image
 * attributes without decoding, then decodes, adjusts and draws one image at a time. Composing
 * takes the image sequences out of the dataset, so it works once per loaded film.
 */
#include "converter/film_compose.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "converter/pixels.h"
#include "runtime/film_layout.h"

namespace zovik {

namespace {

// Several values come back joined with backslashes. A missing or unreadable element gives an empty
// string, which callers treat as "not set".
std::string text_of(DcmItem& item, const DcmTagKey& key) {
    OFString value;
    if (item.findAndGetOFStringArray(key, value).bad()) return {};
    return value.c_str();
}

// DICOM pads text to an even length, so "YES" may arrive as "YES "; without the trimming the
// comparisons below would miss it. The cast to unsigned char is needed because toupper is
// undefined for negative values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

// The image sequence of an image box item and its one image item (rows and columns read from
// the attributes, without decoding).
struct BoxImage {
    DcmTagKey sequence;
    std::size_t columns = 0, rows = 0;
    bool grey = true;
};

// The grey sequence is tried first; if it has no pixel data or a zero size, the colour one gets
// its turn. Sizing and drawing both rely on this answer, so they agree on which boxes hold an
// image.
std::optional<BoxImage> box_image(DcmItem& box) {
    for (const DcmTagKey& key : {DCM_BasicGrayscaleImageSequence, DCM_BasicColorImageSequence}) {
        DcmItem* item = nullptr;
        if (box.findAndGetSequenceItem(key, item, 0).bad() || item == nullptr) continue;
        if (!item->tagExists(DCM_PixelData)) continue;
        Uint16 rows = 0, columns = 0;
        item->findAndGetUint16(DCM_Rows, rows);
        item->findAndGetUint16(DCM_Columns, columns);
        if (rows == 0 || columns == 0) continue;
        return BoxImage{key, columns, rows, key == DCM_BasicGrayscaleImageSequence};
    }
    return std::nullopt;
}

// A Presentation LUT sequence carried in the item (after the gateway resolved its reference):
// input P-values scaled onto its entries, output scaled from its bit depth to 0..255.
std::optional<std::array<std::uint8_t, 256>> presentation_lut(DcmItem& holder) {
    DcmItem* lut = nullptr;
    // IDENTITY and LIN OD shapes leave a screen picture's P-values as they are.
    if (holder.findAndGetSequenceItem(DCM_PresentationLUTSequence, lut, 0).bad() || lut == nullptr)
        return std::nullopt;
    Uint16 entries_raw = 0, bits = 0;
    Sint32 first = 0;
    (void)first;
    if (lut->findAndGetUint16(DCM_LUTDescriptor, entries_raw, 0).bad() ||
        lut->findAndGetUint16(DCM_LUTDescriptor, bits, 2).bad())
        return std::nullopt;
    // The descriptor's entry count is a 16-bit field, in which 0 stands for 65536.
    const std::size_t entries = entries_raw == 0 ? 65536 : entries_raw;
    const Uint16* data = nullptr;
    unsigned long count = 0;
    DcmElement* element = nullptr;
    if (lut->findAndGetElement(DCM_LUTData, element).bad() || element == nullptr ||
        element->getUint16Array(const_cast<Uint16*&>(data)).bad() || data == nullptr)
        return std::nullopt;
    // Length is in bytes and entries are 16-bit words. A table shorter than its descriptor says is
    // refused, because the loop below would read past its end.
    count = element->getLength() / 2;
    if (count < entries || bits < 8 || bits > 16) return std::nullopt;
    const double out_max = std::pow(2.0, bits) - 1;
    std::array<std::uint8_t, 256> map{};
    for (int v = 0; v < 256; ++v) {
        // Spreads the 256 inputs over the whole table: with 4096 entries, input 128 gives 128 *
        // 4095 / 255 = 2055.5, so entry 2056.
        const std::size_t index =
            static_cast<std::size_t>(std::lround(v * double(entries - 1) / 255.0));
        // Values above the declared depth are held at its maximum. With 12 bits, 2048 becomes 2048
        // / 4095 * 255 = 127.5, stored as 128.
        const double out = std::min<double>(data[index], out_max) / out_max * 255.0;
        map[v] = static_cast<std::uint8_t>(std::lround(out));
    }
    return map;
}

// The same table serves the three channels, so a grey pixel stays grey, which draw_scaled relies
// on when `grey` is set.
void apply_map(RgbImage& image, const std::array<std::uint8_t, 256>& map) {
    std::uint8_t* p = image.pixels.get();
    for (std::size_t i = 0, n = image.size_bytes(); i < n; ++i) p[i] = map[p[i]];
}

void invert(RgbImage& image) {
    std::uint8_t* p = image.pixels.get();
    for (std::size_t i = 0, n = image.size_bytes(); i < n; ++i) p[i] = 255 - p[i];
}

struct Rect {
    std::size_t x = 0, y = 0, width = 0, height = 0;
};

// Rows below the canvas and columns right of it are cut off. r.x must not exceed the canvas width,
// since the unsigned subtraction would wrap.
void fill(RgbImage& canvas, const Rect& r, std::uint8_t grey) {
    for (std::size_t y = r.y; y < r.y + r.height && y < canvas.height; ++y) {
        std::uint8_t* row = canvas.pixels.get() + (y * canvas.width + r.x) * 3;
        std::memset(row, grey, std::min(r.width, canvas.width - r.x) * 3);
    }
}

// The four bars lie inside the rectangle and cover its outer pixels. Limiting the thickness to the
// rectangle's sides keeps the subtractions below from wrapping.
void frame(RgbImage& canvas, const Rect& r, std::size_t thickness, std::uint8_t grey) {
    if (r.width == 0 || r.height == 0) return;
    const std::size_t t = std::min({thickness, r.width, r.height});
    fill(canvas, {r.x, r.y, r.width, t}, grey);
    fill(canvas, {r.x, r.y + r.height - t, r.width, t}, grey);
    fill(canvas, {r.x, r.y, t, r.height}, grey);
    fill(canvas, {r.x + r.width - t, r.y, t, r.height}, grey);
}

// Catmull-Rom weight of distance d.
double cubic_weight(double d) {
    // The weight is 1 at distance 0 and 0 at distances 1 and 2. Halfway between two pixels the
    // four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
    d = std::abs(d);
    if (d < 1) return 1.5 * d * d * d - 2.5 * d * d + 1;
    if (d < 2) return -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2;
    return 0;
}

enum class Magnification { replicate, bilinear, cubic, none };

// An empty or unknown value falls back to bilinear.
Magnification magnification_of(const std::string& value) {
    const std::string v = upper(value);
    if (v == "REPLICATE") return Magnification::replicate;
    if (v == "CUBIC") return Magnification::cubic;
    if (v == "NONE") return Magnification::none;
    return Magnification::bilinear;
}

// Draws `image` scaled to `dest` (whose size keeps the image's aspect) onto the canvas. `grey`:
// the image's three channels are equal, so one is interpolated and copied.
void draw_scaled(RgbImage& canvas, const RgbImage& image, const Rect& dest, Magnification how,
                 bool grey) {
    // Also guards the divisions by the destination size below.
    if (dest.width == 0 || dest.height == 0) return;
    const double sx = double(image.width) / dest.width, sy = double(image.height) / dest.height;
    const std::uint8_t* src = image.pixels.get();
    const auto last_x = static_cast<std::ptrdiff_t>(image.width) - 1;
    const auto last_y = static_cast<std::ptrdiff_t>(image.height) - 1;
    const auto clamp_x = [&](std::ptrdiff_t x) { return std::clamp<std::ptrdiff_t>(x, 0, last_x); };
    const auto clamp_y = [&](std::ptrdiff_t y) { return std::clamp<std::ptrdiff_t>(y, 0, last_y); };
    // The number of source pixels blended along each axis: 4 for cubic, 2 for bilinear, 1 for
    // replicate.
    const int taps = how == Magnification::cubic ? 4 : how == Magnification::bilinear ? 2 : 1;
    // Per destination column and row: the source columns (rows) and their weights, computed once.
    struct Taps {
        std::size_t index[4];
        double weight[4];
    };
    const auto taps_of = [&](std::size_t d, double scale, auto clamp) {
        Taps t{};
        // Maps pixel centres onto pixel centres. With 100 columns drawn on 200 the scale is 0.5,
        // so column 3 lands at 1.25: 0.75 of source column 1 and 0.25 of column 2. Column 0 lands
        // at -0.25, and the clamp makes both of its taps column 0.
        const double f = (d + 0.5) * scale - 0.5;
        const auto base = static_cast<std::ptrdiff_t>(std::floor(f));
        const double frac = f - std::floor(f);
        if (taps == 1) {
            // Takes the source pixel that contains the centre, so the half pixel is not
            // subtracted: column 3 at scale 0.5 gives 1.75, pixel 1.
            t.index[0] = static_cast<std::size_t>(clamp(static_cast<std::ptrdiff_t>((d + 0.5) * scale)));
            t.weight[0] = 1;
        } else if (taps == 2) {
            t.index[0] = static_cast<std::size_t>(clamp(base));
            t.index[1] = static_cast<std::size_t>(clamp(base + 1));
            t.weight[0] = 1 - frac;
            t.weight[1] = frac;
        } else {
            double sum = 0;
            for (int i = 0; i < 4; ++i) {
                t.index[i] = static_cast<std::size_t>(clamp(base - 1 + i));
                t.weight[i] = cubic_weight(i - 1 - frac);
                sum += t.weight[i];
            }
            // Dividing by the sum keeps a flat area at its own value despite rounding.
            for (double& w : t.weight) w /= sum;
        }
        return t;
    };
    std::vector<Taps> columns(dest.width);
    for (std::size_t x = 0; x < dest.width; ++x) columns[x] = taps_of(x, sx, clamp_x);
    const int channels = grey ? 1 : 3;
    // Held as double because cubic blending can leave 0..255; values are limited only once, at the
    // output.
    std::vector<double> line(image.width * channels);
    for (std::size_t y = 0; y < dest.height; ++y) {
        const std::size_t cy = dest.y + y;
        if (cy >= canvas.height) break;
        // The source rows blended into one line, then the line resampled across.
        const Taps rows = taps_of(y, sy, clamp_y);
        std::fill(line.begin(), line.end(), 0.0);
        for (int j = 0; j < taps; ++j) {
            const std::uint8_t* row = src + rows.index[j] * image.width * 3;
            const double w = rows.weight[j];
            for (std::size_t x = 0; x < image.width; ++x)
                for (int c = 0; c < channels; ++c) line[x * channels + c] += w * row[x * 3 + c];
        }
        std::uint8_t* out = canvas.pixels.get() + (cy * canvas.width + dest.x) * 3;
        const std::size_t width = std::min(dest.width, canvas.width - dest.x);
        for (std::size_t x = 0; x < width; ++x, out += 3) {
            const Taps& col = columns[x];
            for (int c = 0; c < channels; ++c) {
                double v = 0;
                for (int i = 0; i < taps; ++i) v += col.weight[i] * line[col.index[i] * channels + c];
                // Adding 0.5 before the cast rounds to nearest. The clamp comes before the cast
                // because cubic can overshoot at sharp edges, and converting an out-of-range
                // double is undefined.
                out[c] = static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
            }
            if (grey) out[1] = out[2] = out[0];
        }
    }
}

// NONE: the image at its own size, centred in the tile and cut at its edges.
void draw_unscaled(RgbImage& canvas, const RgbImage& image, const Rect& tile) {
    // An image 500 wide in a tile 300 wide is copied from its column 100; one 200 wide starts 50
    // pixels into the tile. The copy is not clipped to the canvas, so the tile must lie inside it.
    const std::size_t w = std::min(image.width, tile.width), h = std::min(image.height, tile.height);
    const std::size_t sx = (image.width - w) / 2, sy = (image.height - h) / 2;
    const std::size_t dx = tile.x + (tile.width - w) / 2, dy = tile.y + (tile.height - h) / 2;
    for (std::size_t y = 0; y < h; ++y)
        std::memcpy(canvas.pixels.get() + ((dy + y) * canvas.width + dx) * 3,
                    image.pixels.get() + ((sy + y) * image.width + sx) * 3, w * 3);
}

// The share of a tile the image may fill; the rest is the border between images.
constexpr double kTileUse = 0.98;

}  // namespace

// A mere reference to an image box carries a Referenced SOP Instance UID instead; a SOP Instance
// UID in the first item shows that the box itself is stored here. Later items are not checked.
bool is_composed_film(DcmItem& dataset) {
    OFString sop_class;
    if (dataset.findAndGetOFString(DCM_SOPClassUID, sop_class).bad() ||
        sop_class != UID_BasicFilmBoxSOPClass)
        return false;
    DcmItem* first = nullptr;
    return dataset.findAndGetSequenceItem(DCM_ReferencedImageBoxSequence, first, 0).good() &&
           first != nullptr && first->tagExists(DCM_SOPInstanceUID);
}

// convert_file asks this before composing, so that a film without images is reported as a
// permanent failure.
bool film_has_images(DcmItem& film) {
    DcmSequenceOfItems* boxes = nullptr;
    if (film.findAndGetSequence(DCM_ReferencedImageBoxSequence, boxes).bad() || boxes == nullptr)
        return false;
    for (unsigned long i = 0; i < boxes->card(); ++i)
        if (box_image(*boxes->getItem(i))) return true;
    return false;
}

// Needs a dataset that is_composed_film accepted, and changes it: each drawn image is removed from
// its box. Throws PixelDecodeError when no box holds an image.
ComposedFilm compose_film(DcmDataset& film) {
    const auto layout =
        film::parse_image_display_format(text_of(film, DCM_ImageDisplayFormat)).value_or(film::Layout{});
    const std::vector<film::Layout::Tile> tiles = layout.tiles();
    ComposedFilm out;
    out.landscape = upper(text_of(film, DCM_FilmOrientation)) == "LANDSCAPE";
    film::FilmSize size = film::film_size(text_of(film, DCM_FilmSizeID));
    // A sheet of 200 by 250 mm becomes 250 by 200, and its aspect goes from 0.8 to 1.25.
    if (out.landscape) std::swap(size.width_mm, size.height_mm);
    const double aspect = size.width_mm / size.height_mm;

    // The image boxes by position (1-based); items without a readable position take the next
    // free one in their order.
    DcmSequenceOfItems* boxes = nullptr;
    film.findAndGetSequence(DCM_ReferencedImageBoxSequence, boxes);
    std::map<std::size_t, DcmItem*> by_position;
    std::vector<DcmItem*> unplaced;
    if (boxes != nullptr) {
        for (unsigned long i = 0; i < boxes->card(); ++i) {
            DcmItem* box = boxes->getItem(i);
            Uint16 position = 0;
            // The first box to claim a position keeps it. A duplicate, or a position beyond the
            // last tile, joins the unplaced ones.
            if (box->findAndGetUint16(DCM_ImageBoxPosition, position).good() && position >= 1 &&
                position <= tiles.size() && !by_position.contains(position))
                by_position[position] = box;
            else
                unplaced.push_back(box);
        }
    }
    // Runs after all readable positions are taken, so a box without one cannot push another aside.
    // On four tiles, positions 1, 3, none, 3 put the third box on tile 2 and the fourth on tile 4.
    // Boxes left over when the tiles are full are not drawn.
    for (DcmItem* box : unplaced)
        for (std::size_t p = 1; p <= tiles.size(); ++p)
            if (!by_position.contains(p)) {
                by_position[p] = box;
                break;
            }

    // The picture's width: every tile at least as large as its image.
    double width = 0;
    std::size_t images = 0;
    for (const auto& [position, box] : by_position) {
        const auto image = box_image(*box);
        if (!image) continue;
        ++images;
        const auto& tile = tiles[position - 1];
        // Tile sizes are shares of the film. 512 columns in a tile of half the width need 512 /
        // (0.5 * 0.98), about 1045 pixels of film width.
        width = std::max(width, image->columns / (tile.width * kTileUse));
        // The height an image needs, turned into a width through the aspect, so one maximum covers
        // both directions.
        width = std::max(width, image->rows * aspect / (tile.height * kTileUse));
    }
    if (images == 0) throw PixelDecodeError("the film's image boxes hold no pixel data");
    double height = width / aspect;
    const double longest = std::max(width, height);
    // Both sides shrink by the same factor, which keeps the aspect; the images are then scaled
    // down into their tiles.
    if (longest > kMaxFilmSide) {
        width *= kMaxFilmSide / longest;
        height *= kMaxFilmSide / longest;
    }
    const auto W = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(width)));
    const auto H = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(height)));

    const std::uint8_t border = film::density_grey(text_of(film, DCM_BorderDensity), 0);
    const std::uint8_t empty = film::density_grey(text_of(film, DCM_EmptyImageDensity), 0);
    const bool trim = upper(text_of(film, DCM_Trim)) == "YES";
    const std::string film_magnification = text_of(film, DCM_MagnificationType);
    const auto film_lut = presentation_lut(film);

    out.image = RgbImage::allocate(W, H);
    // The border grey goes under everything first, so it shows between the images and around those
    // that do not fill their area.
    std::memset(out.image.pixels.get(), border, out.image.size_bytes());
    for (std::size_t p = 1; p <= tiles.size(); ++p) {
        const auto& t = tiles[p - 1];
        // The tile's pixel box, the image area inside it (a share of the tile, centred).
        const auto x0 = static_cast<std::size_t>(std::lround(t.x * W));
        const auto y0 = static_cast<std::size_t>(std::lround(t.y * H));
        // The far edge is rounded, not the width, so neighbouring tiles meet without a gap or
        // overlap: three equal tiles on 100 pixels end at 33, 67 and 100.
        const auto x1 = static_cast<std::size_t>(std::lround((t.x + t.width) * W));
        const auto y1 = static_cast<std::size_t>(std::lround((t.y + t.height) * H));
        const std::size_t tw = x1 - x0, th = y1 - y0;
        const auto iw = static_cast<std::size_t>(std::floor(tw * kTileUse));
        const auto ih = static_cast<std::size_t>(std::floor(th * kTileUse));
        const Rect area{x0 + (tw - iw) / 2, y0 + (th - ih) / 2, iw, ih};

        const auto found = by_position.find(p);
        const auto image_info = found != by_position.end() ? box_image(*found->second) : std::nullopt;
        // Covers both a tile without a box and a box without a usable image.
        if (!image_info) {
            fill(out.image, area, empty);
            continue;
        }
        DcmItem& box = *found->second;
        // This box's image alone, decoded now and released once drawn.
        DcmDataset one;
        DcmElement* sequence = nullptr;
        box.findAndGetElement(image_info->sequence, sequence);
        // The sequence is moved, not copied, so the pixel data is not held twice. `one` then owns
        // it and deletes it at the end of this round.
        one.insert(static_cast<DcmElement*>(box.remove(sequence)), OFTrue);
        RgbImage image = _dataset_to_image(one);
        // Inverting comes before the lookup: a 0 in a reversed image uses entry 255 of the table.
        if (upper(text_of(box, DCM_Polarity)) == "REVERSE") invert(image);
        if (image_info->grey) {
            // The box's own table replaces the film's; the two are not chained. Colour images get
            // neither.
            if (const auto lut = presentation_lut(box)) apply_map(image, *lut);
            else if (film_lut) apply_map(image, *film_lut);
        }
        const std::string own = text_of(box, DCM_MagnificationType);
        const Magnification how = magnification_of(own.empty() ? film_magnification : own);
        Rect drawn = area;
        if (how == Magnification::none) {
            draw_unscaled(out.image, image, area);
            const std::size_t w = std::min(image.width, area.width);
            const std::size_t h = std::min(image.height, area.height);
            // Repeats the centring of draw_unscaled, so the trim frame lies on the edge of what
            // was drawn; the two must change together.
            drawn = {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
        } else {
            // The smaller ratio makes the whole image fit. 512 by 256 in an area of 490 by 490 is
            // drawn as 490 by 245, starting 122 rows down.
            const double scale = std::min(double(area.width) / image.width,
                                          double(area.height) / image.height);
            const auto w = std::max<std::size_t>(1, static_cast<std::size_t>(image.width * scale));
            const auto h = std::max<std::size_t>(1, static_cast<std::size_t>(image.height * scale));
            drawn = {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
            draw_scaled(out.image, image, drawn, how, image_info->grey);
        }
        // Drawn after the image, over its outer pixels, one pixel thick per 1000 of film width and
        // at least one. It is white on a dark border and black on a light one.
        if (trim) frame(out.image, drawn, std::max<std::size_t>(1, W / 1000), border < 128 ? 255 : 0);
    }

    // The annotation texts, in position order.
    DcmSequenceOfItems* annotations = nullptr;
    if (film.findAndGetSequence(DCM_ReferencedBasicAnnotationBoxSequence, annotations).good() &&
        annotations != nullptr) {
        // Texts with equal positions keep their order in the film. One without a readable position
        // counts as 0 and comes first.
        std::multimap<int, std::string> ordered;
        for (unsigned long i = 0; i < annotations->card(); ++i) {
            DcmItem* a = annotations->getItem(i);
            Uint16 position = 0;
            a->findAndGetUint16(DCM_AnnotationPosition, position);
            std::string text = text_of(*a, DCM_TextString);
            // upper() serves here only to find texts that are empty or all spaces, which are
            // dropped; the text itself is kept as written.
            if (!upper(text).empty()) ordered.emplace(position, std::move(text));
        }
        for (auto& [position, text] : ordered) out.annotations.push_back(std::move(text));
    }
    return out;
}

}  // namespace zovik
