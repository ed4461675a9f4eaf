#pragma once
// The Settings page's logic: the values its controls start from, saving one value or all of them
// through the settings store (which applies the value rules and writes the file whole), and the
// WhatsApp QR area (QR file, linked state, the link task on a worker thread).
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "ui/views/translate.h"

namespace zovik::ui {

// Everything the page reaches outside the settings store; empty members mean "not available".
struct SettingsHooks {
    Translate t;
    std::function<void()> reload_chrome;  // re-applies language/theme, rebuilds
    std::function<std::vector<std::string>()> list_printers;
    // The gateway's WhatsApp status (its answer file), or nullopt when the gateway does not answer.
    std::function<std::optional<Json>(double timeout_sec)> query_status;
    // (ok, status): "already_linked", "running", or the failure text shown to the operator.
    // Runs on the link task's thread with a copy of the settings taken when the link began.
    std::function<std::pair<bool, std::string>(const Json& settings)> start_whatsapp_for_qr;
    std::function<bool()> own_sender_logged_in;  // the panel's own WhatsApp worker
    // True while a gateway runs that moves its listener to a new port or AE title itself.
    std::function<bool()> gateway_running;
    std::filesystem::path qr_path;               // empty: WHATSAPP_QR_PATH
    int link_attempts = 40;
    std::chrono::milliseconds link_pause{1000};
    double refresh_status_timeout = 1.5;
    double link_status_timeout = 1.2;
};

// What a typed value becomes: stored as `stored`, or refused with the string-table key `error`
// (naming the field and what it allows). A value the rules would change other than by trimming
// is refused, so the page never stores something other than what the operator typed.
struct FieldCheck {
    bool ok = false;
    std::string stored;
    std::string error;
};
FieldCheck check_setting_text(const std::string& key, const std::string& typed);

class SettingsView : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap values READ values NOTIFY valuesChanged)
    Q_PROPERTY(QStringList printers READ printers NOTIFY valuesChanged)
    Q_PROPERTY(QString printer READ printer NOTIFY valuesChanged)
    Q_PROPERTY(bool qrVisible READ qrVisible NOTIFY qrChanged)
    Q_PROPERTY(QString qrSource READ qrSource NOTIFY qrChanged)
    Q_PROPERTY(QString hint READ hint NOTIFY qrChanged)

  public:
    SettingsView(ConfigManager& config, SettingsHooks hooks, QObject* parent = nullptr);
    ~SettingsView() override;

    QVariantMap values() const { return values_; }
    QStringList printers() const { return printers_; }
    QString printer() const { return printer_; }
    bool qrVisible() const { return qr_visible_; }
    QString qrSource() const { return qr_source_; }
    QString hint() const { return hint_; }

    // Re-reads the settings file and the printers, and shows a QR file already on disk.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void saveBool(const QString& key, bool on);
    // A text field left (or Enter). Returns the text the field shows afterwards: the value as
    // stored, or the typed text when it was refused (the notice says why).
    Q_INVOKABLE QString saveText(const QString& key, const QString& text, bool integer = false);
    Q_INVOKABLE void saveFolder(const QString& key, const QString& text);
    // Where the folder dialog opens: the field's folder when it exists, else the user's Documents
    // (else home).
    Q_INVOKABLE QUrl folderUrl(const QString& text) const;
    // The folder dialog's title for a setting key.
    Q_INVOKABLE QString folderDialogTitle(const QString& key) const;
    // A folder chosen in the dialog (a local path or a file URL); returns the path for the field.
    Q_INVOKABLE QString folderChosen(const QString& key, const QString& folder);
    Q_INVOKABLE void setLanguage(const QString& code);
    Q_INVOKABLE void setTheme(const QString& mode);
    // Every control's current text or state by setting key; true when the file was written.
    Q_INVOKABLE bool saveAll(const QVariantMap& fields);

    Q_INVOKABLE bool applyQrImage();
    Q_INVOKABLE void markLinked();
    Q_INVOKABLE void refreshQr();
    // Starts the link task; several may run at once, each ends on its own.
    Q_INVOKABLE void linkWhatsApp();
    // Link tasks still running (tests wait on it).
    int running_link_tasks() const;

  signals:
    void valuesChanged();
    void qrChanged();
    void notify(const QString& message);

  private:
    std::string text_for(const std::string& key) const;
    const char* listener_saved_key() const;
    void say(const std::string& key) { emit notify(QString::fromStdString(text_for(key))); }
    void set_hint(const QString& hint);
    bool gateway_or_own_linked(double timeout_sec);
    // Runs on the link task's thread; every change of the page is posted to the UI thread.
    void run_link(std::stop_token stop, const Json& settings);
    void post(std::function<void()> on_ui);
    std::filesystem::path qr_path() const;

    ConfigManager& config_;
    SettingsHooks hooks_;
    QVariantMap values_;
    QStringList printers_;
    QString printer_;
    bool qr_visible_ = false;
    QString qr_source_;
    QString hint_;
    mutable std::mutex tasks_mutex_;
    std::list<std::jthread> tasks_;
    int running_ = 0;
};

// The keys of the page's switches, in the page's order.
const std::vector<std::string>& settings_switch_keys();

}  // namespace zovik::ui
