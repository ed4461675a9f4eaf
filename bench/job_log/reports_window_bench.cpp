// The Reports page in the real panel window on 100,000 jobs of one month: a timer on the UI loop
// ticks every 10 ms while Refresh is pressed three times on that month, and the
// latest tick is printed beside the same read done on the loop itself (how a refresh on the UI
// thread froze the window). Run under Xvfb or offscreen:
//   <build>/bench/job_log/reports_window_bench
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "seed_month.h"
#include "ui/app/panel_shell.h"
#include "ui/state/app_state.h"

using namespace zovik;

namespace {

// Ticks every 10 ms and keeps the latest tick's delay.
struct Ticker {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    double worst = 0;
    int ticks = 0;
    Ticker() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            if (last) worst = std::max(worst, (now - last) / 1e6 - 10.0);
            last = now;
            ++ticks;
        });
        clock.start();
        timer.start();
    }
    void reset() {
        worst = 0;
        ticks = 0;
    }
};

bool pump_until(const std::function<bool()>& done, int limit_ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done()) return true;
    }
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zovik_reports_bench_XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    constexpr int kJobs = 100'000;
    { JobsDB create(dir / "jobs.db"); }
    seed_month(dir / "jobs.db", kJobs);
    std::ofstream(dir / "settings.json") << "{\"language\": \"en\"}";

    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/ui/fonts/MaterialIcons-Regular.ttf"));
    ui::AppStateOptions options;
    options.settings_path = dir / "settings.json";
    options.jobs_path = dir / "jobs.db";
    options.contacts_path = dir / "contacts.db";
    options.whatsapp_session_dir = dir / "session";
    ui::AppState state(options);
    setenv("ZOVIK_UI_PAGE", "reports", 1);
    Ticker ticker;
    ui::PanelShell shell(state);  // builds the page: its first refresh starts here
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{"shell", QVariant::fromValue(static_cast<QObject*>(&shell))}});
    engine.load(ui::qml_module_url(QStringLiteral("app/Main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    window->show();
    QElapsedTimer t;
    t.start();
    const auto refreshing = [&] { return shell.page()->property("refreshing").toBool(); };
    pump_until([&] { return !refreshing(); });
    // The window's first frames (shaders, glyphs) are start-up, not refresh.
    QElapsedTimer settle;
    settle.start();
    pump_until([&] { return settle.elapsed() > 800; });
    // The seeded month, as the operator types it into From and To.
    shell.page()->setProperty("fromText", QStringLiteral("2026-03-01"));
    shell.page()->setProperty("toText", QStringLiteral("2026-03-31"));

    double refresh_worst = 0, refresh_ms = 0;
    int refresh_ticks = 0;
    for (int i = 0; i < 3; ++i) {
        ticker.reset();
        t.restart();
        QMetaObject::invokeMethod(shell.page(), "refresh");
        pump_until([&] { return !refreshing(); });
        refresh_ms = std::max<double>(refresh_ms, t.elapsed());
        refresh_worst = std::max(refresh_worst, ticker.worst);
        refresh_ticks += ticker.ticks;
    }

    // Side by side: the same read on the loop.
    ticker.reset();
    double on_loop = 0;
    QTimer::singleShot(0, [&] {
        QElapsedTimer r;
        r.start();
        state.jobs->report_summary("2026-03-01", "2026-03-31");
        state.jobs->list_jobs_range("2026-03-01", "2026-03-31");
        on_loop = static_cast<double>(r.elapsed());
    });
    pump_until([&] { return on_loop > 0 && ticker.ticks > 3; });

    fmt::print("reports page in the window on {} jobs (range 2026-03-01..31 shows {})\n", kJobs,
               shell.page()->property("cards").toList().value(0).toMap().value("value").toString().toStdString());
    fmt::print("  Refresh x3, slowest {:.0f} ms: UI loop ticked {} times, latest tick {:.2f} ms late\n",
               refresh_ms, refresh_ticks, refresh_worst);
    fmt::print("  the same read on the UI loop: {:.0f} ms, latest tick {:.2f} ms late ({:.1f}x)\n",
               on_loop, ticker.worst, ticker.worst / std::max(refresh_worst, 0.01));
    window->close();
    std::filesystem::remove_all(dir);
    return 0;
}
