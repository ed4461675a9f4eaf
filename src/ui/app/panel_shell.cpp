#include "ui/app/panel_shell.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QVariantMap>

#include "runtime/constants.h"
#include "runtime/logger.h"
#include "shell/ui_singleton.h"
#include "ui/views/brand.h"
#include "ui/views/pages.h"

namespace zovik::ui {
namespace {

spdlog::logger& log() {
    static auto logger = get_logger("ui.shell");
    return *logger;
}

// The old page is deleted on a later turn of the loop, after the QML host let go of it.
void delete_later(PageModel* page) {
    if (page) page->deleteLater();
}

}  // namespace

// "app/Main.qml" becomes qrc:/Zovik/Ui/app/Main.qml.
QUrl qml_module_url(const QString& file) { return QUrl(QStringLiteral("qrc:/Zovik/Ui/") + file); }

PanelShell::PanelShell(AppState& state, ShellOptions options, QObject* parent)
    : QObject(parent), state_(state), options_(std::move(options)), page_(nullptr, delete_later) {
    read_chrome();
    index_ = _initial_page_index();
    state_.reload_chrome = [this] { reload_chrome(); };
    watcher_.setInterval(static_cast<int>(options_.navigate_poll.count()));
    connect(&watcher_, &QTimer::timeout, this, [this] { poll_navigate(); });
    show_index(index_);
}

// The callback captures this, and in the panel process the state outlives the shell, so it must
// not stay behind.
PanelShell::~PanelShell() { state_.reload_chrome = nullptr; }

QString PanelShell::window_title() const { return QString::fromUtf8(shell::UI_WINDOW_TITLE); }
QString PanelShell::app_name() const { return QString::fromUtf8(APP_NAME); }
QString PanelShell::company_name() const { return QString::fromUtf8(COMPANY_NAME); }
QString PanelShell::version() const { return QStringLiteral("v") + QString::fromUtf8(APP_VERSION); }
QString PanelShell::logo_source() const { return image_source(get_logo_path()); }
bool PanelShell::rtl() const { return is_rtl(lang_.toStdString()); }

QString PanelShell::subtitle() const {
    return QString::fromStdString(t(lang_.toStdString(), "header.subtitle"));
}

QVariantList PanelShell::destinations() const {
    QVariantList list;
    for (const auto& spec : page_list()) {
        list.push_back(QVariantMap{
            {"label", QString::fromStdString(t(lang_.toStdString(), spec.label_key))},
            {"icon", QString::fromUtf8(spec.icon)},
            {"selectedIcon", QString::fromUtf8(spec.selected_icon)},
        });
    }
    return list;
}

QString PanelShell::page_name() const {
    return QString::fromUtf8(page_list().at(static_cast<std::size_t>(index_)).name);
}

namespace {
int stored_size(const AppState& state, const char* key, int fallback, int least) {
    const Json v = state.get_setting(key, fallback);
    const int n = v.is_number_integer() ? v.get<int>() : fallback;
    return n >= least && n <= 20000 ? n : fallback;
}
}  // namespace

int PanelShell::saved_width() const { return stored_size(state_, "window_width", 1180, 640); }
int PanelShell::saved_height() const { return stored_size(state_, "window_height", 760, 480); }

void PanelShell::saveWindowSize(int width, int height) {
    if (width < 640 || height < 480) return;
    if (width == saved_width() && height == saved_height()) return;
    state_.update_settings(Json{{"window_width", width}, {"window_height", height}});
}

void PanelShell::read_chrome() {
    lang_ = QString::fromStdString(state_.language());
    dark_ = state_.theme_mode() == "dark";
}

void PanelShell::select(int index) {
    const int count = static_cast<int>(page_list().size());
    // An index outside the list, such as -1, falls back to the first page.
    if (index < 0 || index >= count) index = 0;
    if (index != index_) {
        index_ = index;
        emit selectionChanged();
    }
    // Runs even when the index is unchanged: choosing the current page again builds it afresh,
    // without a selectionChanged.
    show_index(index);
}

void PanelShell::show_index(int index) {
    const auto& pages = page_list();
    if (index < 0 || index >= static_cast<int>(pages.size())) index = 0;
    const PageSpec& spec = pages[static_cast<std::size_t>(index)];
    // The new page is built before the old one goes to delete_later, so the old model is still
    // alive while QML is bound to it.
    page_.reset(spec.build(PageContext{*this, state_, spec.label_key}));
    // As a child, the page is destroyed with the shell even when no further turn of the loop
    // carries out the deferred deletion.
    page_->setParent(this);
    source_ = qml_module_url(QString::fromUtf8(spec.qml));
    // Emitted after both page_ and source_ are set, because the page and pageSource properties
    // share this signal and must be read as a pair.
    emit pageChanged();
}

void PanelShell::reload_chrome() {
    const int remembered = index_;
    // The members must be fresh before chromeChanged, since the bindings read lang, dark and the
    // translated texts again on that signal.
    read_chrome();
    emit chromeChanged();
    show_index(remembered);
}

bool PanelShell::poll_navigate() {
    const auto page = options_.data_dir.empty() ? shell::consume_navigate()
                                                : shell::_consume_navigate(options_.data_dir);
    if (!page) return false;
    select(page_index(*page));
    log().info("Navigate request: showing the {} page", page_name().toStdString());
    // The title search works on Windows only; elsewhere the signal lets the window raise itself.
    if (!shell::bring_ui_to_front()) emit raiseRequested();
    return true;
}

void PanelShell::start_watching() { watcher_.start(); }

void PanelShell::windowEvent(const QString& event) {
    if (event == QLatin1String("hide") || event == QLatin1String("close")) {
        // Gives up the lock while the process may still be shutting down, so a new panel can start
        // without waiting for its end.
        shell::release_ui_lock();
    }
}

void PanelShell::show_snack(const QString& text, const QString& background) {
    emit snackRequested(text, background);
}

// Runs work on a pool thread and then queues done to the application object's thread. The work
// runs whether or not the shell still exists, so it must not depend on the shell being alive.
void PanelShell::run_in_background(std::function<void()> work, std::function<void()> done) {
    QPointer<PanelShell> self(this);
    QThreadPool::globalInstance()->start([self, work = std::move(work), done = std::move(done)] {
        work();
        if (!done) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, done] {
                // Checked on the thread that runs done, at the moment of the call; a shell
                // destroyed in the meantime drops the callback.
                if (self) done();
            },
            Qt::QueuedConnection);
    });
}

}  // namespace zovik::ui
