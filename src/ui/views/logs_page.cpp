#include "ui/views/logs_page.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "records/actions/job_actions.h"
#include "ui/views/job_text.h"
#include "ui/views/whatsapp_link.h"

namespace zovik::ui {

views::Post ui_loop_post() {
    // The queued connection returns at once, even when called on the UI thread itself, and the
    // callable runs later from the event loop. A callable must therefore own, or check for,
    // whatever it uses by then.
    return [](std::function<void()> f) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
    };
}

// A valid parent is a row of this flat list and has no children. The count is the number of rows
// announced to the views, so cards already loaded but not yet announced stay hidden.
int JobCardsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shown_;
}

QVariant JobCardsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= shown_) return {};
    const views::JobCard& card = log_.cards()[static_cast<std::size_t>(index.row())];
    switch (role) {
        case JobId:
            return QVariant::fromValue<qint64>(card.job.id);
        case Title:
            return QString::fromStdString(card.title);
        case Number:
            return QStringLiteral("#%1").arg(card.job.id);
        case Patient:
            return QString::fromStdString(card.job.display_patient());
        case Status:
            return QString::fromStdString(card.status);
        case StatusCode:
            return QString::fromStdString(card.job.status);
        case Reason:
            return QString::fromStdString(card.reason);
        case Failed:
            return views::is_failed_status(card.job.status);
        case Time:
            return QString::fromStdString(card.time);
        case Files:
            return QString::fromStdString(card.files);
        case HasJpg:
            return !card.job.jpg_path.empty();
        case HasPdf:
            return !card.job.pdf_path.empty();
        default:
            return {};
    }
}

QHash<int, QByteArray> JobCardsModel::roleNames() const {
    return {{JobId, "jobId"},   {Title, "title"},   {Number, "number"}, {Patient, "patient"},
            {Status, "status"}, {StatusCode, "statusCode"}, {Time, "time"},     {Files, "files"},   {HasJpg, "hasJpg"},
            {HasPdf, "hasPdf"}, {Reason, "reason"}, {Failed, "failed"}};
}

bool JobCardsModel::canFetchMore(const QModelIndex& parent) const {
    // More rows can come from two places: cards the log holds but the views have not been told of,
    // or pages it has still to read.
    return !parent.isValid() && (shown_ < static_cast<int>(log_.cards().size()) || !log_.at_end());
}

void JobCardsModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid()) return;
    // The log is asked for another page only when its loaded cards are all shown. With 50 rows
    // shown and 80 cards loaded, nothing is fetched and rows 50 to 79 are announced.
    if (shown_ >= static_cast<int>(log_.cards().size())) log_.fetch_more();
    const int available = static_cast<int>(log_.cards().size());
    // An empty page must stop here, because beginInsertRows needs a last row that is not before
    // the first. It also covers a fetch that ran the `changed` hook, since reset_rows() would
    // already have raised shown_.
    if (available <= shown_) return;
    // Qt counts the last row as part of the range, hence the minus one. shown_ may change only
    // between the begin and end calls, or views would see a count that was not announced.
    beginInsertRows({}, shown_, available - 1);
    shown_ = available;
    endInsertRows();
}

void JobCardsModel::reset_rows() {
    // A full reset, because after a new query the old and new rows need not have anything in
    // common.
    beginResetModel();
    shown_ = static_cast<int>(log_.cards().size());
    endResetModel();
}

LogsModel::LogsModel(PageContext context, QObject* parent)
    : PageModel(context, parent),
      log_([&] {
          AppState& s = context.state;
          views::JobLogModel::Options o;
          const auto jobs_path = s.jobs ? s.jobs->path() : std::filesystem::path{};
          o.jobs = std::make_shared<JobsDB>(jobs_path);
          o.contacts = std::make_shared<ContactsDB>(s.contacts ? s.contacts->path()
                                                               : std::filesystem::path{});
          o.settings_path = s.config.settings_path;
          o.t = views::page_translator(s.language());
          JobActionContext ctx;
          ctx.settings_path = s.config.settings_path;
          // A send the gateway does not take goes through the panel's own WhatsApp sender when
          // one runs (a QR link made it), never through a second worker on the same session.
          o.actions = views::default_job_actions(ctx, [] { return panel_whatsapp().sender(); });
          o.post = ui_loop_post();
          PanelWindow* window = &context.window;
          o.notify = [window](const views::Notice& n) {
              window->show_snack(QString::fromStdString(n.text),
                                 n.error ? SNACK_FAILURE_COLOUR : "#1976D2");
          };
          o.changed = [this] {
              cards_.reset_rows();
              emit refreshed();
              emit busyChanged();
          };
          return std::make_unique<views::JobLogModel>(std::move(o));
      }()),
      cards_(*log_) {
    refresh();
}

// The list model and the properties follow through the `changed` hook.
void LogsModel::refresh() { log_->refresh(); }

void LogsModel::applyPreset(int days) { log_->apply_preset(days); }

void LogsModel::choosePrinter(int index) {
    // An index outside the list, such as the -1 of an empty selection, is ignored and the printer
    // stays as it was.
    if (index >= 0 && index < static_cast<int>(log_->printers().size()))
        log_->choose_printer(log_->printers()[static_cast<std::size_t>(index)]);
}

// Every action ends with a refresh of the list (JobLogModel::finish); the cards follow it here.
void LogsModel::reprint(qint64 job_id) { log_->handle_reprint(job_id); }
void LogsModel::convertAgain(qint64 job_id) { log_->handle_convert_again(job_id); }

void LogsModel::sendWhatsApp(qint64 job_id, const QString& address) {
    log_->handle_wa(job_id, address.toStdString());
}

void LogsModel::sendTelegram(qint64 job_id, const QString& address) {
    log_->handle_tg(job_id, address.toStdString());
}

void LogsModel::openFile(qint64 job_id, const QString& what) {
    log_->open_job_file(job_id, what.toStdString());
}

QStringList LogsModel::status_options() const {
    QStringList out{text("logs.any_status")};
    const views::Translate t = views::page_translator(lang().toStdString());
    for (const auto& s : views::job_statuses())
        out << QString::fromStdString(views::status_word(s, t));
    return out;
}

int LogsModel::status_index() const {
    const auto& all = views::job_statuses();
    const auto it = std::find(all.begin(), all.end(), log_->status_filter);
    // A filter equal to the second status gives 1 + 1 = 2; one that matches no status shows as
    // "any".
    return it == all.end() ? 0 : static_cast<int>(it - all.begin()) + 1;
}

void LogsModel::set_status_index(int index) {
    const auto& all = views::job_statuses();
    // Undoes the shift of status_index(): index 2 picks element 1. Index 0 and anything out of
    // range clear the filter. The value is only stored, with no reload and no signal from here.
    log_->status_filter = index >= 1 && index <= static_cast<int>(all.size())
                              ? all[static_cast<std::size_t>(index - 1)]
                              : "";
}

QStringList LogsModel::printers() const {
    QStringList out;
    for (const auto& p : log_->printers()) out << QString::fromStdString(p);
    return out;
}

int LogsModel::printer_index() const {
    const auto& all = log_->printers();
    const auto it = std::find(all.begin(), all.end(), log_->printer());
    // Printers have no "any" entry, so no match is -1 rather than 0.
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
}

// Each entry starts with its name's mark and reads in the name's direction.
QVariantList LogsModel::options(const views::ContactChoices& choices) {
    QVariantList out;
    for (const auto& c : choices.options)
        out << QVariantMap{{"key", QString::fromStdString(c.key)},
                           {"text", QString::fromStdString(c.text)}};
    return out;
}

int LogsModel::preselected(const views::ContactChoices& choices) {
    // The first option with the preselected key wins, and -1 means nothing is selected.
    for (std::size_t i = 0; i < choices.options.size(); ++i)
        if (choices.options[i].key == choices.preselected) return static_cast<int>(i);
    return -1;
}

// The model has no parent, so the receiver has to take ownership of it.
PageModel* build_logs(PageContext context) { return new LogsModel(context); }

}  // namespace zovik::ui
