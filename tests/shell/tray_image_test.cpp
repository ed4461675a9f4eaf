/*
 * Checks how the tray picture is chosen from a list of candidate files. Each test passes paths or
 * Qt resource names to _tray_image and samples pixels of the result; a captured "tray" log shows
 * which candidates were complained about.
 */
#include "shell/qt/tray_image.h"

#include <gtest/gtest.h>

#include <QColor>
#include <fstream>

#include "shell_test_support.h"

using namespace zovik;
using namespace zovik::shell;
using namespace zovik::platform::test_support;

namespace {

// Each channel may differ by at most 23, so the two logo files need not match to the exact value.
// Alpha counts too: a transparent pixel never passes for an opaque colour.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24 && std::abs(a.alpha() - b.alpha()) < 24;
}

using TrayImage = TempDirTest;

}  // namespace

// Both compiled-in logo files decode to the same 64 x 64 picture: the dark arrow in the middle of
// the teal frame, transparent corners.
TEST_F(TrayImage, TheCompiledInLogoDecodes) {
    for (const char* file : {":/ui/assets/logo.ico", ":/ui/assets/logo.png"}) {
        SCOPED_TRACE(file);
        const QImage image = _tray_image({QString::fromUtf8(file)});
        ASSERT_EQ(image.size(), QSize(64, 64));
        EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
        EXPECT_TRUE(near(image.pixelColor(32, 32), QColor(0x0B, 0x5F, 0x58)))
            << image.pixelColor(32, 32).name().toStdString();
        EXPECT_TRUE(near(image.pixelColor(12, 32),
                         QColor(0x0D, 0x94, 0x88)));  // the film between its holes
        EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);
    }
}

TEST_F(TrayImage, BrokenFilesAreSkippedAndNothingLeavesATealSquare) {
    const auto broken = dir_ / "logo.ico";
    std::ofstream(broken) << "not an icon";
    test::LogCapture log("tray");
    // The candidates are tried in order. The exact log comparison below also proves that the
    // missing file is passed over without a warning, while the unreadable one gets one.
    const QImage image = _tray_image({QString::fromStdString((dir_ / "missing.png").string()),
                                      QString::fromStdString(broken.string()),
                                      QStringLiteral(":/ui/assets/logo.png")});
    EXPECT_TRUE(near(image.pixelColor(32, 32), QColor(0x0B, 0x5F, 0x58)));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning|Could not load tray icon " + broken.string()});

    const QImage square = _tray_image({QString::fromStdString(broken.string())});
    ASSERT_EQ(square.size(), QSize(64, 64));
    // Steps of 9 visit 0, 9, up to 63, which is 8 positions per axis and 64 samples, including all
    // four corners; the colour must be exact here.
    for (int y = 0; y < 64; y += 9)
        for (int x = 0; x < 64; x += 9)
            EXPECT_EQ(square.pixelColor(x, y), QColor(13, 148, 136, 255));
}
