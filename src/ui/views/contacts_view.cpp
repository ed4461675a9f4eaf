#include "ui/views/contacts_view.h"

#include <QMetaObject>
#include <QVariantMap>
#include <exception>

#include "records/phone.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "senders/telegram_inbox.h"
#include "ui/views/job_text.h"

namespace zovik::ui {

namespace {

constexpr const char* FALLBACK_COUNTRY = "EG";
constexpr const char* FALLBACK_DIAL = "20";

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Keeps the digits and drops everything else, so "+20" becomes "20"; a text without digits gives
// an empty string.
std::string ascii_digits(const std::string& s) {
    std::string out;
    for (const char32_t cp : text::decode(s))
        if (const int d = text::digit_value(cp); d >= 0) out += static_cast<char>('0' + d);
    return out;
}

// Numbers and chat ids keep their own order inside an Arabic line ("-100123" stays "-100123").
std::string left_to_right(const std::string& data) { return views::isolate_ltr(data); }

}  // namespace

ContactsView::ContactsView(ConfigManager& config, ContactsDB* contacts, ContactsHooks hooks,
                           QObject* parent)
    : QObject(parent),
      config_(config),
      db_(contacts),
      hooks_(std::move(hooks)),
      countries_(lang()) {
    clearForm();
    refresh();
}

// Cancels first so a running wait can end, then joins. The list is declared outside the inner
// block, so the jthreads join after the mutex is released but before the members they use through
// this are destroyed.
ContactsView::~ContactsView() {
    cancel_wait_.set();
    std::list<std::jthread> tasks;
    {
        std::lock_guard lock(tasks_mutex_);
        tasks.swap(tasks_);
    }
}

// Without a lookup hook the key itself is shown.
std::string ContactsView::text_for(const std::string& key) const {
    return hooks_.t ? hooks_.t(key) : key;
}

// Reduces the setting to one of two codes by its prefix: "ar-EG" gives "ar", and "fr" or an empty
// text gives "en".
std::string ContactsView::lang() const {
    const std::string l = value_text(config_.get("language", "en"));
    return l.rfind("ar", 0) == 0 ? "ar" : "en";
}

TelegramInbox& ContactsView::inbox() const {
    return hooks_.inbox ? *hooks_.inbox : telegram_inbox();
}

QString ContactsView::formTitle() const {
    if (!editing_) return QString::fromStdString(text_for("contact.add"));
    return QString::fromStdString(
        fill_placeholder(text_for("contact.edit"), "id", std::to_string(*editing_)));
}

// An unchanged value returns without a signal, here and in the other setters, so fields bound both
// ways do not keep triggering each other.
void ContactsView::setName(const QString& v) {
    if (v == name_) return;
    name_ = v;
    emit formChanged();
}

// Blank input means whatsapp, and spaces are trimmed before the comparison, so " telegram " is
// stored as "telegram".
void ContactsView::setChannel(const QString& v) {
    const QString ch = v.trimmed().isEmpty() ? QStringLiteral("whatsapp") : v.trimmed();
    if (ch == channel_) return;
    channel_ = ch;
    emit formChanged();
}

void ContactsView::setPhone(const QString& v) {
    if (v == phone_) return;
    phone_ = v;
    emit formChanged();
}

void ContactsView::setTelegramChat(const QString& v) {
    if (v == telegram_) return;
    telegram_ = v;
    emit formChanged();
}

void ContactsView::setDial(const QString& v) {
    if (v == dial_) return;
    dial_ = v;
    emit formChanged();
}

// Trims and upper-cases the saved code, so " eg " becomes "EG". A code that country_by_iso does
// not know falls back to the constant.
std::string ContactsView::default_country() const {
    const std::string stored =
        text::trim(value_text(config_.get("phone_country", FALLBACK_COUNTRY)));
    std::string upper;
    for (const char c : stored)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return country_by_iso(upper) ? upper : FALLBACK_COUNTRY;
}

// Sets country and dial code together so they cannot disagree. An unknown code leaves the form as
// it was, and remember also writes the choice to the settings.
void ContactsView::set_country(const std::string& iso, bool remember) {
    const auto c = country_by_iso(iso);
    if (!c) return;
    country_ = q(c->iso2);
    dial_ = "+" + q(c->dial);
    if (remember) config_.set("phone_country", std::string(c->iso2));
    emit formChanged();
}

void ContactsView::chooseCountry(const QString& iso) {
    set_country(iso.toUpper().toStdString(), true);
}

// Matches the typed dial code against whole codes, not prefixes. With no match the country stays
// as it was and the typed text is kept. Where countries share a code the first in the table wins,
// and the choice is saved as the default country.
void ContactsView::dialEdited() {
    const std::string digits = ascii_digits(dial_.toStdString());
    if (digits.empty()) return;
    for (const Country& c : COUNTRIES) {
        if (c.dial == digits) {
            set_country(std::string(c.iso2), true);
            return;
        }
    }
}

// Emptying editing_ turns the next save() into an add. The country comes from the saved setting
// and is not written back.
void ContactsView::clearForm() {
    editing_.reset();
    name_.clear();
    phone_.clear();
    telegram_.clear();
    channel_ = "whatsapp";
    const std::string iso = default_country();
    // The fallback below covers a default that is missing from the country table, so the dial
    // field still gets a usable code.
    if (const auto c = country_by_iso(iso)) {
        country_ = q(c->iso2);
        dial_ = "+" + q(c->dial);
    } else {
        country_ = FALLBACK_COUNTRY;
        dial_ = QStringLiteral("+") + FALLBACK_DIAL;
    }
    emit formChanged();
}

bool ContactsView::have_db() {
    if (db_) return true;
    say(hooks_.no_database_text, true);
    return false;
}

// Loads a contact into the form; an id that is not found changes nothing. The fields are assigned
// directly and announced with one signal at the end, so a listener does not see a half-filled
// form.
void ContactsView::edit(qlonglong contact_id) {
    if (!have_db()) return;
    std::optional<Contact> found;
    try {
        found = db_->get_contact(contact_id);
    } catch (const std::exception& e) {
        say(e.what(), true);
        return;
    }
    if (!found) return;
    const Contact& c = *found;
    editing_ = c.id;
    name_ = QString::fromStdString(c.name);
    channel_ = QString::fromStdString(c.channel);
    // A Telegram contact has no number to split, so the phone is cleared while country and dial
    // keep their earlier values.
    if (c.channel == "telegram") {
        telegram_ = QString::fromStdString(c.telegram_target());
        phone_.clear();
    } else {
        const auto [iso, national] = split_e164(c.address);
        const auto country = country_by_iso(iso);
        country_ = QString::fromStdString(iso);
        // An address whose country is not recognised leaves a bare "+", for the operator to
        // complete.
        dial_ = country ? "+" + q(country->dial) : QStringLiteral("+");
        phone_ = QString::fromStdString(national);
        telegram_ = QString::fromStdString(c.telegram_chat_id);
    }
    emit formChanged();
}

// For Telegram the address is the chat id itself; for other channels it is composed from the dial
// code and the national number. save() reads an empty result there as a missing country or number.
std::string ContactsView::resolved_address() const {
    if (channel_ == "telegram") return text::trim(telegram_.toStdString());
    return compose_e164(dial_.toStdString(), phone_.toStdString());
}

bool ContactsView::save() {
    const std::string name = text::trim(name_.toStdString());
    std::string channel = text::trim(channel_.toStdString());
    if (channel.empty()) channel = "whatsapp";
    if (name.empty()) {
        say(text_for("contact.name_required"), true);
        return false;
    }
    // A phone number holds digits and the usual separators only: a letter is refused, never
    // dropped in silence.
    if (channel != "telegram") {
        for (const QChar c : phone_)
            if (!c.isDigit() && !QStringLiteral(" +-().").contains(c)) {
                say(text_for("contact.bad_phone"), true);
                return false;
            }
    }
    const std::string address = resolved_address();
    if (channel != "telegram" && address.empty()) {
        say(text_for("contact.need_country"), true);
        return false;
    }
    const std::string chat = telegram_.toStdString();
    if (!have_db()) return false;
    try {
        if (!editing_) {
            db_->add_contact(name, address, channel, true, chat);
            say(text_for("contact.added"));
        } else {
            ContactUpdate change;
            change.name = name;
            change.address = address;
            change.channel = channel;
            change.active = true;
            change.telegram_chat_id = chat;
            if (!db_->update_contact(*editing_, change)) {
                say(text_for("contact.not_found"), true);
                return false;
            }
            say(text_for("contact.updated"));
        }
    } catch (const std::exception& e) {
        // The phone book's own messages, in the page's language where the table has them.
        const std::string what = e.what();
        if (what.find("already uses") != std::string::npos)
            say(text_for("contact.duplicate"), true);
        else if (what.find("required") != std::string::npos)
            say(text_for("contact.name_required"), true);
        else
            say(what, true);
        return false;
    }
    if (channel != "telegram")
        config_.set("phone_country", country_by_iso(country_.toStdString()) ? country_.toStdString()
                                                                            : default_country());
    clearForm();
    refresh();
    return true;
}

void ContactsView::setDefault(qlonglong contact_id) {
    if (!have_db()) return;
    std::optional<Contact> made;
    try {
        made = db_->set_default(contact_id);
    } catch (const std::exception&) {
    }
    if (!made) {
        say(text_for("contact.default_failed"), true);
        return;
    }
    say(text_for("contact.default_set"));
    refresh();
}

QString ContactsView::deleteQuestion(qlonglong contact_id) const {
    std::string name;
    if (db_) {
        try {
            if (const auto c = db_->get_contact(contact_id)) name = text::trim(c->name);
        } catch (const std::exception&) {
        }
    }
    // The name isolated: an Arabic name inside an English question (or the reverse) stays whole.
    return QString::fromStdString(
        fill_placeholder(text_for("contact.confirm_delete"), "name", views::isolate(name)));
}

void ContactsView::remove(qlonglong contact_id) {
    if (!have_db()) return;
    bool removed = false;
    try {
        removed = db_->delete_contact(contact_id, true);
    } catch (const std::exception&) {
    }
    if (!removed) {
        say(text_for("contact.delete_failed"), true);
        return;
    }
    say(text_for("contact.deleted"));
    if (editing_ && *editing_ == contact_id) clearForm();
    refresh();
}

void ContactsView::refresh() {
    QVariantList cards;
    const auto listed = db_ ? db_->list_contacts(std::nullopt, false) : std::vector<Contact>{};
    for (const Contact& c : listed) {
        std::string line1;
        if (c.channel != "telegram") line1 = flag_emoji(split_e164(c.address).first) + "  ";
        line1 += text::trim(c.name);
        const std::string channel_word = text_for(c.channel == "telegram" ? "dash.tg"
                                                  : c.channel == "both"   ? "contact.channel_both"
                                                                          : "dash.wa");
        std::string line2 = channel_word + " · " + left_to_right(c.address) + " · " +
                            text_for(c.active ? "contact.active" : "contact.inactive");
        if (!c.telegram_chat_id.empty()) line2 += " · " + text_for("dash.tg") + " " + left_to_right(c.telegram_chat_id);
        if (c.is_default) line2 += " · " + text_for("contact.default");
        // Who pressed Start for a chat linked through the bot.
        std::optional<ChatLinker> linker;
        if (!c.telegram_chat_id.empty()) {
            try {
                linker = inbox().linked_by(c.telegram_chat_id);
            } catch (const std::exception&) {
            }
        }
        if (linker) {
            std::string who = linker->first_name;
            if (!linker->username.empty())
                who += (who.empty() ? "@" : " (@") + linker->username + (who.empty() ? "" : ")");
            line2 += " · " + fill_placeholder(text_for("contact.linked_by"), "who", who);
        }
        QVariantMap card;
        card["id"] = static_cast<qlonglong>(c.id);
        card["line1"] = QString::fromStdString(line1);
        card["line2"] = QString::fromStdString(line2);
        card["isDefault"] = c.is_default;
        card["canUnlink"] = !c.telegram_chat_id.empty() &&
                            !(c.channel == "telegram" && c.address == c.telegram_chat_id);
        card["editTip"] = QString::fromStdString(
            fill_placeholder(text_for("contact.edit"), "id", std::to_string(c.id)));
        cards << card;
    }
    contacts_ = cards;
    emit contactsChanged();
}

bool ContactsView::fetchTelegramChat() {
    const std::string token = sanitize_telegram_token(config_.get("telegram_bot_token", ""));
    if (token.empty()) {
        say(text_for("contact.fetch_tg_token"), true);
        return false;
    }
    if (waiting_) return true;  // one wait at a time: a second would withdraw the first's code
    waiting_ = true;
    bot_link_.clear();
    cancel_wait_.clear();
    emit waitingChanged();
    say(text_for("contact.fetch_tg_wait"));
    const double seconds = hooks_.chat_wait_seconds;
    const std::optional<std::int64_t> contact = editing_;
    std::lock_guard lock(tasks_mutex_);
    tasks_.emplace_back([this, token, seconds, contact] {
        TelegramInbox& in = inbox();
        // wait_for_chat asks getMe first, here off the UI thread.
        std::string failure;
        ChatWaitHooks wait;
        wait.contact_id = contact;
        wait.cancel = &cancel_wait_;
        wait.on_failure = [&failure](const std::string& reason) { failure = reason; };
        wait.on_link = [this](const std::string& url) {
            QMetaObject::invokeMethod(
                this,
                [this, link = QString::fromStdString(url)] {
                    bot_link_ = link;
                    emit waitingChanged();
                },
                Qt::QueuedConnection);
        };
        std::string chat;
        try {
            chat = in.wait_for_chat(token, seconds, true, wait);
        } catch (const std::exception&) {
        }
        QMetaObject::invokeMethod(
            this, [this, chat, failure] { finish_fetch(chat, failure); }, Qt::QueuedConnection);
    });
    return true;
}

void ContactsView::cancelTelegramFetch() { cancel_wait_.set(); }

void ContactsView::finish_fetch(const std::string& chat, const std::string& failure) {
    waiting_ = false;
    bot_link_.clear();
    emit waitingChanged();
    if (!failure.empty()) {
        say(failure == TELEGRAM_NOT_CONFIGURED ? text_for("contact.fetch_tg_token") : failure, true);
        return;
    }
    if (chat.empty()) {
        say(text_for(cancel_wait_.is_set() ? "contact.fetch_tg_cancelled" : "contact.fetch_tg_none"),
            true);
        return;
    }
    refresh();  // an edited contact carries the chat now
    telegram_ = QString::fromStdString(chat);
    if (channel_ == "whatsapp") channel_ = "both";
    emit formChanged();
    say(fill_placeholder(text_for("contact.fetch_tg_ok"), "id", chat));
}

void ContactsView::unlinkTelegram(qlonglong contact_id) {
    if (!have_db()) return;
    try {
        const auto c = db_->get_contact(contact_id);
        if (!c || c->telegram_chat_id.empty()) return;
        // A Telegram-only contact whose address is the chat has nothing else to fall back to:
        // deleting it is its undo.
        if (c->channel == "telegram" && c->address == c->telegram_chat_id) {
            say(text_for("contact.unlink_address"), true);
            return;
        }
        db_->update_contact(contact_id, ContactUpdate{.telegram_chat_id = std::string()});
        say(text_for("contact.unlinked"));
        if (editing_ && *editing_ == contact_id) edit(contact_id);
    } catch (const std::exception& e) {
        say(e.what(), true);
    }
    refresh();
}

void release_panel_telegram_poller(TelegramInbox& inbox) { inbox.release_stop_signal(); }

}  // namespace zovik::ui
