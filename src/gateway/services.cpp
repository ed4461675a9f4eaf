#include "gateway/services.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "converter/watcher.h"
#include "gateway/job_queue.h"
#include "platform/replace_file.h"
#include "platform/thread_name.h"
#include "records/job_log.h"
#include "records/printer.h"
#include "runtime/console.h"
#include "runtime/constants.h"
#include "runtime/json_limit.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "senders/dispatcher.h"
#include "senders/telegram_inbox.h"
#include "senders/telegram_sender.h"
#include "senders/wa_ipc.h"
#include "senders/whatsapp_sender.h"
#include "ui/i18n/i18n.h"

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
    const std::string retry =
        "The gateway starts WhatsApp again after 1 s, 5 s, 30 s, then every 2 minutes; until then "
        "WhatsApp sends fail with this reason.";
    const std::string reason = start_error ? *start_error : "";
    if (reason.find("whatsapp_browser_path") != std::string::npos) {
        // No browser: the reason itself tells the operator what to install or set.
        return {"WhatsApp client failed to start: " + reason, retry};
    }
    const std::string hint =
        " Check the logs and the browser installation (Chromium, Chrome or Edge, or set "
        "whatsapp_browser_path).";
    if (reason.empty()) {
        // Still starting when the wait ended: it goes on in the background.
        return {"WhatsApp client did not start in time; it goes on starting in the background." +
                hint};
    }
    return {"WhatsApp client failed to start: " + reason, retry + hint};
}

std::string whatsapp_status_line(const Services& services,
                                 const std::filesystem::path& settings_path) {
    // The panel writes the language into the settings file; read it there, so that the line
    // follows a change at once.
    std::string lang = "en";
    if (const auto file = platform::read_whole_file(settings_path)) {
        const Json s = parse_json_bounded<Json>(*file);
        if (s.is_object() && s.contains("language") && s["language"].is_string())
            lang = s["language"].get<std::string>();
    }
    const std::string state = services.whatsapp ? services.whatsapp->state() : "not_started";
    return ui::whatsapp_state_text(lang, state);
}

void start_services(const ServiceInputs& in, Services& services) {
    services.wiring = std::make_shared<ConversionWiring>(ConversionWiring{in.config.settings_path, in.settings, nullptr});

    // 1. WhatsApp sender and its worker child, unless skipped. A first start that fails is kept:
    //    the worker starts its browser again with back-off (a worker that ends is started again
    //    the same way), so WhatsApp comes up once the browser can start (a browser installed, a
    //    display back) without a restart of the gateway.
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
        services.whatsapp = whatsapp;
    }

    // 2. Telegram sender on the live map; with a token, the bot's name from the Bot API. A slow or
    //    unreachable Bot API must not hold back the watcher or the interrupt, so getMe runs on
    //    its own thread (cut short at shutdown) and prints the identity line when it answers.
    services.telegram = std::make_shared<TelegramSender>(in.settings);
    const std::string token = services.telegram->token;
    if (!token.empty()) {
        services.telegram_identity = std::jthread([token, &stop = in.ipc_stop] {
            platform::set_current_thread_name("TelegramGetMe");
            const BotIdentity identity = telegram_inbox().fetch_bot_identity(token);
            if (stop.is_set()) return;
            if (identity.ok) {
                safe_print(fmt::format("Telegram bot: @{}", telegram_inbox().bot_username()));
            } else {
                safe_print(fmt::format("Telegram bot could not be reached: {}", identity.error));
            }
        });
    }
    // 3. Telegram inbox (it declines and logs why without a token).
    telegram_inbox().start_inbox(token, in.ipc_stop);
    // 4. Dispatcher on the live map with the WhatsApp sender (or none) and the Telegram sender.
    services.wiring->dispatcher =
        std::make_shared<MessageDispatcher>(in.settings, services.whatsapp, services.telegram);
    // 5. Panel-request worker, answering with the sender of step 1 (or none).
    services.ipc_worker =
        start_worker([whatsapp = services.whatsapp] { return whatsapp; }, in.ipc_stop);
    // 6. The jobs database as the queue: a corrupt file is moved aside, the rows the previous
    //    run left pending are resumed (or marked interrupted), and the delivery and office print
    //    workers take the rows up.
    recover_corrupt_jobs_db();
    resume_pending_jobs();
    services.queue = std::make_shared<JobQueue>(services.wiring);
    services.queue->start();
    // 7. Watcher with a copy of the live map: each converted file gets its pending row before its
    //    temp file goes, then the workers are woken. Files that cannot be converted go to the
    //    failed folder, each with an "error" job row.
    TempFolderWatcher::Options watch;
    watch.before_delete = [wiring = services.wiring](const ConversionResult& result) {
        record_pending_job(*wiring, result);
    };
    watch.on_failed = [](const ConversionResult& failed) {
        log_conversion_and_dispatch(failed, std::nullopt, failed.source_file);
    };
    services.watcher = std::make_shared<TempFolderWatcher>(
        in.settings->snapshot(),
        [queue = services.queue](const ConversionResult&) { queue->wake(); }, std::move(watch));
    services.watcher->start();

    // 8. Summary for the operator.
    for (const std::string& line : summary_lines(in.settings->snapshot())) safe_print(line);

    log().info("{} v{} started successfully (SCP port {}, converter+messaging).", APP_NAME, APP_VERSION, in.port);
}

void stop_services(Services& services) {
    // The stop signal is set and ends with the frame: the inbox must not look at it again.
    telegram_inbox().release_stop_signal();  // also abandons a getMe still in progress
    if (services.telegram_identity.joinable()) services.telegram_identity.join();
    // The request worker lets go of the stop signal (a send it is still in fails when the
    // sender stops below).
    if (services.ipc_worker) services.ipc_worker->stop_and_wait(std::chrono::seconds(1));
    services.ipc_worker.reset();
    // The watcher first (its conversion in progress finishes and gets its row), then the
    // workers, then the WhatsApp sender.
    if (services.watcher) services.watcher->stop();
    services.watcher.reset();
    if (services.queue) services.queue->stop();
    services.queue.reset();
    if (services.whatsapp) services.whatsapp->stop();
    services.whatsapp.reset();
}

bool recover_corrupt_jobs_db() {
    const std::optional<std::filesystem::path> moved = move_aside_corrupt_jobs_db();
    if (!moved) return false;
    const Json notice{{"moved_to", text::path_text(*moved)},
                      {"at", timefmt::utc_iso(system_clock().now())}};
    std::string error;
    if (!platform::write_file_atomic(jobs_db_notice_path(), notice.dump(2), &error))
        log().error("Could not leave the notice of the corrupt jobs database: {}", error);
    safe_print(
        fmt::format("The jobs database was damaged; it was moved to {} and a new one was made.",
                    text::path_text(*moved)));
    return true;
}

std::int64_t record_pending_job(const ConversionWiring& wiring, const ConversionResult& result) {
    const ConfigManager fresh(wiring.settings_path);
    if (!fresh.load_failed) wiring.settings->merge(fresh.settings);
    const bool print = truthy(wiring.settings->get("print_enabled", false));
    const auto write = [&] {
        try {
            return log_conversion_pending(result, result.source_file, {}, print);
        } catch (const std::exception& e) {
            log().error("Could not open the jobs database: {}", e.what());
            return std::int64_t{0};
        }
    };
    std::int64_t id = write();
    if (id == 0 && recover_corrupt_jobs_db()) id = write();
    if (id == 0) throw std::runtime_error("the job row could not be written");
    return id;
}

}  // namespace zovik::gateway
