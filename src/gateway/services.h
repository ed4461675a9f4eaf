#pragma once
// The conversion and messaging services of the gateway: started in a fixed order after the Print
// SCP listens, wired to each other and to the shared stop signal, and stopped at shutdown. Also
// the conversion callback that the watcher calls for every converted file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "converter/conversion_result.h"
#include "runtime/cli.h"
#include "runtime/config.h"
#include "runtime/event.h"

namespace zovik {
class MessageDispatcher;
class TelegramSender;
class TempFolderWatcher;
class WaIpcWorker;
class WhatsAppSender;
}  // namespace zovik

namespace zovik::gateway {
class JobQueue;

// What the services are started with.
struct ServiceInputs {
    const GatewayOptions& options;
    ConfigManager& config;                   // the gateway's settings store
    std::shared_ptr<LiveSettings> settings;  // its live map, shared by reference
    ManualResetEvent& ipc_stop;
    int port = 0;
};

// What the row writer and the workers work with: the settings file they reload and the live map
// they refresh, and the dispatcher that sends.
struct ConversionWiring {
    std::filesystem::path settings_path;
    std::shared_ptr<LiveSettings> settings;
    std::shared_ptr<MessageDispatcher> dispatcher;  // absent only while start-up has not reached it
};

// The objects kept from start-up to shutdown. start_services fills them one by one, so after a
// failure part-way the frame still stops whatever did start.
struct Services {
    std::shared_ptr<ConversionWiring> wiring;
    std::shared_ptr<WhatsAppSender> whatsapp;  // absent when skipped; kept when its start failed
    std::shared_ptr<WaIpcWorker> ipc_worker;
    std::shared_ptr<TelegramSender> telegram;
    std::shared_ptr<JobQueue> queue;
    std::shared_ptr<TempFolderWatcher> watcher;
    std::jthread telegram_identity;  // asks the Bot API for the bot's name, off the start-up path
};

void start_services(const ServiceInputs& in, Services& services);

// The console lines after the WhatsApp sender's start: restored, QR, or the failure with what
// happens next (it is tried again).
std::vector<std::string> whatsapp_start_lines(bool started, bool logged_in,
                                              const std::optional<std::string>& start_error,
                                              const std::filesystem::path& qr_path);

// The tray tooltip's WhatsApp line ("WhatsApp: linked", "WhatsApp: crashed (restarting)", ...)
// in the language of the settings file, from the state of the gateway's WhatsApp sender ("not
// started" without one).
std::string whatsapp_status_line(const Services& services,
                                 const std::filesystem::path& settings_path);

// Stops the watcher (its conversion in progress finishes), the workers, then the WhatsApp
// sender, each only when it exists. Safe to call twice.
void stop_services(Services& services);

// Called on the watcher thread for every successful conversion, before its temp file is deleted:
// writes the job row with status `pending` (its office print due when print_enabled is on in the
// settings file). Throws when the row cannot be written, which keeps the temp file and holds the
// film back. A jobs database SQLite calls corrupt is moved aside first and a new one made.
// Returns the new row's id.
std::int64_t record_pending_job(const ConversionWiring& wiring, const ConversionResult& result);

// Moves a corrupt jobs database aside and leaves the notice the panel's Home page shows; true
// when it did.
bool recover_corrupt_jobs_db();

// True when any of the four messaging flags is on.
bool _messaging_enabled(const Json& settings);

// The operator's summary of the running services, from the live settings.
std::vector<std::string> summary_lines(const Json& settings);

}  // namespace zovik::gateway
