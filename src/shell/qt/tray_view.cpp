/*
 * Shows a tray icon with its menu and runs Qt's event loop on the calling thread until something
 * quits it. Clicks go to a TrayController, which decides what to run and reaches back through
 * three callbacks: open the panel, run the caller's quit hook, stop the loop. Two timers on the
 * same loop poll the caller's hooks for the tooltip line and for an interrupt, so these hooks hold
 * up the tray while they run. The early exits come before any icon or menu exists.
 */
#include "shell/qt/tray_view.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

#include "platform/desktop.h"
#include "platform/env.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "shell/panel_launch.h"
#include "shell/qt/tray_image.h"
#include "shell/tray.h"

namespace zovik::shell {

namespace {

// An empty variable counts as unset, and either of the two is enough.
bool display_configured() {
    if (platform::is_windows()) return true;
    // Without a display server Qt's xcb plugin would end the process instead of failing.
    auto set = [](const char* name) {
        const auto v = platform::get_env(name);
        return v && !v->empty();
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

TrayOutcome run_tray(int port, const std::string& ae_title, TrayHooks hooks) {
    auto log = get_logger("tray");
    platform::set_app_user_model_id("ZOVIK.DICOM.Gateway");  // a failure changes nothing visible
    if (!display_configured()) {
        log->info("No display for a system tray icon; running the console loop (Ctrl+C stops).");
        return TrayOutcome::unavailable;
    }
    // A display that cannot be reached falls back to the offscreen platform (which has no tray)
    // instead of ending the process.
    // (X11 only: Windows has its one platform plugin.)
    if (!platform::is_windows() && !platform::get_env("QT_QPA_PLATFORM"))
        platform::set_env("QT_QPA_PLATFORM", "xcb;offscreen");
    // QApplication keeps references to argc and argv for as long as it lives, so they are static,
    // and the name is a writable array because argv holds non-const pointers.
    static int argc = 1;
    static char name[] = "zovik-dicom-gateway";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);  // the tray host may come and go
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log->info(
            "No system tray available on this desktop; running the console loop (Ctrl+C stops).");
        return TrayOutcome::unavailable;
    }

    // Stays `quit` unless the interrupt poll overwrites it, so a loop ended in another way also
    // reports `quit`.
    TrayOutcome outcome = TrayOutcome::quit;
    // Only on_quit is moved out of `hooks`; the other hooks are still read below.
    TrayController controller(port, ae_title,
                              {[](const std::string& page) { open_ui(page); },
                               std::move(hooks.on_quit), [&app] { app.quit(); }});

    QMenu menu;
    for (std::size_t i = 0; i < controller.items().size(); ++i) {
        const TrayMenuItem& item = controller.items()[i];
        if (item.separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(item.text));
        // `i` is captured by value because it changes with the loop. Separators use up an index
        // too, so action and controller positions agree.
        QObject::connect(action, &QAction::triggered, [&controller, i] { controller.activate(i); });
        if (item.is_default) menu.setDefaultAction(action);
    }

    // Declared after the menu and so destroyed before it: setContextMenu does not take ownership.
    QSystemTrayIcon icon(QIcon(QPixmap::fromImage(tray_image())));
    icon.setObjectName(QStringLiteral("zovik_dicom_gateway"));
    const auto update_detail = [&] {
        if (!hooks.detail) return;
        std::string line = hooks.detail();
        // An unchanged line ends here, so the poll touches the tooltip and the log only on a
        // change.
        if (!controller.set_detail(line)) return;
        icon.setToolTip(QString::fromStdString(controller.tooltip()));
        log->info("Tray tooltip line: {}", line);
    };
    // Needed before the first update, which sets no tooltip when the hook is absent or gives an
    // empty line.
    icon.setToolTip(QString::fromStdString(controller.tooltip()));
    update_detail();
    QTimer detail_poll;
    if (hooks.detail) {
        QObject::connect(&detail_poll, &QTimer::timeout, update_detail);
        detail_poll.start(2000);
    }
    icon.setContextMenu(&menu);
    QObject::connect(&icon, &QSystemTrayIcon::activated,
                     [&controller](QSystemTrayIcon::ActivationReason r) {
                         if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                             controller.activate_default();
                     });

    QTimer poll;
    if (hooks.interrupted) {
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (hooks.interrupted()) {
                outcome = TrayOutcome::interrupted;
                app.quit();
            }
        });
        poll.start(100);
    }
    // Queued to run once the loop has started, so an app.quit() that follows from on_visible takes
    // effect; before exec() it would do nothing.
    QTimer::singleShot(0, [&] {
        icon.show();
        log->info("System tray icon started ({})", controller.status_text());
        if (hooks.on_visible) hooks.on_visible();
    });
    app.exec();
    icon.hide();
    return outcome;
}

}  // namespace zovik::shell
