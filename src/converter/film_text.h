#pragma once
// The annotation texts of a film, drawn as lines under its picture: shaped (joined Arabic
// letters, right-to-left runs in display order) with the first font of the drawn-text fonts
// that opens, light on the film's dark margin.
#include <string>
#include <vector>

#include "converter/rgb_image.h"

namespace zovik {

// The picture with a strip under it holding one centred line per text. Without a usable font
// the picture is returned as it is, with a warning.
RgbImage with_annotations(const RgbImage& picture, const std::vector<std::string>& lines);

}  // namespace zovik
