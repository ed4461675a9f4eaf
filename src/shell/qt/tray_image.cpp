/*
 * Produces the tray icon from the first candidate that loads, or a plain coloured square when none
 * does, so callers get a square RGBA image of TRAY_ICON_SIZE either way.
 */
#include "shell/qt/tray_image.h"

#include <QColor>
#include <QFile>

#include "runtime/constants.h"
#include "runtime/logger.h"

namespace zovik::shell {

QImage _tray_image(const std::vector<QString>& candidates) {
    auto log = get_logger("tray");
    for (const QString& file : candidates) {
        // A missing file is passed over silently, while one that exists but cannot be decoded is
        // logged below.
        if (!QFile::exists(file)) continue;
        QImage image(file);
        if (image.isNull()) {
            log->warn("Could not load tray icon {}", file.toStdString());
            continue;
        }
        return image.convertToFormat(QImage::Format_RGBA8888)
            .scaled(TRAY_ICON_SIZE, TRAY_ICON_SIZE, Qt::IgnoreAspectRatio,
                    Qt::SmoothTransformation);
    }
    QImage square(TRAY_ICON_SIZE, TRAY_ICON_SIZE, QImage::Format_RGBA8888);
    square.fill(QColor(13, 148, 136));
    return square;
}

QImage tray_image() {
    const std::filesystem::path assets = paths().APP_ROOT / "src" / "ui" / "assets";
    return _tray_image({
        QStringLiteral(":/ui/assets/logo.ico"),
        QStringLiteral(":/ui/assets/logo.png"),
        QString::fromStdString((assets / "logo.ico").string()),
        QString::fromStdString((assets / "logo.png").string()),
    });
}

}  // namespace zovik::shell
