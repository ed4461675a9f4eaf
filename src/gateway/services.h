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

// What the services are started with.
struct ServiceInputs {
    const GatewayOptions& options;
    ConfigManager& config;                   // the gateway's settings store
    std::shared_ptr<LiveSettings> settings;  // its live map, shared by reference
    ManualResetEvent& ipc_stop;
    int port = 0;
};

// What on_converted works with: the settings file it reloads and the live map it refreshes.
struct ConversionWiring {
    std::filesystem::path settings_path;
    std::shared_ptr<LiveSettings> settings;
    std::shared_ptr<MessageDispatcher> dispatcher;  // absent only while start-up has not reached it
    // The pending row of the file the watcher is handing over (0: none), written by
    // record_pending_job before the temp file goes and completed by on_converted. Both run on the
    // watcher thread.
    mutable std::int64_t pending_job = 0;
};

// The objects kept from start-up to shutdown. start_services fills them one by one, so after a
// failure part-way the frame still stops whatever did start.
struct Services {
    std::shared_ptr<ConversionWiring> wiring;
    std::shared_ptr<WhatsAppSender> whatsapp;  // absent when skipped or when it failed to start
    std::shared_ptr<WaIpcWorker> ipc_worker;
    std::shared_ptr<TelegramSender> telegram;
    std::shared_ptr<TempFolderWatcher> watcher;
    std::jthread telegram_identity;  // asks the Bot API for the bot's name, off the start-up path
};

void start_services(const ServiceInputs& in, Services& services);

// The console lines after the WhatsApp sender's start: restored, QR, or the failure line.
std::vector<std::string> whatsapp_start_lines(bool started, bool logged_in,
                                              const std::optional<std::string>& start_error,
                                              const std::filesystem::path& qr_path);

// Stops the watcher, then the WhatsApp sender, each only when it exists. Safe to call twice.
void stop_services(Services& services);

// Called on the watcher thread for every successful conversion, before its temp file is deleted:
// writes the job row with status `pending`. Throws when the row cannot be written, which keeps the
// temp file.
void record_pending_job(const ConversionWiring& wiring, const ConversionResult& result);

// Called on the watcher thread for every successful conversion. A failure propagates to the
// watcher, which logs it; the later steps then do not run for that file (its row then stays
// `pending` and is marked interrupted at the next start).
void on_converted(const ConversionWiring& wiring, const ConversionResult& result);

// Marks the rows a previous run left `pending` (it stopped or died while delivering them) as
// interrupted.
void mark_interrupted_jobs();

// Prints the converted files when print_enabled is on (selected_printer, else the default printer);
// true when a file went to a printer.
bool _print_converted(const ConversionWiring& wiring, const ConversionResult& result);

// True when any of the four messaging flags is on.
bool _messaging_enabled(const Json& settings);

// The operator's summary of the running services, from the live settings.
std::vector<std::string> summary_lines(const Json& settings);

}  // namespace zovik::gateway
