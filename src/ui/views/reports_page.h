#pragma once
// The Reports page's Qt side: the range, the seven cards, the list lines, the chart's days and
// the export with its busy state; the logic is ReportsModel's.
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <memory>

#include "ui/views/page.h"
#include "ui/views/reports_model.h"

namespace zovik::ui {

inline constexpr const char* REPORTS_QML = "views/ReportsPage.qml";

class ReportsPageModel : public PageModel {
    Q_OBJECT
    Q_PROPERTY(QString fromText READ from_text WRITE set_from_text NOTIFY refreshed)
    Q_PROPERTY(QString toText READ to_text WRITE set_to_text NOTIFY refreshed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY refreshed)
    Q_PROPERTY(QStringList lines READ lines NOTIFY refreshed)
    Q_PROPERTY(QVariantList lineParts READ line_parts NOTIFY refreshed)
    Q_PROPERTY(QVariantList days READ days NOTIFY refreshed)
    Q_PROPERTY(int peak READ peak NOTIFY refreshed)
    Q_PROPERTY(bool exporting READ exporting NOTIFY exportingChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY exportingChanged)
    Q_PROPERTY(QString peakText READ peak_text NOTIFY refreshed)
    Q_PROPERTY(QUrl documentsFolder READ documents_folder CONSTANT)
    Q_PROPERTY(QString proposedFileName READ proposed_file_name CONSTANT)
    Q_PROPERTY(QString lastExport READ last_export NOTIFY exported)

  public:
    explicit ReportsPageModel(PageContext context, QObject* parent = nullptr);

    Q_INVOKABLE void refresh();
    // `target` is a local path or a file: URL from the save dialog.
    Q_INVOKABLE void exportPdf(const QString& target);
    Q_INVOKABLE void openLastExport();

    QString from_text() const { return QString::fromStdString(model_->from_text); }
    void set_from_text(const QString& v) { model_->from_text = v.toStdString(); }
    QString to_text() const { return QString::fromStdString(model_->to_text); }
    void set_to_text(const QString& v) { model_->to_text = v.toStdString(); }
    QVariantList cards() const;
    QStringList lines() const;
    // Each list line as {text: the whole line, parts: its parts} (see parts_list).
    QVariantList line_parts() const;
    QVariantList days() const;
    int peak() const { return model_->peak_day(); }
    bool exporting() const { return model_->exporting(); }
    bool refreshing() const { return model_->refreshing(); }
    QString peak_text() const;
    // Where the save dialog opens: the user's Documents folder (home when there is none).
    QUrl documents_folder() const;
    QString proposed_file_name() const {
        return QString::fromStdString(model_->proposed_file_name());
    }
    QString last_export() const { return last_export_; }

  signals:
    void refreshed();
    void exportingChanged();
    void exported();

  private:
    std::unique_ptr<views::ReportsModel> model_;
    QString last_export_;
};

PageModel* build_reports(PageContext context);

}  // namespace zovik::ui
