// Builds the panel window on the Settings and Phone book pages in English light and Arabic dark,
// saves a screenshot of each (ZOVIK_SCREENSHOT_DIR, else the build folder) and checks what the
// page shows through its items.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <cstdlib>
#include <fstream>
#include <set>

#include "build_dirs.h"
#include "runtime/constants.h"
#include "test_support.h"
#include "ui/app/panel_shell.h"
#include "ui/state/app_state.h"

namespace zovik::ui {
namespace {

namespace fs = std::filesystem;

fs::path screenshot_dir() {
    const char* dir = std::getenv("ZOVIK_SCREENSHOT_DIR");
    fs::path out = dir && *dir ? fs::path(dir) : test::binary_dir() / "screenshots";
    fs::create_directories(out);
    return out;
}

void pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// A QR code stand-in: a PNG of black and white squares, written as the WhatsApp worker would.
void write_qr_file() {
    QImage img(120, 120, QImage::Format_RGB32);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 120; ++x)
            img.setPixel(x, y, ((x / 10 + y / 10) % 2) ? 0xFF000000u : 0xFFFFFFFFu);
    fs::create_directories(paths().WHATSAPP_QR_PATH.parent_path());
    ASSERT_TRUE(img.save(QString::fromStdString(paths().WHATSAPP_QR_PATH.string()), "PNG"));
}

QQuickItem* find_item(QObject* root, const char* name) {
    return root->findChild<QQuickItem*>(QString::fromUtf8(name));
}

struct Shot {
    const char* page;
    const char* lang;
    const char* theme;
};

class PagesScreenshotTest : public ::testing::TestWithParam<Shot> {};

TEST_P(PagesScreenshotTest, PageIsBuiltAndPhotographed) {
    const Shot shot = GetParam();
    AppState state;
    state.set_setting("language", shot.lang);
    state.set_setting("theme_mode", shot.theme);
    ASSERT_TRUE(state.contacts);
    if (state.contacts->list_contacts(std::nullopt, false).empty()) {
        const auto amal = state.contacts->add_contact("د. أمل حسن", "+201001234567", "whatsapp");
        state.contacts->set_default(amal.id);
        state.contacts->add_contact("Dr Zaid Al-Harbi", "+966501234567", "both", true, "555000111");
        state.contacts->add_contact("Radiology group", "-100123456", "telegram");
    }
    write_qr_file();
    setenv("ZOVIK_UI_PAGE", shot.page, 1);

    PanelShell shell(state);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{"shell", QVariant::fromValue(static_cast<QObject*>(&shell))}});
    engine.load(qml_module_url(QStringLiteral("app/Main.qml")));
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    ASSERT_NE(window, nullptr);
    window->show();
    pump(1500);

    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    const std::string name = std::string(shot.page) + "_" + shot.lang + "_" + shot.theme + ".png";
    ASSERT_TRUE(image.save(QString::fromStdString((screenshot_dir() / name).string())));
    // A page that failed to load leaves the page area one flat colour.
    std::set<QRgb> colours;
    for (int y = image.height() / 4; y < image.height(); y += 7)
        for (int x = image.width() / 4; x < image.width(); x += 7)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 20u) << name;

    if (std::string(shot.page) == "settings") {
        QQuickItem* qr = find_item(window, "qrImage");
        ASSERT_NE(qr, nullptr) << "the Settings page was not built";
        EXPECT_TRUE(qr->isVisible());  // the QR file on disk is shown at once
    } else {
        QQuickItem* list = find_item(window, "contactList");
        ASSERT_NE(list, nullptr) << "the Phone book page was not built";
        EXPECT_EQ(list->property("count").toInt(), 3);
    }
    window->close();
    pump(100);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PagesScreenshotTest,
    ::testing::Values(Shot{"settings", "en", "light"}, Shot{"settings", "ar", "dark"},
                      Shot{"contacts", "en", "light"}, Shot{"contacts", "ar", "dark"}),
    [](const auto& info) {
        return std::string(info.param.page) + "_" + info.param.lang + "_" + info.param.theme;
    });

}  // namespace
}  // namespace zovik::ui

// The display drivers and D-Bus threads keep allocations that the leak checker reports from
// unloaded modules; the view models' own leaks are checked by ui_views_test. Address and
// undefined-behaviour checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/ui/fonts/MaterialIcons-Regular.ttf"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zovik::test::PrivateHomeEnvironment("zovik_ui_pages"));
    return RUN_ALL_TESTS();
}
