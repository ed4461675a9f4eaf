/*
 * Turns one finished conversion into up to four deliveries, one for each pair of file and channel.
 * `dispatch_conversion` rereads the settings, builds a single caption and runs the steps in a
 * fixed order through one shared lambda, which applies the settings and the hooks and adds up the
 * statistics. Each step function picks its recipients from the contacts and returns a count with
 * the reasons for failures, so a failed send does not stop the remaining ones. The `settings`
 * object is shared with the Telegram sender. The two direct sends at the end take an address and
 * use neither the contact list nor the per-file settings.
 */
#include "senders/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"

namespace zovik {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("dispatcher"); }

// Paths travel as UTF-8 text; they become paths only through the text module, never through
// the system's narrow code page.
std::string file_name(const std::string& path) {
    return text::path_text(text::to_path(path).filename());
}

}  // namespace

// Works in one pass and never rescans what it inserted, so braces inside a patient's name are
// copied as they are. With the id 42, `{{{patient_id}}}` becomes `{42}`: the first pair gives a
// literal brace, then comes the field, then the last pair gives the closing brace. An empty field
// `{}` counts as unknown and yields no result.
std::optional<std::string> fill_caption_template(const std::string& tmpl,
                                                 const std::string& patient_id,
                                                 const std::string& patient_name) {
    std::string out;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        if (c == '{') {
            if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
                out += '{';
                ++i;
                continue;
            }
            const std::size_t close = tmpl.find('}', i + 1);
            if (close == std::string::npos) return std::nullopt;
            const std::string field = tmpl.substr(i + 1, close - i - 1);
            if (field == "patient_id") {
                out += patient_id;
            } else if (field == "patient_name") {
                out += patient_name;
            } else {
                return std::nullopt;
            }
            // Continues at the closing brace, which the loop's own increment then steps over;
            // otherwise it would be taken for an unmatched one.
            i = close;
        } else if (c == '}') {
            if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return out;
}

// The default Telegram sender is built from the member `settings`, not from the parameter `s`,
// which has been moved from by then. This relies on `settings` being declared before `telegram` in
// the class. `whatsapp` gets no default and may stay null, so its users test it first.
MessageDispatcher::MessageDispatcher(std::shared_ptr<LiveSettings> s,
                                     std::shared_ptr<WhatsAppSender> wa,
                                     std::shared_ptr<TelegramSender> tg,
                                     std::shared_ptr<ContactsDB> db, DispatcherOptions options)
    : settings(s ? std::move(s) : std::make_shared<LiveSettings>()),
      whatsapp(std::move(wa)),
      telegram(tg ? std::move(tg) : std::make_shared<TelegramSender>(settings)),
      contacts(db ? std::move(db) : std::make_shared<ContactsDB>()),
      options_(std::move(options)) {}

// Merges into the existing object instead of replacing it, so everyone who holds the pointer sees
// the new values. Any failure is logged and swallowed, and the dispatch goes on with the settings
// in use.
void MessageDispatcher::_reload_settings() {
    try {
        const ConfigManager fresh(options_.settings_path);  // reads the file
        // A file that cannot be read yields the defaults: the settings in use stay instead.
        if (fresh.load_failed) throw std::runtime_error("the settings file could not be read");
        settings->merge(fresh.settings);
        // A sender passed in from outside may have been built on another settings object. The
        // token is refreshed only after the merge and this assignment, so that it follows the
        // reloaded settings.
        telegram->settings = settings;
        telegram->_refresh_token();
    } catch (...) {
        log_with_trace(*log(), spdlog::level::err, "Could not reload settings before dispatch");
    }
}

// There are two fallbacks. An empty setting selects the default template, while a template that
// cannot be filled, or that is blank after trimming, selects the fixed text below. `Scan {date}`
// thus ends in the fixed text, since `date` is no known field. Whichever text wins is sanitized
// last.
std::string MessageDispatcher::_build_caption(const std::string& patient_id,
                                              const std::string& patient_name) const {
    std::string tmpl = value_text(settings->get("send_caption_template", ""));
    if (tmpl.empty()) tmpl = DEFAULT_CAPTION_TEMPLATE;
    std::string caption =
        text::trim(fill_caption_template(tmpl, patient_id, patient_name).value_or(""));
    if (caption.empty()) caption = "ZOVIK DICOM Gateway - Patient " + patient_name;
    return sanitize_caption(caption);
}

// Returns all the default contacts when there are some, not just one: of five contacts with two
// defaults, those two. Without a default only the first listed contact is used, so that a file
// does not go to the whole phone book.
std::vector<Contact> MessageDispatcher::_auto_contacts(const std::string& channel) {
    std::vector<Contact> all = contacts->list_contacts(channel);
    std::vector<Contact> defaults;
    for (const Contact& c : all) {
        if (c.is_default) defaults.push_back(c);
    }
    if (!defaults.empty()) return defaults;
    if (!all.empty()) {
        log()->warn("No default {} contact; using the first active contact.", channel);
        return {all.front()};
    }
    log()->warn("No {} contact; auto-send skipped. Add a contact in Phone book.", channel);
    return {};
}

DeliveryStepOutcome MessageDispatcher::send_whatsapp_step(const std::string& file,
                                                          const std::string& caption) {
    DeliveryStepOutcome out;
    // Readiness is only noted here and acted on after the contact lookup, so that the outcome
    // still reports how many recipients missed the file. With no recipients the reasons stay
    // empty, and the dispatch does not count an error.
    const bool ready = whatsapp && whatsapp->is_ready();
    if (!ready) log()->warn("WhatsApp sender unavailable; skip {}", file);
    const std::vector<Contact> to = _auto_contacts("whatsapp");
    out.recipients = static_cast<int>(to.size());
    if (to.empty()) return out;
    if (!ready) {
        out.reasons.push_back("WhatsApp: not connected (link it on the Settings page)");
        return out;
    }
    for (const Contact& c : to) {
        if (whatsapp->send_file(c.address, text::to_path(file), caption, SendKind::automatic)) {
            ++out.sent;
            log()->info("WhatsApp sent to {} ({}): {}", c.name, c.address, file_name(file));
        } else {
            log()->error("WhatsApp failed for {} ({})", c.name, c.address);
            // The sender's own reason when it gave one ("WhatsApp did not confirm the upload
            // (phone offline?)", "WhatsApp opened another chat", ...).
            std::string why = whatsapp->last_error();
            // Drops the 9 characters of the prefix, because the reason gets its own below:
            // "WhatsApp opened another chat" becomes "WhatsApp: opened another chat", followed by
            // the address and the name.
            if (why.starts_with("WhatsApp ")) why = why.substr(9);
            out.reasons.push_back(
                why.empty() ? fmt::format("WhatsApp: Could not send to {} ({})", c.address, c.name)
                            : fmt::format("WhatsApp: {} ({}, {})", why, c.address, c.name));
        }
    }
    return out;
}

// Follows the same order as the WhatsApp step: note the configuration, look up the recipients,
// then give up or send. An unlinked contact costs one reason and the loop moves on, so three
// recipients with one unlinked and two served give `recipients` 3, `sent` 2 and one reason.
DeliveryStepOutcome MessageDispatcher::send_telegram_step(const std::string& file,
                                                          const std::string& caption,
                                                          bool as_document) {
    const char* kind = as_document ? "document" : "photo";
    DeliveryStepOutcome out;
    const bool configured = telegram->is_configured();
    if (!configured) log()->warn("Telegram not configured; skip {} {}", kind, file);
    const std::vector<Contact> to = _auto_contacts("telegram");
    out.recipients = static_cast<int>(to.size());
    if (to.empty()) return out;
    if (!configured) {
        out.reasons.push_back("Telegram is not configured");
        return out;
    }
    for (const Contact& c : to) {
        // Only the contact's own chat: the chat bound for someone else is never lent to it.
        const std::string target = c.telegram_target();
        if (!_telegram_chat_id(target).target) {
            log()->error("Skip Telegram contact {} ({}): chat is not linked.", c.name, c.address);
            out.reasons.push_back("Telegram: chat is not linked for contact " + c.name);
            continue;
        }
        const auto path = text::to_path(file);
        // A print's own delivery waits for the rate limit rather than being dropped.
        const bool ok = as_document
                            ? telegram->send_document(target, path, caption, SendKind::automatic)
                            : telegram->send_photo(target, path, caption, SendKind::automatic);
        if (ok) {
            ++out.sent;
        } else {
            log()->error("Telegram {} failed for {} ({})", kind, c.name, c.address);
            // Read straight after the failed send, before the next contact's send can change it.
            const std::string why = telegram->last_error;
            out.reasons.push_back(
                "Telegram: " + (why.empty() ? std::string("sending failed") : why) +
                " for contact " + c.name);
        }
    }
    return out;
}

// This and the two Telegram wrappers below keep only the number of contacts served; the reasons
// and the recipient count are dropped.
int MessageDispatcher::_send_whatsapp_file(const std::string& file, const std::string& caption) {
    return send_whatsapp_step(file, caption).sent;
}

int MessageDispatcher::_send_telegram_photo(const std::string& file, const std::string& caption) {
    return send_telegram_step(file, caption, false).sent;
}

int MessageDispatcher::_send_telegram_document(const std::string& file,
                                               const std::string& caption) {
    return send_telegram_step(file, caption, true).sent;
}

DispatchStats MessageDispatcher::dispatch_conversion(const ConversionResult& result,
                                                     const DeliveryHooks& hooks) {
    _reload_settings();
    DispatchStats stats;
    // A conversion that did not succeed returns untouched statistics, and no hook is called.
    if (result.status != "ok") {
        log()->info("Skipping dispatch; conversion status={}", result.status);
        return stats;
    }
    const std::string pid_field = result.patient_id.value_or("");
    const std::string name_field = result.patient_name.value_or("");
    // Id and name stand in for each other: with only the name DOE both become DOE, and with
    // neither both become UNKNOWN. The caption therefore never shows an empty patient.
    const std::string patient_id =
        !pid_field.empty() ? pid_field : (!name_field.empty() ? name_field : "UNKNOWN");
    const std::string patient_name = !name_field.empty() ? name_field : patient_id;
    const std::string caption = _build_caption(patient_id, patient_name);
    const std::string jpg = result.jpg.value_or("");
    const std::string pdf = result.pdf.value_or("");

    // One delivery step: the count goes to the channel's total, the flag says whether anyone got
    // the file, and a step that was tried and reached nobody is one error.
    bool go_on = true;
    const auto step = [&](const char* name, const char* setting, const std::string& file, int& sent,
                          int& flag, auto send) {
        if (!go_on || !settings->flag(setting, true) || file.empty()) return;
        // Tested before the `before` hook, so a step delivered earlier calls neither hook and adds
        // nothing to the statistics.
        if (std::find(hooks.done.begin(), hooks.done.end(), name) != hooks.done.end()) return;
        if (hooks.before && !hooks.before(name)) {
            // Later steps return at their first test, and `after` is not called for the refused
            // one.
            go_on = false;
            return;
        }
        const DeliveryStepOutcome outcome = send(file);
        sent += outcome.sent;
        flag = outcome.sent > 0 ? 1 : 0;
        // No recipients means no reasons and so no error. Two failed recipients make one error,
        // not two; one failure beside one success makes none, though its reason still reaches
        // `after`.
        if (outcome.sent == 0 && !outcome.reasons.empty()) ++stats.errors;
        if (hooks.after) hooks.after(name, outcome);
    };
    // Both files of a channel add to the same total: two contacts who each get the image and the
    // PDF make `whatsapp_sent` 4, while each file's flag is 1.
    step("whatsapp_jpg", "whatsapp_image_enabled", jpg, stats.whatsapp_sent,
         stats.jpg_sent_whatsapp,
         [&](const std::string& f) { return send_whatsapp_step(f, caption); });
    step("whatsapp_pdf", "whatsapp_pdf_enabled", pdf, stats.whatsapp_sent, stats.pdf_sent_whatsapp,
         [&](const std::string& f) { return send_whatsapp_step(f, caption); });
    step("telegram_jpg", "telegram_image_enabled", jpg, stats.telegram_sent,
         stats.jpg_sent_telegram,
         [&](const std::string& f) { return send_telegram_step(f, caption, false); });
    step("telegram_pdf", "telegram_pdf_enabled", pdf, stats.telegram_sent, stats.pdf_sent_telegram,
         [&](const std::string& f) { return send_telegram_step(f, caption, true); });

    log()->info("Dispatch finished for patient {}: WA={} TG={}", patient_id, stats.whatsapp_sent,
                stats.telegram_sent);
    return stats;
}

// False stands both for a sender that is missing or not ready and for a send that failed. No send
// kind is passed, so the default of `send_file` applies, unlike in the automatic steps.
bool MessageDispatcher::send_whatsapp_to(const std::string& address,
                                         const std::filesystem::path& file,
                                         const std::string& caption) {
    if (!whatsapp || !whatsapp->is_ready()) return false;
    return whatsapp->send_file(address, file, caption);
}

bool MessageDispatcher::send_telegram_to(const std::string& address,
                                         const std::filesystem::path& file,
                                         const std::string& caption, bool as_document) {
    if (!telegram->is_configured()) return false;
    // A PDF goes as a document even when the caller did not ask for it. The extension is compared
    // in lower case, so `A.PDF` counts too.
    const bool pdf = text::to_lower(text::path_text(file.extension())) == ".pdf";
    return (as_document || pdf) ? telegram->send_document(address, file, caption)
                                : telegram->send_photo(address, file, caption);
}

}  // namespace zovik
