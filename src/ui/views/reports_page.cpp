#include "ui/views/reports_page.h"

#include <QDir>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

#include "platform/opener.h"
#include "ui/views/logs_page.h"

namespace zovik::ui {

ReportsPageModel::ReportsPageModel(PageContext context, QObject* parent)
    : PageModel(context, parent), model_([&] {
          views::ReportsModel::Options o;
          AppState& s = context.state;
          o.jobs = std::make_shared<JobsDB>(s.jobs ? s.jobs->path() : std::filesystem::path{});
          o.t = views::page_translator(s.language());
          o.post = ui_loop_post();
          o.changed = [this] { emit refreshed(); };
          o.busy_changed = [this] { emit exportingChanged(); };
          return std::make_unique<views::ReportsModel>(std::move(o));
      }()) {
    refresh();
}

void ReportsPageModel::refresh() { model_->refresh(); }

QString ReportsPageModel::peak_text() const {
    return text("rep.peak", {{"count", std::to_string(model_->peak_day())}});
}

QUrl ReportsPageModel::documents_folder() const {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    return QUrl::fromLocalFile(folder);
}

void ReportsPageModel::exportPdf(const QString& target) {
    const QUrl url(target);
    const QString local = QDir::cleanPath(url.isLocalFile() ? url.toLocalFile() : target);
    if (local.trimmed().isEmpty()) return;  // the dialog was cancelled
    PanelWindow* win = &window();
    model_->export_pdf(std::filesystem::path(local.toStdU16String()),
                       [this, win](const views::ExportOutcome& outcome) {
                           if (outcome.ok) {
                               last_export_ = QString::fromStdU16String(outcome.path.u16string());
                               emit exported();
                           }
                           win->show_snack(QString::fromStdString(outcome.text),
                                           outcome.ok ? "#1976D2" : SNACK_FAILURE_COLOUR);
                       });
}

void ReportsPageModel::openLastExport() {
    // The path is empty until an export has succeeded in this page.
    if (!last_export_.isEmpty()) platform::open_with_system(last_export_.toStdString());
}

QVariantList ReportsPageModel::cards() const {
    QVariantList out;
    for (const auto& c : model_->cards())
        out << QVariantMap{{"title", QString::fromStdString(c.title)},
                           {"value", QString::number(c.value)}};
    return out;
}

QStringList ReportsPageModel::lines() const {
    QStringList out;
    // The page's direction mark first: a line starting with "#12" reads in the page's direction.
    const QChar mark = rtl() ? QChar(0x200F) : QChar(0x200E);
    for (const auto& l : model_->lines()) out << mark + QString::fromStdString(l);
    return out;
}

QVariantList ReportsPageModel::line_parts() const {
    QVariantList out;
    const QStringList whole = lines();
    const auto& parts = model_->line_parts();
    for (std::size_t i = 0; i < parts.size() && i < static_cast<std::size_t>(whole.size()); ++i)
        out << QVariantMap{{"text", whole[static_cast<qsizetype>(i)]},
                           {"parts", parts_list(parts[i])}};
    return out;
}

QVariantList ReportsPageModel::days() const {
    QVariantList out;
    for (const auto& d : model_->days()) {
        // The label drops the first five characters, turning YYYY-MM-DD into MM-DD. The date needs
        // at least five characters, or substr throws.
        out << QVariantMap{{"date", QString::fromStdString(d.date)},
                           {"label", QString::fromStdString(d.date.substr(5))},
                           {"delivered", d.delivered},
                           {"failed", d.failed},
                           {"other", d.other},
                           {"total", d.total()}};
    }
    return out;
}

PageModel* build_reports(PageContext context) { return new ReportsPageModel(context); }

}  // namespace zovik::ui
