#include "gateway/gateway.h"

#include "dicom_scp/scp.h"
#include "gateway/interrupt.h"
#include "gateway/services.h"
#include "gateway/settings_watch.h"
#include "gateway/telegram_link.h"
#include "platform/console.h"
#include "platform/env.h"
#include "records/contacts_db.h"
#include "runtime/cli.h"
#include "runtime/config.h"
#include "runtime/console.h"
#include "runtime/crash_hook.h"
#include "runtime/constants.h"
#include "runtime/event.h"
#include "runtime/logger.h"
#include "runtime/network.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "shell/admin.h"
#include "shell/autostart.h"
#include "shell/console.h"
#include "shell/qt/tray_view.h"
#include "shell/ui_singleton.h"
#include "ui/app/panel.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

namespace zovik {
namespace {

using namespace std::chrono_literals;

// Everything the frame holds from start-up to shutdown; each may still be absent when a failure
// ends the start-up early.
struct Gateway {
    ManualResetEvent ipc_stop;
    std::unique_ptr<ConfigManager> config;
    std::shared_ptr<LiveSettings> settings;
    std::unique_ptr<scp::DicomPrintSCP> scp;
    gateway::Services services;
    std::unique_ptr<gateway::SettingsWatch> settings_watch;  // moves the listener on a change
};

void write_stderr(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Set the stop signal first, then stop the settings watch, the watcher, the WhatsApp sender and
// the SCP, each only if it exists. Running it twice is harmless.
void shutdown(Gateway& g) {
    g.ipc_stop.set();
    if (g.settings_watch) g.settings_watch->stop();
    gateway::stop_services(g.services);
    if (g.scp) g.scp->stop();
}

std::string lan_text(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "this PC";
    std::string out;
    for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + a;
    return out;
}

// Stages 5 to 14 of the gateway role.
int run_gateway(const GatewayOptions& options) {
    auto log = setup_logger();
    Gateway g;
    gateway::install_interrupt_handlers();
    try {
        platform::write_console_line(fmt::format("{} v{} - Starting up...", APP_NAME, APP_VERSION));
        log->info("{} v{} - Starting up...", APP_NAME, APP_VERSION);
        if (!paths().TEMP_FOLDER_TAKEN.empty())
            log->warn("Temp folder: {}; this run uses {}", paths().TEMP_FOLDER_TAKEN,
                      text::path_text(paths().TEMP_FOLDER));

        // Settings: load, repair or create the settings file.
        g.config = std::make_unique<ConfigManager>(paths().SETTINGS_FILE_PATH);
        std::error_code ec;
        if (std::filesystem::exists(g.config->settings_path, ec)) {
            log->info("Existing settings loaded from {}", text::path_text(g.config->settings_path));
        }
        g.settings = std::make_shared<LiveSettings>(g.config->settings);

        // Contacts database: its file and tables exist before any service runs.
        ContactsDB{};

        if (!options.no_autostart)
            shell::ensure_windows_autostart(truthy(g.config->get("autostart_enabled", true)));

        // Print SCP, then a short check that its listener is still up.
        const int port = sanitize_port(g.config->get("scp_port", DEFAULT_SCP_PORT), DEFAULT_SCP_PORT).value_or(DEFAULT_SCP_PORT);
        const std::string ae_title = value_text(g.config->get("ae_title", DEFAULT_AE_TITLE));
        g.scp = std::make_unique<scp::DicomPrintSCP>(port, ae_title, g.settings);
        g.scp->start();
        std::this_thread::sleep_for(500ms);
        if (!g.scp->is_running()) {
            log->error("DICOM Print SCP failed to start.");
            safe_print("DICOM Print SCP failed to start. Check logs.");
            shutdown(g);
            return 1;
        }

        // Guidance for whoever configures the modality.
        const std::string lan = lan_text(list_lan_ipv4());
        safe_print(fmt::format("DICOM SCP listening on ALL network interfaces, port {}, AE Title={}", port, ae_title));
        safe_print(fmt::format("Configure the modality: Called AE={}  IP={}  Port={}", ae_title, lan, port));
        safe_print("On the DICOM device use Print SCP / DICOM Printer with those values, then send C-ECHO "
                   "(Verification) first.");

        gateway::start_services({options, *g.config, g.settings, g.ipc_stop, port}, g.services);
        // From here a changed port or AE title in the settings file moves the listener.
        g.settings_watch = std::make_unique<gateway::SettingsWatch>(
            g.settings, *g.scp,
            gateway::SettingsWatchOptions{g.config->settings_path,
                                          g.config->settings_path.parent_path() /
                                              LISTENER_STATUS_FILE});
        g.settings_watch->start();
        mark_startup_complete();

        // Run loop: the tray icon until its exit item, or the console loop until an interrupt
        // (with --no-tray, or when the desktop has no tray).
        try {
            bool interrupted = false;
            bool console_loop = options.no_tray;
            if (!options.no_tray) {
                // The console is hidden only once the icon is there to stand for the gateway.
                const auto outcome = shell::run_tray(
                    port, ae_title,
                    {{},
                     [] { return gateway::wait_for_interrupt(0ms); },
                     [] {
                         safe_print("Running in the system tray (next to the clock).");
                         shell::hide_console_window();
                     },
                     [&g] {
                         return gateway::whatsapp_status_line(g.services, g.config->settings_path);
                     }});
                interrupted = outcome == shell::TrayOutcome::interrupted;
                console_loop = outcome == shell::TrayOutcome::unavailable;
            }
            if (console_loop) {
                while (!gateway::wait_for_interrupt(1s)) {
                }
                interrupted = true;
            }
            if (interrupted) {
                log->info("Keyboard interrupt received; shutting down...");
                safe_print("\nShutting down ZOVIK DICOM Gateway...");
            }
        } catch (...) {
            shutdown(g);
            gateway::confirm_stopped();
            throw;
        }
        shutdown(g);
        gateway::confirm_stopped();
        return 0;
    } catch (const std::exception& e) {
        if (startup_complete()) {
            // Nobody may be at the machine: the log says it, no box waits.
            log_with_trace(*log, spdlog::level::err, fmt::format("The gateway stopped after a failure: {}", e.what()));
            write_stderr(fmt::format("The gateway stopped after a failure: {}", e.what()));
            shutdown(g);
            return 1;
        }
        log_with_trace(*log, spdlog::level::err, fmt::format("Startup failed: {}", e.what()));
        write_stderr(fmt::format("Startup failed: {}", e.what()));
        // Stopped and unlocked before the box waits: a restart meanwhile starts for real.
        shutdown(g);
        show_startup_failure(fmt::format("Startup failed / فشل التشغيل:\n{}", e.what()));
        return 1;
    }
}

// A second gateway on the same data folder gives way: the running copy's panel (or any window of
// the program) is brought forward, else the operator is told that it runs.
int give_way_to_running_gateway() {
    bool shown = shell::activate_existing_ui("dashboard");
    if (!shown) shown = shell::focus_existing_window();
    const std::string message =
        "البرنامج يعمل بالفعل؛ ابحث عن أيقونته في شريط المهام بجوار الساعة.\n"
        "The program is already running.";
    safe_print(message);
    if (!shown) platform::show_fatal_error(message);
    return 0;
}

// The panel role: the control panel's window, or the running panel asked to show the page.
int run_panel() {
    return ui::run();
}

bool has_argument(const std::vector<std::string>& argv, const char* name) {
    return std::find(argv.begin(), argv.end(), name) != argv.end();
}

}  // namespace

int main(const std::vector<std::string>& argv) {
    // Console and elevation look at the raw arguments, before they are parsed.
    if (!has_argument(argv, "--no-tray") && !has_argument(argv, "--ui")) {
        shell::relaunch_without_console(argv);
        shell::hide_console_window();
    }
    shell::ensure_windows_admin(argv);

    const ParsedArgs parsed = parse_args(argv);
    if (parsed.exit_code) return *parsed.exit_code;
    const GatewayOptions& options = parsed.options;

    // Linking a Telegram chat runs beside a running gateway: no gateway lock, no services.
    if (options.telegram_link) return gateway::run_telegram_link(options);

    // One gateway per data folder; the lock is held until the process ends.
    if (!options.ui && !shell::acquire_gateway_lock()) return give_way_to_running_gateway();
    if (!options.ui) set_before_fatal_box(shell::_release_gateway_lock);

    if (options.ui) {
        // The panel and whatever it starts inherit these.
        platform::set_env("ZOVIK_SKIP_ADMIN", "1");
        platform::set_env("ZOVIK_UI_PAGE", options.page);
        return run_panel();
    }
    return run_gateway(options);
}

}  // namespace zovik
