#pragma once
// What a page of the control panel is given and what it gives back. A page is a view model (a
// QObject with properties, invokables and signals) built afresh each time the page is shown,
// plus a QML file that only lays it out; the QML file receives the model as its `vm` property.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <string>

#include "ui/state/app_state.h"
#include "ui/views/line_parts.h"

namespace zovik::ui {

// The window as a page sees it. Snack bars belong to the window, so a background task that
// outlives its page can still report.
class PanelWindow {
  public:
    virtual ~PanelWindow() = default;
    // A short message strip over the page; `background` is a colour name ("" for the theme's).
    virtual void show_snack(const QString& text, const QString& background = {}) = 0;
    // Runs `work` on a worker thread, then `done` on the UI loop.
    virtual void run_in_background(std::function<void()> work, std::function<void()> done) = 0;
};

// A line's parts for QML: {text, value, gap} maps in reading order (LineText.qml lays them out).
QVariantList parts_list(const views::LineParts& parts);

// Failures are shown on Material red 400.
inline constexpr const char* SNACK_FAILURE_COLOUR = "#EF5350";

struct PageContext {
    PanelWindow& window;
    AppState& state;
    std::string title_key;  // the page's rail label in the string table
};

class PageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lang READ lang CONSTANT)
    Q_PROPERTY(bool rtl READ rtl CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)

  public:
    PageModel(PageContext context, QObject* parent = nullptr);

    // The language the page was built in (read from the settings at build time).
    QString lang() const { return lang_; }
    bool rtl() const;
    QString title() const { return text(context_.title_key); }
    // t() in the page's language.
    Q_INVOKABLE QString tr_key(const QString& key) const;

  protected:
    QString text(std::string_view key, const TextArgs& args = {}) const;
    PanelWindow& window() { return context_.window; }
    AppState& state() { return context_.state; }

  private:
    PageContext context_;
    QString lang_;
};

}  // namespace zovik::ui
