/*
 * Links a Telegram chat to one phone book contact from the console. The token and the contact are
 * settled first, so a missing one ends the run before any waiting starts. The inbox then waits for
 * the recipient's chat and reports back through hooks, while a helper thread turns Ctrl+C into the
 * cancel event. Success is reported, with exit code 0, only after the contact is read again and
 * holds the new chat id; the other outcomes return 1.
 */
#include "gateway/telegram_link.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include "gateway/interrupt.h"
#include "records/contacts_db.h"
#include "runtime/config.h"
#include "runtime/console.h"
#include "runtime/constants.h"
#include "runtime/event.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "senders/telegram_inbox.h"

namespace zovik::gateway {
namespace {

using namespace std::chrono_literals;

// 600 s is the "10 minutes" that on_link prints; change both together.
constexpr double LINK_WAIT_SECONDS = 600;

// The contact `wanted` names among the Telegram contacts (active or not): its id, else its name
// (letter case and surrounding spaces ignored). Empty `wanted`: the default Telegram contact, else
// the first active one (the contact automatic deliveries go to).
std::optional<Contact> contact_to_link(ContactsDB& db, const std::string& wanted) {
    // Blank text trims to nothing and so takes the default path below.
    const std::string name = text::to_lower(text::trim(wanted));
    if (name.empty()) {
        const std::vector<Contact> active = db.list_contacts(std::string("telegram"));
        for (const Contact& c : active)
            if (c.is_default) return c;
        if (!active.empty()) return active.front();
        return std::nullopt;
    }
    const std::vector<Contact> all = db.list_contacts(std::string("telegram"), false);
    // Ids are compared as text and before names: "7" picks contact 7 even if another contact is
    // named "7", while "07" can only match a name.
    for (const Contact& c : all)
        if (std::to_string(c.id) == name) return c;
    // When several contacts share a name, the first in list order wins.
    for (const Contact& c : all)
        if (text::to_lower(text::trim(c.name)) == name) return c;
    return std::nullopt;
}

}  // namespace

int run_telegram_link(const GatewayOptions& options) {
    auto log = setup_logger();
    const ConfigManager config(paths().SETTINGS_FILE_PATH);
    const std::string token = sanitize_telegram_token(config.get("telegram_bot_token", ""));
    if (token.empty()) {
        safe_print(fmt::format("{} Set the bot token in the Settings page first.",
                               TELEGRAM_NOT_CONFIGURED));
        return 1;
    }
    ContactsDB contacts;
    const std::optional<Contact> contact = contact_to_link(contacts, options.contact);
    if (!contact) {
        if (options.contact.empty()) {
            safe_print("There is no Telegram contact in the phone book. Add one (channel Telegram "
                       "or both) first, then link it.");
        } else {
            safe_print(fmt::format("No Telegram contact \"{}\" in the phone book (give its id or "
                                   "its name).",
                                   options.contact));
        }
        return 1;
    }
    safe_print(fmt::format("Linking Telegram for {} (contact #{}).", contact->name, contact->id));

    install_interrupt_handlers();
    ManualResetEvent cancel;
    // Waits in 200 ms slices so that request_stop is noticed soon after the chat wait ends.
    // `cancel` is declared before this thread and therefore outlives it on every return.
    std::jthread interrupt_watch([&cancel](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (wait_for_interrupt(200ms)) {
                cancel.set();
                return;
            }
        }
    });
    TelegramInbox& inbox = telegram_inbox();
    std::string failure;
    ChatWaitHooks hooks;
    // Ties the wait to this contact; the check after the wait reads the same id.
    hooks.contact_id = contact->id;
    hooks.cancel = &cancel;
    // Kept and printed after the wait, so that a failure can be told from an expired or cancelled
    // link.
    hooks.on_failure = [&failure](const std::string& reason) { failure = reason; };
    hooks.on_link = [&inbox](const std::string& url) {
        safe_print(fmt::format("Telegram bot: @{}", inbox.bot_username()));
        safe_print(fmt::format("Open this link on the recipient's phone and press Start: {}", url));
        safe_print("Waiting up to 10 minutes for the recipient (Ctrl+C to cancel)...");
    };
    // getMe comes first inside the wait: the link names the bot the token belongs to.
    const std::string chat = inbox.wait_for_chat(token, LINK_WAIT_SECONDS, false, hooks);
    interrupt_watch.request_stop();
    // A poller this process ran (no gateway held the poll lock) ends before the process does.
    inbox.release_stop_signal();
    // Bounded at 150 steps of 20 ms, about 3 s, so a poller that is slow to end cannot hold the
    // console longer.
    for (int i = 0; i < 150 && inbox.poller_alive(); ++i) std::this_thread::sleep_for(20ms);
    // Tested before the empty chat, so a reported reason is not hidden behind "the link expired".
    if (!failure.empty()) {
        safe_print(failure);
        return 1;
    }
    if (chat.empty()) {
        safe_print(cancel.is_set() ? "Telegram link cancelled."
                                   : "No chat linked: the link expired.");
        return 1;
    }
    // Nothing in this function writes the chat id, so the row is read afresh: a contact deleted
    // during the wait, or one holding another chat id, counts as not linked.
    const auto stored = contacts.get_contact(contact->id);
    if (!stored || stored->telegram_chat_id != chat) {
        safe_print(fmt::format("Telegram chat {} could not be stored on {}; see the log.", chat,
                               contact->name));
        return 1;
    }
    const std::string chat_name = value_text(inbox.load_bind().value("chat_name", Json()));
    log->info("Telegram chat {} linked to contact #{} from the console", chat, contact->id);
    safe_print(fmt::format("Telegram chat {} ({}) linked to {}.", chat, chat_name, contact->name));
    return 0;
}

}  // namespace zovik::gateway
