#include "gateway/services.h"

#include "converter/watcher.h"
#include "records/job_log.h"
#include "senders/dispatcher.h"
#include "senders/telegram_inbox.h"
#include "senders/telegram_sender.h"
#include "senders/wa_ipc.h"
#include "senders/whatsapp_sender.h"
#include "runtime/console.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/text.h"

#include <chrono>

namespace zovik::gateway {
namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("gateway.services");
    return *logger;
}

constexpr const char* MESSAGING_FLAGS[] = {"whatsapp_image_enabled", "whatsapp_pdf_enabled", "telegram_image_enabled",
                                           "telegram_pdf_enabled"};

// A setting as the operator reads it: flags as True and False, texts as they are.
std::string shown(const Json& settings, const char* key, const Json& missing = nullptr) {
    const auto it = settings.find(key);
    const Json& v = it == settings.end() ? missing : *it;
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool _messaging_enabled(const Json& settings) {
    for (const char* key : MESSAGING_FLAGS) {
        const auto it = settings.find(key);
        if (it != settings.end() && truthy(*it)) return true;
    }
    return false;
}

std::vector<std::string> summary_lines(const Json& s) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Converter watching OS temp (auto-deleted) -> {} + {} (JPG={}, PDF={}, print={})",
                                shown(s, "images_directory"), shown(s, "pdfs_directory"),
                                shown(s, "save_jpg_enabled", true), shown(s, "save_pdf_enabled", true),
                                shown(s, "print_enabled", false)));
    if (_messaging_enabled(s)) {
        lines.push_back(fmt::format("Messaging enabled (WA img/pdf={}/{}, TG img/pdf={}/{})",
                                    shown(s, "whatsapp_image_enabled"), shown(s, "whatsapp_pdf_enabled"),
                                    shown(s, "telegram_image_enabled"), shown(s, "telegram_pdf_enabled")));
    } else {
        lines.push_back(
            "Messaging flags are OFF. Enable in data/settings.json (or the control panel's Settings page) and add "
            "contacts in the Phone book (zovik-dicom-gateway --ui --page contacts).");
    }
    return lines;
}

std::vector<std::string> whatsapp_start_lines(bool started, bool logged_in,
                                              const std::optional<std::string>& start_error,
                                              const std::filesystem::path& qr_path) {
    if (started && logged_in) return {"WhatsApp session restored (already linked)."};
    if (started) {
        return {fmt::format("WhatsApp QR: scan with your phone. File: {}", text::path_text(qr_path)),
                "If the QR image is not ready yet, wait a few seconds and open that path again."};
    }
    const std::string reason = start_error ? *start_error : "";
    if (reason.find("whatsapp_browser_path") != std::string::npos) {
        // No browser: the reason itself tells the operator what to install or set.
        return {"WhatsApp client failed to start. Messaging via WhatsApp will be unavailable. " +
                reason};
    }
    return {"WhatsApp client failed to start. Messaging via WhatsApp will be unavailable. Check the "
            "logs and the browser installation (Chromium, Chrome or Edge, or set "
            "whatsapp_browser_path)."};
}

void start_services(const ServiceInputs& in, Services& services) {
    services.wiring = std::make_shared<ConversionWiring>(ConversionWiring{in.config.settings_path, in.settings, nullptr});

    // 1. WhatsApp sender and its worker child, unless skipped; the gateway runs on without it when
    //    it does not start.
    if (in.options.skip_whatsapp) {
        safe_print("WhatsApp client skipped (--skip-whatsapp).");
    } else {
        auto whatsapp = std::make_shared<WhatsAppSender>(in.settings->snapshot());
        const bool started = whatsapp->start(std::chrono::seconds(45));
        const std::filesystem::path qr_path = std::filesystem::absolute(paths().WHATSAPP_QR_PATH);
        for (const std::string& line : whatsapp_start_lines(started, whatsapp->is_logged_in(),
                                                            whatsapp->start_error(), qr_path)) {
            safe_print(line);
        }
        if (started) {
            services.whatsapp = whatsapp;
        } else {
            // A child still starting would hold the session folder for the rest of the run.
            whatsapp->stop();
        }
    }

    // 2. Telegram sender on the live map; with a token, the bot's name from the Bot API.
    services.telegram = std::make_shared<TelegramSender>(in.settings);
    const std::string token = services.telegram->token;
    if (!token.empty()) {
        telegram_inbox().refresh_bot_identity(token);
        const std::string uname = telegram_inbox().bot_username();
        if (!uname.empty()) safe_print(fmt::format("Telegram bot: @{}", uname));
    }
    // 3. Telegram inbox (it declines and logs why without a token).
    telegram_inbox().start_inbox(token, in.ipc_stop);
    // 4. Dispatcher on the live map with the WhatsApp sender (or none) and the Telegram sender.
    services.wiring->dispatcher =
        std::make_shared<MessageDispatcher>(in.settings, services.whatsapp, services.telegram);
    // 5. Panel-request worker, answering with the sender of step 1 (or none).
    services.ipc_worker =
        start_worker([whatsapp = services.whatsapp] { return whatsapp; }, in.ipc_stop);
    // 6. Watcher with a copy of the live map, calling on_converted for every converted file.
    services.watcher = std::make_shared<TempFolderWatcher>(
        in.settings->snapshot(), [wiring = services.wiring](const ConversionResult& result) { on_converted(*wiring, result); });
    services.watcher->start();

    // 7. Summary for the operator.
    for (const std::string& line : summary_lines(in.settings->snapshot())) safe_print(line);

    // 8.
    log().info("{} v{} started successfully (SCP port {}, converter+messaging).", APP_NAME, APP_VERSION, in.port);
}

void stop_services(Services& services) {
    // The stop signal is set and ends with the frame: the inbox must not look at it again.
    telegram_inbox().release_stop_signal();
    // The request worker lets go of the stop signal (a send it is still in fails when the
    // sender stops below).
    if (services.ipc_worker) services.ipc_worker->stop_and_wait(std::chrono::seconds(1));
    services.ipc_worker.reset();
    // The watcher first (it may be dispatching), then the WhatsApp sender.
    if (services.watcher) services.watcher->stop();
    services.watcher.reset();
    if (services.whatsapp) services.whatsapp->stop();
    services.whatsapp.reset();
}

void on_converted(const ConversionWiring& wiring, const ConversionResult& result) {
    // 1. The control panel's latest edits reach the SCP, the dispatcher and the Telegram sender.
    const ConfigManager fresh(wiring.settings_path);
    wiring.settings->merge(fresh.settings);

    // 2. Deliver the files (the dispatcher reloads the settings once more itself).
    const DispatchStats stats = wiring.dispatcher ? wiring.dispatcher->dispatch_conversion(result) : DispatchStats{};
    // 3. The job record; a failed insert (id 0) is logged by the jobs database and ends nothing.
    log_conversion_and_dispatch(result, stats, result.source_file);
    // 4. When the live print_enabled is on: print_job_files(jpg, pdf, selected_printer or "").
}

}  // namespace zovik::gateway
