#pragma once
// The tray icon's image: the first candidate file that decodes, as 64 x 64 RGBA, else a teal
// square.
#include <QImage>
#include <QString>
#include <vector>

namespace zovik::shell {

inline constexpr int TRAY_ICON_SIZE = 64;

// Candidates that exist but do not decode are logged ("Could not load tray icon %s") and skipped.
QImage _tray_image(const std::vector<QString>& candidates);

// The compiled-in logo (ICO, then PNG), then the files of src/ui/assets in the program folder.
QImage tray_image();

}  // namespace zovik::shell
