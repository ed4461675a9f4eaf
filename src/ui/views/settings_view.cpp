#include "ui/views/settings_view.h"

#include <QByteArray>
#include <QDir>
#include <QStandardPaths>
#include <QMetaObject>
#include <QUrl>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <system_error>

#include "runtime/constants.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"

namespace zovik::ui {
namespace fs = std::filesystem;

namespace {

// A file of 31 bytes is treated as absent, one of 32 is shown.
constexpr std::uintmax_t MIN_QR_BYTES = 32;

// Accepts a string only when all of it is one number: "104" and "+104" give 104, while "", "+",
// "12a" and a value too large for long long give nullopt.
std::optional<long long> parse_decimal(const std::string& trimmed) {
    if (trimmed.empty()) return std::nullopt;
    const char* first = trimmed.data();
    const char* last = first + trimmed.size();
    // from_chars takes a leading minus but no plus, so the plus is stepped over here.
    if (*first == '+') ++first;
    long long n = 0;
    const auto [end, ec] = std::from_chars(first, last, n);
    // Comparing end with last rejects trailing text: for "12a" the parse succeeds with 12 but
    // stops at the "a".
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return n;
}

std::string trimmed(const QString& s) { return text::trim(s.toStdString()); }

// The QR file as a data URL the image element can show, whatever its format; empty when the file
// is absent or too short (a file caught half-written counts as absent).
QString read_qr_source(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < MIN_QR_BYTES) return {};
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(raw.toBase64());
}

// An output folder is usable when it exists or can be created now.
bool folder_usable(const std::string& folder) {
    std::error_code ec;
    const fs::path p = text::to_path(folder);
    // The error is not examined here because is_directory below decides: a folder that already
    // exists passes, and a path that could not be created fails.
    fs::create_directories(p, ec);
    return fs::is_directory(p, ec);
}

}  // namespace

FieldCheck check_setting_text(const std::string& key, const std::string& typed) {
    const std::string value = text::trim(typed);
    const auto in_range = [&](long long lo, long long hi, const char* error) -> FieldCheck {
        const auto n = parse_decimal(value);
        if (!n || *n < lo || *n > hi) return {false, {}, error};
        return {true, std::to_string(*n), {}};
    };
    if (key == "scp_port") return in_range(1, 65535, "set.bad_port");
    if (key == "jpg_quality") return in_range(1, 100, "set.bad_quality");
    const auto same_or = [&](const std::string& ruled, const char* error) -> FieldCheck {
        if (ruled != value) return {false, {}, error};
        return {true, value, {}};
    };
    if (key == "ae_title")
        return value.empty() ? FieldCheck{false, {}, "set.bad_ae"}
                             : same_or(sanitize_ae_title(Json(value), ""), "set.bad_ae");
    if (key == "telegram_bot_token")
        return same_or(sanitize_telegram_token(Json(value)), "set.bad_token");
    if (key == "send_caption_template")
        return same_or(sanitize_caption(Json(value)), "set.bad_caption");
    return {true, value, {}};
}

const std::vector<std::string>& settings_switch_keys() {
    static const std::vector<std::string> keys{"print_enabled",        "save_jpg_enabled",
                                               "save_pdf_enabled",     "whatsapp_image_enabled",
                                               "whatsapp_pdf_enabled", "telegram_image_enabled",
                                               "telegram_pdf_enabled", "whatsapp_headless",
                                               "autostart_enabled"};
    return keys;
}

SettingsView::SettingsView(ConfigManager& config, SettingsHooks hooks, QObject* parent)
    : QObject(parent), config_(config), hooks_(std::move(hooks)) {
    // Needs config_ and hooks_ already set. Signals emitted from here reach no one, since nothing
    // can be connected yet; the page reads the filled properties instead.
    reload();
}

SettingsView::~SettingsView() {
    std::list<std::jthread> tasks;
    {
        // A finishing task takes tasks_mutex_ to lower running_, so joining with the lock held
        // would deadlock. The list is therefore moved out first and joined after the lock is
        // released.
        std::lock_guard lock(tasks_mutex_);
        tasks.swap(tasks_);
    }
    // All tasks are told to stop before the first join, so they wind down side by side instead of
    // one after another.
    for (auto& task : tasks) task.request_stop();
    // The jthreads join here; a task ends at its next pause or after its current blocking call.
}

// Without a translator the key itself is shown, for example "set.saved".
std::string SettingsView::text_for(const std::string& key) const {
    return hooks_.t ? hooks_.t(key) : key;
}

// A running gateway moves its listener to the saved port or AE title; a stopped one takes them
// when it starts.
const char* SettingsView::listener_saved_key() const {
    return hooks_.gateway_running && hooks_.gateway_running() ? "set.saved_listener_moves"
                                                              : "set.saved_next_start";
}

fs::path SettingsView::qr_path() const {
    return hooks_.qr_path.empty() ? paths().WHATSAPP_QR_PATH : hooks_.qr_path;
}

void SettingsView::reload() {
    config_.load();
    // A key stored as null gets the fallback's text too, so the field never shows a null.
    auto text_of = [this](const char* key, const Json& fallback) {
        const Json v = config_.get(key, fallback);
        return QString::fromStdString(v.is_null() ? value_text(fallback) : value_text(v));
    };
    QVariantMap v;
    const std::string lang = value_text(config_.get("language", "en"));
    // Only the prefix counts: "ar-EG" becomes "ar", and any other language, such as "fr", becomes
    // "en".
    v["language"] = lang.rfind("ar", 0) == 0 ? "ar" : "en";
    const std::string theme = value_text(config_.get("theme_mode", ""));
    v["theme_mode"] = QString::fromStdString(theme.empty() ? "light" : theme);
    v["scp_port"] = text_of("scp_port", DEFAULT_SCP_PORT);
    v["ae_title"] = text_of("ae_title", DEFAULT_AE_TITLE);
    v["jpg_quality"] = text_of("jpg_quality", 95);
    for (const char* key : {"images_directory", "pdfs_directory", "telegram_bot_token"})
        v[key] = text_of(key, "");
    v["send_caption_template"] =
        text_of("send_caption_template", "ZOVIK DICOM Gateway - Patient {patient_name}");
    for (const auto& key : settings_switch_keys())
        v[QString::fromStdString(key)] = truthy(config_.get(key, false));
    values_ = v;

    printers_.clear();
    if (hooks_.list_printers)
        for (const auto& name : hooks_.list_printers()) printers_ << QString::fromStdString(name);
    // With "B" stored and printers A and C installed, the page shows A. The stored choice is not
    // changed here; it is replaced only when the page is saved.
    const QString selected = text_of("selected_printer", "");
    printer_ = printers_.contains(selected) ? selected
               : printers_.isEmpty()        ? QString()
                                            : printers_.front();
    // Values, printers and the selected printer share this signal, so all three must be set before
    // it is emitted.
    emit valuesChanged();
    applyQrImage();
}

void SettingsView::saveBool(const QString& key, bool on) {
    config_.set(key.toStdString(), on);
    values_[key] = on;
    say("set.saved");
}

QString SettingsView::saveText(const QString& key, const QString& text, bool integer) {
    const std::string k = key.toStdString();
    const FieldCheck check = check_setting_text(k, text.toStdString());
    if (!check.ok) {
        say(check.error);
        return text;
    }
    const std::string before = value_text(config_.get(k, ""));
    if (integer)
        config_.set(k, std::stoll(check.stored));
    else
        config_.set(k, check.stored);
    const std::string after = value_text(config_.get(k, ""));
    values_[key] = QString::fromStdString(after);
    say((k == "scp_port" || k == "ae_title") && before != after ? listener_saved_key()
                                                                : "set.saved");
    return QString::fromStdString(after);
}

void SettingsView::saveFolder(const QString& key, const QString& text) {
    const std::string folder = trimmed(text);
    if (folder.empty()) return;
    if (!folder_usable(folder)) {
        say("set.bad_folder");
        return;
    }
    config_.set(key.toStdString(), folder);
    say("set.saved");
}

QUrl SettingsView::folderUrl(const QString& text) const {
    const QString folder = QDir::cleanPath(text.trimmed());
    if (!folder.isEmpty() && QDir(folder).exists()) return QUrl::fromLocalFile(folder);
    QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty() || !QDir(docs).exists()) docs = QDir::homePath();
    return QUrl::fromLocalFile(docs);
}

QString SettingsView::folderDialogTitle(const QString& key) const {
    // The field's own caption, in the page's language.
    return QString::fromStdString(
        text_for(key == "pdfs_directory" ? "set.pdfs_folder" : "set.images_folder"));
}

QString SettingsView::folderChosen(const QString& key, const QString& folder) {
    const QUrl url(folder);
    const QString path = QDir::cleanPath(url.isLocalFile() ? url.toLocalFile() : folder);
    if (path.isEmpty()) return path;
    saveFolder(key, path);
    return path;
}

void SettingsView::setLanguage(const QString& code) {
    config_.set("language", code.isEmpty() ? "en" : code.toStdString());
    // Runs after the new code is stored, so the rebuilt chrome can pick it up.
    if (hooks_.reload_chrome) hooks_.reload_chrome();
}

void SettingsView::setTheme(const QString& mode) {
    config_.set("theme_mode", mode.isEmpty() ? "light" : mode.toStdString());
    if (hooks_.reload_chrome) hooks_.reload_chrome();
}

bool SettingsView::saveAll(const QVariantMap& fields) {
    Json values = Json::object();
    for (const char* key : {"scp_port", "jpg_quality", "ae_title", "telegram_bot_token",
                            "send_caption_template", "images_directory", "pdfs_directory"}) {
        const FieldCheck check = check_setting_text(key, fields.value(key).toString().toStdString());
        if (!check.ok) {
            say(check.error);
            return false;
        }
        values[key] = check.stored;
    }
    values["scp_port"] = std::stoll(value_text(values["scp_port"]));
    values["jpg_quality"] = std::stoll(value_text(values["jpg_quality"]));
    for (const char* key : {"images_directory", "pdfs_directory"}) {
        const std::string folder = value_text(values[key]);
        if (!folder.empty() && !folder_usable(folder)) {
            say("set.bad_folder");
            return false;
        }
    }
    const bool listener_changed =
        value_text(config_.get("scp_port", "")) != value_text(values["scp_port"]) ||
        value_text(config_.get("ae_title", "")) != value_text(values["ae_title"]);
    const std::string lang = trimmed(fields.value("language").toString());
    const std::string theme = trimmed(fields.value("theme_mode").toString());
    values["language"] = lang.empty() ? "en" : lang;
    values["theme_mode"] = theme.empty() ? "light" : theme;
    for (const auto& key : settings_switch_keys())
        values[key] = fields.value(QString::fromStdString(key)).toBool();
    if (!printers_.isEmpty())
        values["selected_printer"] = trimmed(fields.value("selected_printer").toString());

    if (!config_.update(values)) {
        say("set.invalid");
        return false;
    }
    say(listener_changed ? listener_saved_key() : "set.saved");
    if (hooks_.reload_chrome) hooks_.reload_chrome();
    return true;
}

bool SettingsView::applyQrImage() {
    const QString source = read_qr_source(qr_path());
    qr_visible_ = !source.isEmpty();
    // When the file is gone only the visibility drops; qr_source_ keeps the last image.
    if (qr_visible_) qr_source_ = source;
    emit qrChanged();
    return qr_visible_;
}

void SettingsView::set_hint(const QString& hint) {
    hint_ = hint;
    emit qrChanged();
}

void SettingsView::markLinked() {
    // Set before set_hint(), whose qrChanged then announces the hidden image and the new hint
    // together.
    qr_visible_ = false;
    set_hint(QString::fromStdString(text_for("set.wa_linked")));
}

// The gateway is asked first. No answer, a reply that is not an object, or one without a true
// "logged_in" all fall through to the panel's own worker. Called from the UI thread and from link
// tasks, so the hooks used here must cope with both.
bool SettingsView::gateway_or_own_linked(double timeout_sec) {
    if (hooks_.query_status) {
        const auto reply = hooks_.query_status(timeout_sec);
        if (reply && reply->is_object() && truthy(reply->value("logged_in", Json(false))))
            return true;
    }
    return hooks_.own_sender_logged_in && hooks_.own_sender_logged_in();
}

void SettingsView::refreshQr() {
    // The login is checked before the file, so a QR image left on disk is not offered once the
    // account is linked.
    if (gateway_or_own_linked(hooks_.refresh_status_timeout)) {
        markLinked();
        return;
    }
    set_hint(applyQrImage() ? QString() : QString::fromStdString(text_for("set.wa_no_qr")));
}

void SettingsView::post(std::function<void()> on_ui) {
    // The queued call runs in the thread this object lives in, and Qt drops it if the object is
    // destroyed first.
    QMetaObject::invokeMethod(this, std::move(on_ui), Qt::QueuedConnection);
}

void SettingsView::linkWhatsApp() {
    std::lock_guard lock(tasks_mutex_);
    ++running_;
    // The settings are copied here, on the caller's thread, so the task does not read config_
    // while the page changes it. running_ is raised before the thread exists, so the count cannot
    // drop below zero.
    tasks_.emplace_back([this, settings = config_.settings](std::stop_token stop) {
        run_link(stop, settings);
        std::lock_guard done(tasks_mutex_);
        --running_;
    });
}

int SettingsView::running_link_tasks() const {
    std::lock_guard lock(tasks_mutex_);
    return running_;
}

// Starts a session through the hook, then polls for a login or a QR file until one appears, the
// attempts run out or a stop is requested. With the defaults, 40 rounds of a 1.2 s status query
// and a 1 s pause come to about 88 s when each query uses its full timeout.
void SettingsView::run_link(std::stop_token stop, const Json& settings) {
    const QString no_qr = QString::fromStdString(text_for("set.wa_no_qr"));
    post([this, no_qr] { set_hint(no_qr); });
    const auto [ok, status] = hooks_.start_whatsapp_for_qr
                                  ? hooks_.start_whatsapp_for_qr(settings)
                                  : std::pair<bool, std::string>{false, "WhatsApp is not running"};
    if (!ok) {
        post([this, text = QString::fromStdString(status)] { set_hint(text); });
        return;
    }
    if (status == "already_linked") {
        post([this] { markLinked(); });
        return;
    }
    std::mutex pause_mutex;
    std::condition_variable_any pause;
    for (int attempt = 0; attempt < hooks_.link_attempts && !stop.stop_requested(); ++attempt) {
        if (gateway_or_own_linked(hooks_.link_status_timeout)) {
            post([this] { markLinked(); });
            return;
        }
        const QString source = read_qr_source(qr_path());
        if (!source.isEmpty()) {
            post([this, source] {
                qr_source_ = source;
                qr_visible_ = true;
                set_hint({});
            });
            return;
        }
        std::unique_lock lock(pause_mutex);
        // Nothing notifies this variable and the predicate stays false, so the wait ends after
        // link_pause or at once on a stop request. A plain sleep would hold up the destructor's
        // join.
        pause.wait_for(lock, stop, hooks_.link_pause, [] { return false; });
    }
    // The hint is set again because a refresh or another link task may have changed it meanwhile.
    // After a stop the view is being destroyed, so nothing is posted.
    if (!stop.stop_requested()) post([this, no_qr] { set_hint(no_qr); });
}

}  // namespace zovik::ui
