#pragma once
// The WhatsApp Web engine that runs inside the WhatsApp worker child: it opens WhatsApp Web in a
// visible Chromium window with a persistent profile, reports QR images and the login to the
// parent, and serves send commands one at a time the way a person uses the page.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zovik {

class WhatsAppWebClient;

// The file the engine keeps in the session folder while the page shows a linked session (its
// chat list), and removes once the page asks for a QR scan again (never linked, or logged out
// from the phone). A control panel without a running gateway reads it: the folder's other
// contents (the browser profile, the lock files) say nothing about a login.
inline constexpr const char* WHATSAPP_LINKED_MARKER = "zovik_linked.json";

using EngineJson = nlohmann::json;

// Every pause and time-out of the engine. The defaults are the production values; tests shrink
// them so that nothing waits real time-outs.
struct WhatsAppTimings {
    using ms = std::chrono::milliseconds;
    ms boot_pause{1000};         // after starting the client, before the login wait
    ms login_wait{45000};        // wait for the logged-in signal during boot
    ms open_chat_search{15000};  // chat opener through the search box
    ms open_chat_url{45000};     // chat opener through the /send?phone= route
    ms message_box_wait{45000};  // the open chat's message box
    ms after_attach_click{600};
    ms after_document_click{400};
    ms file_input_wait{15000};  // last file input attached
    int preview_looks = 40;     // looks for the media preview
    ms preview_interval{250};
    ms before_send_click{800};
    ms click_timeout{4000};  // forced click of the send button
    int confirm_looks = 40;  // looks for the preview to close after the send click
    ms confirm_interval{350};
    ms after_preview_closed{800};  // a text message sent after its file, once the file is confirmed
    // How long the file's own bubble may keep its clock before the send counts as failed: the
    // base plus this much per started megabyte of the file, at most the maximum.
    ms upload_base{20000};
    ms upload_per_mb{1000};
    ms upload_max{180000};
    ms poll_interval{100};      // polling step of the locator waits
    ms qr_poll{1000};           // how often the page's QR canvas is read
    ms browser_start{30000};    // Chromium launch until its first page target answers
    ms command_timeout{30000};  // one DevTools command
    // Scales the pauses before the browser is started again (1 s, 5 s, 30 s, then 2 min).
    int restart_pause_percent = 100;
    // How long a send whose page died waits for the page to come back before it fails.
    ms resend_wait{90000};
};

struct WhatsAppEngineOptions {
    std::filesystem::path profile_dir;  // the persistent browser profile (session folder)
    std::filesystem::path qr_path;      // where each QR image is written
    bool headless = false;              // kept for the queue protocol; the window is always visible
    // Folder searched for "whatsapp_selectors.json" (the data folder); empty: DATA_DIR.
    std::filesystem::path selectors_dir;
    // The setting whatsapp_browser_path; empty: the browser is searched in its standard places.
    std::filesystem::path browser_path;
    // Writes one QR payload (a "data:image/png;base64,..." URL) to the destination, whole.
    // Answers true when the file was written; the "qr" event is sent only then.
    std::function<bool(const std::string& payload, const std::filesystem::path& dest)> write_qr;
    // Shows one line to the operator ("WhatsApp QR code saved to: ..."). The worker child's
    // standard output carries the event queue, so it passes a writer to standard error; empty:
    // safe_print.
    std::function<void(const std::string& line)> console_line;
    WhatsAppTimings timings;
};

// One event for the parent: {"type": "qr", "path": ...} or {"type": "logged_in"}. Called from
// the engine's threads; the sink must be safe to call from any thread.
using EngineEventSink = std::function<void(const EngineJson& event)>;
// Blocks until the next command arrives; nullopt when the command queue has closed.
using EngineCommandSource = std::function<std::optional<EngineJson>()>;

class _WhatsAppEngine {
  public:
    _WhatsAppEngine(WhatsAppEngineOptions options, EngineEventSink events);
    ~_WhatsAppEngine();
    _WhatsAppEngine(const _WhatsAppEngine&) = delete;
    _WhatsAppEngine& operator=(const _WhatsAppEngine&) = delete;

    // Starts the browser and the page, then waits for the login (timings.login_wait). Never
    // throws; a failed start leaves start_error() set.
    void boot();
    // Serves commands until "stop", an empty command or the end of the source; answers each
    // other command with {"type": "result", "id": ..., "ok": ...} on the event sink.
    void serve(const EngineCommandSource& commands);
    // Stops the client and the browser; safe to call more than once.
    void stop();

    bool send_file(const std::string& chat, const std::string& path, const std::string& caption);
    bool send_text(const std::string& chat, const std::string& message);
    // Why the last send failed, in words for the operator (empty after a send that went out).
    std::string last_error() const;

    bool logged_in() const;
    // The text of the client's start failure, when it failed.
    std::optional<std::string> start_error() const;
    // The browser's process id while it runs, else -1.
    long browser_pid() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zovik
