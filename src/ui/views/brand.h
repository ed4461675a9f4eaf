#pragma once
// The logo and window icon, compiled into the program as Qt resources (src/ui/assets).
#include <QString>

namespace zovik::ui {

// ":/ui/assets/logo.png" when that resource exists, else "".
QString get_logo_path();
// The window and taskbar icon: logo.ico on Windows when present, otherwise logo.png, otherwise
// logo.ico; "" when neither exists.
QString get_window_icon_path();
// A QML image source for a path of the two above ("" stays "").
QString image_source(const QString& path);

}  // namespace zovik::ui
