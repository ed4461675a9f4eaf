/*
 * Links a chat in one blocking sequence: the saved token is cleaned and tried against the bot, a
 * chat id is awaited, and that id is written to the chosen contacts. A side thread turns an
 * interrupt into the cancel event that the wait is given, so Ctrl+C ends the wait through the
 * normal return path. No contact is updated until the wait has returned a chat id.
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
#include "senders/telegram_inbox.h"

namespace zovik::gateway {
namespace {

using namespace std::chrono_literals;

// The on_link text promises 10 minutes, which is this value in words (600 / 60), so the two must
// change together.
constexpr double LINK_WAIT_SECONDS = 600;

// The contacts an automatic delivery goes to: the default ones, else the first active one.
std::vector<Contact> delivery_contacts(ContactsDB& db) {
    std::vector<Contact> all = db.list_contacts(std::string("telegram"));
    std::vector<Contact> defaults;
    for (const Contact& c : all) {
        if (c.is_default) defaults.push_back(c);
    }
    // With two defaults among five contacts both are returned; with none, only the first listed.
    // An empty result means there are no Telegram contacts, which the caller handles.
    if (defaults.empty() && !all.empty()) defaults.push_back(all.front());
    return defaults;
}

}  // namespace

int run_telegram_link(const GatewayOptions&) {
    auto log = setup_logger();
    const ConfigManager config(paths().SETTINGS_FILE_PATH);
    const std::string token = sanitize_telegram_token(config.get("telegram_bot_token", ""));
    if (token.empty()) {
        safe_print("Telegram bot token is missing. Set it in the Settings page first.");
        return 1;
    }
    ContactsDB contacts;
    TelegramInbox& inbox = telegram_inbox();
    // The link must name the real bot: without getMe there is nothing to print.
    const BotIdentity identity = inbox.fetch_bot_identity(token);
    if (!identity.ok) {
        safe_print(fmt::format("Telegram bot could not be reached: {}", identity.error));
        return 1;
    }
    safe_print(fmt::format("Telegram bot: @{}", inbox.bot_username()));

    install_interrupt_handlers();
    // Declared before the thread that captures it by reference: locals are destroyed in reverse
    // order, so the jthread is joined while the event still exists, on early returns too.
    ManualResetEvent cancel;
    std::jthread interrupt_watch([&cancel](std::stop_token stop) {
        // The short wait lets the loop see a stop request between rounds, so the join at return is
        // not held up until an interrupt comes.
        while (!stop.stop_requested()) {
            if (wait_for_interrupt(200ms)) {
                cancel.set();
                return;
            }
        }
    });
    ChatWaitHooks hooks;
    hooks.cancel = &cancel;
    hooks.on_link = [](const std::string& url) {
        safe_print(fmt::format("Open this link on the recipient's phone and press Start: {}", url));
        safe_print("Waiting up to 10 minutes for the recipient (Ctrl+C to cancel)...");
    };
    const std::string chat = inbox.wait_for_chat(token, LINK_WAIT_SECONDS, false, hooks);
    interrupt_watch.request_stop();
    // A poller this process ran (no gateway held the poll lock) ends before the process does.
    inbox.release_stop_signal();
    // Bounded at 150 rounds of 20 ms, about 3 seconds; after that the command goes on even if the
    // poller is still alive.
    for (int i = 0; i < 150 && inbox.poller_alive(); ++i) std::this_thread::sleep_for(20ms);
    // An empty id covers both cancel and expiry; the event tells them apart.
    if (chat.empty()) {
        safe_print(cancel.is_set() ? "Telegram link cancelled."
                                   : "No chat linked: the link expired.");
        return 1;
    }
    const std::string chat_name = value_text(inbox.load_bind().value("chat_name", Json()));
    const std::vector<Contact> recipients = delivery_contacts(contacts);
    if (recipients.empty()) {
        safe_print(fmt::format(
            "Telegram chat {} ({}) linked. There is no Telegram contact yet: add one in the Phone "
            "book and give it this chat id.",
            chat, chat_name));
        return 0;
    }
    for (const Contact& c : recipients) {
        ContactUpdate change;
        change.telegram_chat_id = chat;
        // The first failure ends the loop. With two default contacts, a failure on the second
        // returns 1 although the first already has the new chat id.
        try {
            contacts.update_contact(c.id, change);
        } catch (const std::exception& e) {
            log_with_trace(*log, spdlog::level::err, "Could not store Telegram chat on contacts");
            safe_print(fmt::format("Telegram chat {} could not be stored on {}: {}", chat, c.name,
                                   e.what()));
            return 1;
        }
        log->info("Telegram linked {} -> chat {} ({})", c.name, chat, chat_name);
        safe_print(fmt::format("Telegram chat {} ({}) linked to {}.", chat, chat_name, c.name));
    }
    return 0;
}

}  // namespace zovik::gateway
