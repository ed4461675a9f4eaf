#pragma once
// The frame of the control panel: the rail's six destinations, the header texts, the page host's
// current page, the reload of language and theme, and the watcher that shows the page a navigate
// request names. The QML window only binds to it.
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <chrono>
#include <filesystem>
#include <memory>

#include "ui/views/page.h"

namespace zovik::ui {

struct ShellOptions {
    std::filesystem::path data_dir;  // where the navigate request lies; empty means DATA_DIR
    std::chrono::milliseconds navigate_poll{350};
};

class PanelShell : public QObject, public PanelWindow {
    Q_OBJECT
    Q_PROPERTY(QString windowTitle READ window_title CONSTANT)
    Q_PROPERTY(QString appName READ app_name CONSTANT)
    Q_PROPERTY(QString companyName READ company_name CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString logoSource READ logo_source CONSTANT)
    Q_PROPERTY(QString lang READ lang NOTIFY chromeChanged)
    Q_PROPERTY(bool rtl READ rtl NOTIFY chromeChanged)
    Q_PROPERTY(bool dark READ dark NOTIFY chromeChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY chromeChanged)
    Q_PROPERTY(QVariantList destinations READ destinations NOTIFY chromeChanged)
    Q_PROPERTY(int currentIndex READ current_index NOTIFY selectionChanged)
    Q_PROPERTY(QObject* page READ page NOTIFY pageChanged)
    Q_PROPERTY(QUrl pageSource READ page_source NOTIFY pageChanged)
    Q_PROPERTY(int savedWidth READ saved_width CONSTANT)
    Q_PROPERTY(int savedHeight READ saved_height CONSTANT)

  public:
    PanelShell(AppState& state, ShellOptions options = {}, QObject* parent = nullptr);
    ~PanelShell() override;

    QString window_title() const;
    QString app_name() const;
    QString company_name() const;
    QString version() const;
    QString logo_source() const;
    QString lang() const { return lang_; }
    bool rtl() const;
    bool dark() const { return dark_; }
    QString subtitle() const;
    // One {"label", "icon", "selectedIcon"} per page, in rail order.
    QVariantList destinations() const;
    int current_index() const { return index_; }
    QObject* page() const { return page_.get(); }
    QUrl page_source() const { return source_; }
    // The page name of the shown page.
    QString page_name() const;

    // Rail click: moves the selection and shows the page.
    Q_INVOKABLE void select(int index);
    // Builds the page at `index` afresh and makes it the host's content (the selection stays).
    void show_index(int index);
    // Re-reads language and theme from the settings and rebuilds the shown page.
    void reload_chrome();
    // One step of the navigate watcher: shows the requested page, if any; true when one came.
    bool poll_navigate();
    void start_watching();
    // The window size of the last session (settings window_width / window_height), or 1180 x 760.
    int saved_width() const;
    int saved_height() const;
    // Remembers the window's size for the next start.
    Q_INVOKABLE void saveWindowSize(int width, int height);
    // The window's event text: "hide" and "close" give up the single-window lock.
    Q_INVOKABLE void windowEvent(const QString& event);

    void show_snack(const QString& text, const QString& background = {}) override;
    void run_in_background(std::function<void()> work, std::function<void()> done) override;

  signals:
    void chromeChanged();
    void selectionChanged();
    void pageChanged();
    void snackRequested(const QString& text, const QString& background);
    // The window should come to the front (a navigate request was served).
    void raiseRequested();

  private:
    void read_chrome();

    AppState& state_;
    ShellOptions options_;
    QString lang_;
    bool dark_ = false;
    int index_ = 0;
    std::unique_ptr<PageModel, void (*)(PageModel*)> page_;
    QUrl source_;
    QTimer watcher_;
};

// The QML module's base address (the page files are relative to it).
QUrl qml_module_url(const QString& file);

}  // namespace zovik::ui
