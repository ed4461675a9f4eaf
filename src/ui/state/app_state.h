#pragma once
// The state the control panel's pages share: the panel's copy of the settings, the two databases,
// the hook back into the window shell, and the outside look at the gateway (port probe and folder
// counts). Plain C++: no Qt.
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "records/contacts_db.h"
#include "records/jobs_db.h"
#include "runtime/config.h"
#include "runtime/listener_status.h"
#include "senders/wa_ipc.h"
#include "senders/whatsapp_sender.h"
#include "ui/i18n/i18n.h"

namespace zovik::ui {

// What one probe saw; filled once, never updated.
struct ServiceStatus {
    bool scp_port_open = false;
    int scp_port = 0;
    // WhatsApp is linked: the running gateway says so, or (no gateway answering) the panel's own
    // sender is logged in or the session folder holds the engine's linked marker (a browser
    // profile or lock files left by a failed start are no login).
    bool whatsapp_session_exists = false;
    // What the running WhatsApp session is doing ("linked", "waiting_for_qr", "crashed", ...,
    // "not_started" for a gateway without WhatsApp), from the gateway's answer or the panel's own
    // sender; empty when neither runs (whatsapp_session_exists then tells the stored login).
    std::string whatsapp_state;
    int images_count = 0;
    int pdfs_count = 0;
};

// A problem with the panel's own files, as a string-table key with its placeholder values, so a
// page can show it in the operator's language.
struct StateProblem {
    std::string key;
    TextArgs args;
};

// What a probe looks at, copied from the settings on the UI loop so that the probe itself can
// run on a worker thread.
struct ProbeTargets {
    int scp_port = 0;
    std::filesystem::path session_dir;
    std::filesystem::path images_dir;
    std::filesystem::path pdfs_dir;
    std::chrono::milliseconds port_timeout{350};
    // Asking the gateway through its request files; zero skips the question.
    std::chrono::milliseconds gateway_answer{0};
    WaIpcOptions ipc;
    std::function<bool()> own_sender_logged_in;
    // The state of the panel's own sender; empty or "not_started" when it does not run.
    std::function<std::string()> own_sender_state;
};

// The probe itself: port, gateway, session folder, folder counts. Blocks for up to the port
// time-out plus the gateway's answer time; safe on any thread.
ServiceStatus probe(const ProbeTargets& targets);

// A WhatsApp session folder that holds a login: the WhatsApp engine left its linked marker there
// when the page last showed the chat list (a browser profile or lock files alone are no login).
bool session_holds_login(const std::filesystem::path& session_dir);

// Where the state's files are; empty paths mean the data locations of the process.
struct AppStateOptions {
    std::filesystem::path settings_path;
    std::filesystem::path contacts_path;
    std::filesystem::path jobs_path;
    std::filesystem::path whatsapp_session_dir;
    const Clock* clock = nullptr;  // "today" for today_stats; must outlive the state
    // A locked database must not hold the window up for long.
    std::chrono::milliseconds db_busy_timeout{1500};
    std::chrono::milliseconds port_timeout{350};
    // The WhatsApp link of the Settings page: how long the running gateway has to answer, how
    // long a sender of the panel's own may take to start, and how that sender is made.
    WaIpcOptions ipc;
    std::chrono::milliseconds gateway_answer{4000};
    std::chrono::milliseconds whatsapp_start{50000};
    WhatsAppSenderOptions whatsapp;
};

class AppState {
    // The scp_port value as the file held it before the load repaired (and maybe rewrote) it.
    std::optional<Json> file_port_;

  public:
    // Loads (or creates) the settings file and opens both databases. A database that cannot be
    // opened stays empty and is reported by problems(); nothing here throws for bad files.
    explicit AppState(AppStateOptions options = {});

    ConfigManager config;
    std::optional<ContactsDB> contacts;  // empty when the contacts database cannot be opened
    std::optional<JobsDB> jobs;          // empty when the jobs database cannot be opened
    // Re-applies language and theme and rebuilds the shown page; set by the window shell.
    std::function<void()> reload_chrome;
    // The panel's own WhatsApp sender, made only while no gateway answers; kept once made.
    std::shared_ptr<WhatsAppSender> whatsapp;

    // From the in-memory settings; `fallback` when the key is absent. No disk access.
    Json get_setting(const std::string& key, const Json& fallback = nullptr) const;
    // Through the settings store's value rules; the file is written at once.
    void set_setting(const std::string& key, const Json& value);
    // Every value through the value rules, one write; true when the write succeeded.
    bool update_settings(const Json& values);
    // Re-reads the settings file (with its defaults and repairs) and gives the map.
    Json reload_settings();

    // The saved language ("en" when unset or empty) and theme mode ("light" when unset).
    std::string language() const;
    std::string theme_mode() const;

    // Port probe on 127.0.0.1 and folder counts, read fresh on every call (no gateway question).
    ServiceStatus probe_services() const;
    // What probe() looks at now, with the gateway question of `gateway_answer`.
    ProbeTargets probe_targets(std::chrono::milliseconds gateway_answer) const;
    // Today's counters of the jobs database (zeros when it cannot be read).
    JobCounters today_stats();
    // Makes a WhatsApp login QR code appear: asks the running gateway, else starts (once) a
    // sender of the panel's own. (true, "already_linked" | "running") or (false, a text for the
    // operator). Blocks for up to the gateway's answer time plus the start time.
    std::pair<bool, std::string> start_whatsapp_for_qr();

    // The problems seen now: unreadable settings file, a port setting that is no port, a
    // database that cannot be opened or read.
    std::vector<StateProblem> problems();
    // The running gateway's listener (its port, AE title and a move that failed); absent while
    // no gateway runs.
    std::optional<ListenerStatus> gateway_listener() const;
    bool gateway_running() const { return gateway_listener().has_value(); }
    // The copy of a corrupt jobs database the gateway moved aside, while it is there.
    std::optional<std::filesystem::path> corrupt_jobs_copy() const;
    // Active contacts of the channels whose messages are on.
    std::size_t receiving_contacts();

    const AppStateOptions& options() const { return options_; }

  private:
    void open_databases();

    AppStateOptions options_;
    std::string contacts_error_;
    std::string jobs_error_;
};

// True when a TCP connection to host:port succeeds within `timeout` (closed at once). Any error
// reads as closed.
bool _port_open(const std::string& host, int port,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(350));
// Regular files directly in `folder` whose lower-cased extension is one of `suffixes`; 0 when the
// folder is missing or cannot be listed.
int _count_files(const std::filesystem::path& folder, std::initializer_list<const char*> suffixes);

}  // namespace zovik::ui
