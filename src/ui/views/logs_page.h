#pragma once
// The Job log page's Qt side: the cards as a list model that fetches the next page when the list
// scrolls near its end, and the page's controls as properties; the logic is JobLogModel's.
#include <QAbstractListModel>
#include <QStringList>
#include <QVariantList>
#include <memory>

#include "ui/views/job_log_model.h"
#include "ui/views/page.h"

namespace zovik::ui {

inline constexpr const char* LOGS_QML = "views/LogsPage.qml";

class JobCardsModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        JobId = Qt::UserRole + 1,
        Title,
        Number,
        Patient,
        Status,
        StatusCode,
        Time,
        Files,
        HasJpg,
        HasPdf,
        Reason,
        Failed
    };
    // The log is held by reference and must outlive this model. Cards it already holds appear only
    // after reset_rows() or fetchMore().
    explicit JobCardsModel(views::JobLogModel& log, QObject* parent = nullptr)
        : QAbstractListModel(parent), log_(log) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    void reset_rows();

  private:
    views::JobLogModel& log_;
    // Rows the views have been told about. It may lag behind the log's card list but must not
    // exceed it.
    int shown_ = 0;
};

class LogsModel : public PageModel {
    Q_OBJECT
    Q_PROPERTY(QObject* jobs READ jobs CONSTANT)
    Q_PROPERTY(QString fromText READ from_text WRITE set_from_text NOTIFY refreshed)
    Q_PROPERTY(QString toText READ to_text WRITE set_to_text NOTIFY refreshed)
    Q_PROPERTY(QString patientFilter READ patient_filter WRITE set_patient_filter NOTIFY refreshed)
    Q_PROPERTY(QStringList statusOptions READ status_options CONSTANT)
    Q_PROPERTY(int statusIndex READ status_index WRITE set_status_index NOTIFY refreshed)
    Q_PROPERTY(QStringList printers READ printers CONSTANT)
    Q_PROPERTY(int printerIndex READ printer_index NOTIFY refreshed)
    Q_PROPERTY(QString summary READ summary NOTIFY refreshed)
    Q_PROPERTY(QVariantList summaryParts READ summary_parts NOTIFY refreshed)
    Q_PROPERTY(QVariantList waOptions READ wa_options NOTIFY refreshed)
    Q_PROPERTY(int waPreselected READ wa_preselected NOTIFY refreshed)
    Q_PROPERTY(QVariantList tgOptions READ tg_options NOTIFY refreshed)
    Q_PROPERTY(int tgPreselected READ tg_preselected NOTIFY refreshed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool linking READ linking NOTIFY busyChanged)
    Q_PROPERTY(QString linkUrl READ link_url NOTIFY busyChanged)

  public:
    explicit LogsModel(PageContext context, QObject* parent = nullptr);

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void applyPreset(int days);
    Q_INVOKABLE void choosePrinter(int index);
    Q_INVOKABLE void reprint(qint64 job_id);
    Q_INVOKABLE void convertAgain(qint64 job_id);
    Q_INVOKABLE void sendWhatsApp(qint64 job_id, const QString& address);
    Q_INVOKABLE void sendTelegram(qint64 job_id, const QString& address);
    Q_INVOKABLE void openFile(qint64 job_id, const QString& what);
    Q_INVOKABLE void cancelLink() { log_->cancel_link(); }

    QObject* jobs() { return &cards_; }
    QString from_text() const { return QString::fromStdString(log_->from_text); }
    void set_from_text(const QString& v) { log_->from_text = v.toStdString(); }
    QString to_text() const { return QString::fromStdString(log_->to_text); }
    void set_to_text(const QString& v) { log_->to_text = v.toStdString(); }
    QString patient_filter() const { return QString::fromStdString(log_->patient_filter); }
    void set_patient_filter(const QString& v) { log_->patient_filter = v.toStdString(); }
    QStringList status_options() const;
    int status_index() const;
    void set_status_index(int index);
    QStringList printers() const;
    int printer_index() const;
    QString summary() const { return QString::fromStdString(log_->summary()); }
    QVariantList summary_parts() const { return parts_list(log_->summary_parts()); }
    QVariantList wa_options() const { return options(log_->wa_choices()); }
    int wa_preselected() const { return preselected(log_->wa_choices()); }
    QVariantList tg_options() const { return options(log_->tg_choices()); }
    int tg_preselected() const { return preselected(log_->tg_choices()); }
    bool busy() const { return log_->busy(); }
    bool linking() const { return log_->linking(); }
    QString link_url() const { return QString::fromStdString(log_->link_url()); }

  signals:
    void refreshed();
    void busyChanged();

  private:
    static QVariantList options(const views::ContactChoices& choices);
    static int preselected(const views::ContactChoices& choices);

    // Must be declared before cards_, because members are built in this order and cards_ takes a
    // reference to *log_. Destruction runs the other way round, so the reference holds until
    // cards_ is gone.
    std::unique_ptr<views::JobLogModel> log_;
    JobCardsModel cards_;
};

PageModel* build_logs(PageContext context);

// Runs a callable on the panel's UI loop (posted to the application object).
views::Post ui_loop_post();

}  // namespace zovik::ui
