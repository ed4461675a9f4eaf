/*
 * Picks the logo and window icon by checking which Qt resources exist, with an empty path meaning
 * none.
 */
#include "ui/views/brand.h"

#include <QFile>

#include "platform/env.h"

namespace zovik::ui {
namespace {
const QString LOGO_PATH = QStringLiteral(":/ui/assets/logo.png");
const QString LOGO_ICO_PATH = QStringLiteral(":/ui/assets/logo.ico");
}  // namespace

QString get_logo_path() { return QFile::exists(LOGO_PATH) ? LOGO_PATH : QString(); }

QString get_window_icon_path() {
    const bool ico = QFile::exists(LOGO_ICO_PATH);
    if (platform::is_windows() && ico) return LOGO_ICO_PATH;
    if (QFile::exists(LOGO_PATH)) return LOGO_PATH;
    return ico ? LOGO_ICO_PATH : QString();
}

QString image_source(const QString& path) {
    // Resource paths begin with a colon, so ":/ui/x.png" becomes "qrc:/ui/x.png"; an empty path
    // passes through.
    return path.startsWith(':') ? QStringLiteral("qrc") + path : path;
}

}  // namespace zovik::ui
