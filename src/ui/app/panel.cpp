#include "ui/app/panel.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <memory>

#include "platform/env.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "senders/telegram_inbox.h"
#include "shell/admin.h"
#include "shell/ui_singleton.h"
#include "ui/app/panel_shell.h"
#include "ui/views/brand.h"
#include "ui/views/contacts_view.h"

namespace zovik::ui {
namespace {

spdlog::logger& log() {
    // Fetched at the first call, which comes after setup_logger() in run_window().
    static auto logger = get_logger("ui.panel");
    return *logger;
}

// The icon font travels inside the program; the system's copy serves when the resource is absent.
void load_icon_font() {
    for (const char* path : {":/ui/fonts/MaterialIcons-Regular.ttf",
                             "/usr/share/fonts/truetype/material-design-icons-iconfont/"
                             "MaterialIcons-Regular.ttf"}) {
        // addApplicationFont() returns -1 on failure, so a resource that exists but cannot be
        // loaded still leads on to the system copy.
        if (QFile::exists(QString::fromUtf8(path)) &&
            QFontDatabase::addApplicationFont(QString::fromUtf8(path)) >= 0) {
            return;
        }
    }
    log().warn("The Material Icons font could not be loaded; icons show as words");
}

// On Windows the panel's text is drawn in the Latin and Arabic faces it carries, so that it looks
// the same whatever fonts the machine has; letters outside them still fall back to the system's.
void use_text_fonts() {
    QStringList families;
    for (const char* file : {"NotoSans-Regular.ttf", "NotoSans-Bold.ttf",
                             "NotoSansArabic-Regular.ttf", "NotoSansArabic-Bold.ttf"}) {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/ui/fonts/") +
                                                         QString::fromUtf8(file));
        if (id < 0) {
            log().warn("The font {} could not be loaded", file);
            continue;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id))
            if (!families.contains(family)) families.push_back(family);
    }
    if (families.isEmpty()) return;
    QFont font = QGuiApplication::font();
    font.setFamilies(families);
    QGuiApplication::setFont(font);
}

// Gives the panel lock back on every return from run_window(). The window's close event may have
// released it already; the second release then finds nothing held.
struct LockRelease {
    ~LockRelease() { shell::release_ui_lock(); }
};

int run_window(int argc, char** argv) {
    setup_logger();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QString::fromUtf8(shell::UI_WINDOW_TITLE));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    load_icon_font();
    if (platform::is_windows()) use_text_fonts();

    AppState state;
    try {
        const std::string token = value_text(state.get_setting("telegram_bot_token", ""));
        telegram_inbox().ensure_inbox(token);
    } catch (const std::exception& e) {
        log().warn("Telegram inbox not started in the panel: {}", e.what());
    }

    PanelShell shell(state);
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{"shell", QVariant::fromValue(static_cast<QObject*>(&shell))}});
    engine.load(qml_module_url(QStringLiteral("app/Main.qml")));
    if (engine.rootObjects().isEmpty()) {
        log().error("The control panel window could not be built");
        return 1;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    if (window) {
        // Start-up figures: the benchmark waits for this line.
        auto logged = std::make_shared<bool>(false);
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [logged] {
            if (*logged) return;
            *logged = true;
            log().info("Control panel window drawn");
        });
        const QString icon = get_window_icon_path();
        if (!icon.isEmpty()) window->setIcon(QIcon(icon));
        QObject::connect(&shell, &PanelShell::raiseRequested, window, [window] {
            window->show();
            window->raise();
            window->requestActivate();
        });
    }
    shell.start_watching();
    const int code = QGuiApplication::exec();
    // The poller may be inside a long poll: let it go instead of waiting for the answer.
    release_panel_telegram_poller(telegram_inbox());
    return code;
}

}  // namespace

int run() {
    shell::ensure_windows_admin({});
    std::string wanted =
        text::to_lower(text::trim(platform::get_env("ZOVIK_UI_PAGE").value_or("")));
    if (wanted.empty()) wanted = "dashboard";
    // A refused lock with no panel behind it was only looked at for a moment (the tray's check
    // whether a panel runs): one more try then.
    if (!shell::acquire_ui_lock() &&
        (shell::activate_existing_ui(wanted) || !shell::acquire_ui_lock()))
        return 0;
    LockRelease release;
    static char name[] = "zovik-dicom-gateway";
    // Windows: Qt's FreeType font engine. Qt's GDI engine reads a font's outline metrics without
    // checking that the call succeeded, so a font that has a character map but no outlines (a
    // bitmap-only colour emoji font, which text falls back to for the flags and the emoji) makes
    // it read a name at a random offset and crash; FreeType opens such a font by itself.
    static char platform_switch[] = "-platform";
    static char platform_name[] = "windows:fontengine=freetype";
    static char* argv[] = {name, platform_switch, platform_name, nullptr};
    static int argc = platform::is_windows() ? 3 : 1;
    return run_window(argc, argv);
}

}  // namespace zovik::ui
