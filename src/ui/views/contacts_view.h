#pragma once
// The Phone book page's logic: one form for adding and editing a contact (country and dial code
// kept in step, numbers composed to E.164), the list with defaults first, and the Telegram link
// that waits for the chat on a worker thread while the window stays usable.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "records/contacts_db.h"
#include "runtime/config.h"
#include "runtime/event.h"
#include "ui/views/country_model.h"
#include "ui/views/translate.h"

namespace zovik {
class TelegramInbox;
}

namespace zovik::ui {

struct ContactsHooks {
    Translate t;
    std::string no_database_text = "The phone book could not be opened.";
    TelegramInbox* inbox = nullptr;  // null: the process-wide inbox
    double chat_wait_seconds = 90;
};

class ContactsView : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString formTitle READ formTitle NOTIFY formChanged)
    Q_PROPERTY(qlonglong editingId READ editingId NOTIFY formChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY formChanged)
    Q_PROPERTY(QString channel READ channel WRITE setChannel NOTIFY formChanged)
    Q_PROPERTY(QString country READ country WRITE chooseCountry NOTIFY formChanged)
    Q_PROPERTY(QString dial READ dial WRITE setDial NOTIFY formChanged)
    Q_PROPERTY(QString phone READ phone WRITE setPhone NOTIFY formChanged)
    Q_PROPERTY(QString telegramChat READ telegramChat WRITE setTelegramChat NOTIFY formChanged)
    Q_PROPERTY(bool phoneVisible READ phoneVisible NOTIFY formChanged)
    Q_PROPERTY(bool telegramVisible READ telegramVisible NOTIFY formChanged)
    Q_PROPERTY(QVariantList contacts READ contacts NOTIFY contactsChanged)
    Q_PROPERTY(bool waitingForChat READ waitingForChat NOTIFY waitingChanged)
    Q_PROPERTY(QString botLink READ botLink NOTIFY waitingChanged)
    Q_PROPERTY(CountryListModel* countries READ countries CONSTANT)

  public:
    // `contacts` null: the phone book could not be opened; every operation reports it.
    ContactsView(ConfigManager& config, ContactsDB* contacts, ContactsHooks hooks,
                 QObject* parent = nullptr);
    ~ContactsView() override;

    QString formTitle() const;
    qlonglong editingId() const { return editing_.value_or(0); }
    QString name() const { return name_; }
    QString channel() const { return channel_; }
    QString country() const { return country_; }
    QString dial() const { return dial_; }
    QString phone() const { return phone_; }
    QString telegramChat() const { return telegram_; }
    bool phoneVisible() const { return channel_ != "telegram"; }
    bool telegramVisible() const { return channel_ != "whatsapp"; }
    QVariantList contacts() const { return contacts_; }
    bool waitingForChat() const { return waiting_; }
    QString botLink() const { return bot_link_; }
    CountryListModel* countries() { return &countries_; }

    void setName(const QString& v);
    void setChannel(const QString& v);
    void setPhone(const QString& v);
    void setTelegramChat(const QString& v);
    void setDial(const QString& v);  // typing; the country follows on dialEdited
    // A country chosen in the picker: the dial code follows and the country is remembered.
    void chooseCountry(const QString& iso);
    // The dial field left or Enter pressed: a known code selects its first country.
    Q_INVOKABLE void dialEdited();
    Q_INVOKABLE void clearForm();
    Q_INVOKABLE void edit(qlonglong contact_id);
    Q_INVOKABLE bool save();
    Q_INVOKABLE void setDefault(qlonglong contact_id);
    Q_INVOKABLE void remove(qlonglong contact_id);
    // The question asked before a delete, naming the contact.
    Q_INVOKABLE QString deleteQuestion(qlonglong contact_id) const;
    Q_INVOKABLE void refresh();
    // Starts the wait for a Telegram chat; false (and an error) when no bot token is set. While a
    // contact is edited the chat goes onto that contact only; while adding, into the form only.
    Q_INVOKABLE bool fetchTelegramChat();
    // Ends a running wait at once (its code is withdrawn).
    Q_INVOKABLE void cancelTelegramFetch();
    // Undoes a contact's Telegram link: its chat id goes (a Telegram contact falls back to its own
    // address). Refused for a Telegram-only contact whose address is that very chat.
    Q_INVOKABLE void unlinkTelegram(qlonglong contact_id);

    // The address the form would save: the Telegram chat, or the composed E.164 number.
    std::string resolved_address() const;

  signals:
    void formChanged();
    void contactsChanged();
    void waitingChanged();
    void notify(const QString& message, bool error);

  private:
    std::string text_for(const std::string& key) const;
    void say(const std::string& text, bool error = false) {
        emit notify(QString::fromStdString(text), error);
    }
    void set_country(const std::string& iso, bool remember);
    std::string default_country() const;
    std::string lang() const;
    void finish_fetch(const std::string& chat, const std::string& failure);
    bool have_db();
    TelegramInbox& inbox() const;

    ConfigManager& config_;
    ContactsDB* db_;
    ContactsHooks hooks_;
    CountryListModel countries_;
    std::optional<std::int64_t> editing_;
    QString name_, channel_ = "whatsapp", country_, dial_, phone_, telegram_;
    QVariantList contacts_;
    bool waiting_ = false;
    QString bot_link_;
    ManualResetEvent cancel_wait_;
    std::mutex tasks_mutex_;
    std::list<std::jthread> tasks_;
};

// Ends the panel's own Telegram poller at exit without waiting for its long poll: called once
// the window has closed, as the gateway does at its shutdown.
void release_panel_telegram_poller(TelegramInbox& inbox);

}  // namespace zovik::ui
