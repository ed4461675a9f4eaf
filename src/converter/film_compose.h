#pragma once
// The picture of a film of several images, as a film printer would lay it out: the film box's
// Image Display Format gives the tiles, its Film Size ID and Film Orientation the picture's
// shape, each image box's own image (rendered by the image-box rule) is scaled into its tile by
// the Magnification Type, and Border Density, Empty Image Density, Polarity, Trim and a
// Presentation LUT do what they do on film.
#include <cstddef>
#include <string>
#include <vector>

#include "converter/rgb_image.h"

class DcmDataset;
class DcmItem;

namespace zovik {

// The longest side of a film picture, in pixels.
inline constexpr std::size_t kMaxFilmSide = 8192;

// True for the gateway's film files: a Basic Film Box data set whose ReferencedImageBoxSequence
// items hold the image boxes themselves.
bool is_composed_film(DcmItem& dataset);

struct ComposedFilm {
    RgbImage image;
    bool landscape = false;
    std::vector<std::string> annotations;  // text strings, in annotation position order
};

// Renders each image box in turn (only one image's pixels are decoded at a time; each item's
// pixel data is released once drawn) and places it in its tile. Throws PixelDecodeError or
// ImageTooLargeError like a single image.
ComposedFilm compose_film(DcmDataset& film);

// True when at least one image box of the film holds pixel data.
bool film_has_images(DcmItem& film);

}  // namespace zovik
