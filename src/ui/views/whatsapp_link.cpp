#include "ui/views/whatsapp_link.h"

#include <exception>

#include "runtime/sanitize.h"
#include "senders/wa_ipc.h"
#include "senders/whatsapp_sender.h"

namespace zovik::ui {

PanelWhatsApp::PanelWhatsApp(WhatsAppLinkOptions options) : options_(std::move(options)) {
    if (!options_.query_status)
        options_.query_status = [](std::chrono::milliseconds t) { return query_status(t); };
    if (!options_.make_sender)
        options_.make_sender = [](const Json& s) { return std::make_shared<WhatsAppSender>(s); };
}

std::shared_ptr<WhatsAppSender> PanelWhatsApp::sender() const {
    std::lock_guard lock(sender_mutex_);
    return sender_;
}

bool PanelWhatsApp::own_logged_in() const {
    const auto own = sender();
    return own && own->is_logged_in();
}

std::pair<bool, std::string> PanelWhatsApp::start_whatsapp_for_qr(const Json& settings) {
    std::lock_guard serial(start_mutex_);
    try {
        if (const auto reply = options_.query_status(options_.gateway_timeout)) {
            // While the gateway answers, the panel never starts a session of its own.
            if (truthy(reply->value("logged_in", Json(false)))) return {true, "already_linked"};
            // A worker whose browser did not start (yet) answers ready with that start error:
            // no QR code is coming until it is up.
            const std::string error = value_text(reply->value("error", Json("")));
            if (truthy(reply->value("ready", Json(false))) && error.empty())
                return {true, "running"};
            return {false, error.empty() ? "WhatsApp is not running" : error};
        }
        if (const auto own = sender(); own && own->is_ready()) {
            // Its browser did not start and is being tried again: no QR code yet, and a second
            // worker would only find the session in use.
            if (const auto down = own->start_error(); down && !own->is_logged_in())
                return {false, *down};
            return {true, own->is_logged_in() ? "already_linked" : "running"};
        }

        auto fresh = options_.make_sender(settings);
        {
            std::lock_guard lock(sender_mutex_);
            sender_ = fresh;
        }
        if (!fresh->start(options_.start_timeout)) {
            const std::string error = fresh->start_error().value_or("");
            return {false, error.empty() ? "WhatsApp failed to start" : error};
        }
        return {true, fresh->is_logged_in() ? "already_linked" : "running"};
    } catch (const std::exception& e) {
        return {false, std::string("WhatsApp failed to start: ") + e.what()};
    }
}

PanelWhatsApp& panel_whatsapp() {
    // Never deleted, so neither its destructor nor the sender's runs from here during static
    // destruction at exit.
    static PanelWhatsApp* instance = new PanelWhatsApp();
    return *instance;
}

}  // namespace zovik::ui
