#pragma once
// The WhatsApp Web client: the browser with its persistent profile and the WhatsApp Web tab, the
// QR and login signals read from the page, and the chat opener and text sender the engine uses.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/event.h"
#include "senders/browser.h"
#include "senders/page.h"
#include "senders/whatsapp_engine.h"
#include "senders/whatsapp_selectors.h"

namespace zovik {

struct WhatsAppWebCallbacks {
    std::function<void()> started;
    std::function<void()> authentication_required;
    std::function<void(const std::string& data_url)> qr;  // a "data:image/png;base64,..." URL
    std::function<void()> logged_in;                      // after the phone was linked by QR
    // The page shows the QR code again after it was linked: the phone unlinked the session.
    std::function<void()> logged_out;
    // Every change of the session's state (one of the WHATSAPP_STATE_* texts).
    std::function<void(const std::string& state)> state;
    // The first browser start failed (the client goes on trying); the error's text.
    std::function<void(const std::string& error)> start_failed;
    // A JavaScript dialog of the page: its type and message; true accepts it.
    std::function<bool(const std::string& type, const std::string& message)> dialog;
};

// What the WhatsApp session is doing, as reported to the parent and shown to the operator.
inline constexpr const char* WHATSAPP_STATE_NOT_STARTED = "not_started";
inline constexpr const char* WHATSAPP_STATE_STARTING = "starting";
inline constexpr const char* WHATSAPP_STATE_WAITING_FOR_QR = "waiting_for_qr";
inline constexpr const char* WHATSAPP_STATE_LINKED = "linked";
inline constexpr const char* WHATSAPP_STATE_LOGGED_OUT = "logged_out";
inline constexpr const char* WHATSAPP_STATE_OTHER_WINDOW = "other_window";
inline constexpr const char* WHATSAPP_STATE_CRASHED = "crashed";

class WhatsAppWebClient {
  public:
    WhatsAppWebClient(std::filesystem::path profile_dir, std::filesystem::path browser_path,
                      WhatsAppSelectors selectors, WhatsAppTimings timings,
                      WhatsAppWebCallbacks callbacks);
    ~WhatsAppWebClient();
    WhatsAppWebClient(const WhatsAppWebClient&) = delete;
    WhatsAppWebClient& operator=(const WhatsAppWebClient&) = delete;

    // Starts the browser, opens WhatsApp Web and watches the page for QR codes and the login until
    // stop(). Throws when the browser or the page cannot be started.
    void start();
    void stop();
    // True once logged in within the time-out; throws when the client ended before that.
    bool wait_until_logged_in(std::chrono::milliseconds timeout);

    // The WhatsApp Web tab, or nullptr before it exists.
    cdp::Page* page();
    // Keeps the client's own page work and a file send from interleaving.
    std::timed_mutex& page_lock() { return page_mutex_; }
    const WhatsAppSelectors& selectors() const { return selectors_; }
    long browser_pid() const;

    // Opens the chat with these digits: through the search box, or by the chat address. True when
    // the chat's message box shows (or, by address, the page's invalid-number warning).
    bool open_chat(const std::string& phone, std::chrono::milliseconds timeout, bool by_url);
    // Opens the chat and sends one text message; true when the page marks it sent.
    bool send_message(const std::string& phone, const std::string& text, bool by_url);
    // Closes the invalid-number warning when it shows (the page keeps it until it is dismissed,
    // and it would stand for every later number). True when no warning is left.
    bool dismiss_invalid_number();
    // Types and sends a text into the chat that is open now.
    bool send_in_open_chat(const std::string& text);
    // True once stop() was called.
    bool stopping() const { return stop_.is_set(); }
    // Closes the chat that is open now.
    void close_chat() { press_key("Escape"); }
    // The session's state (WHATSAPP_STATE_*).
    std::string state() const;
    // Set once the first page of the current browser has been loaded (or the start failed).
    bool wait_page_up(std::chrono::milliseconds timeout);

  private:
    // One browser and its page until stop() or the browser's end; throws when it cannot start.
    void run_browser();
    void watch_page();
    void set_state(const std::string& state);
    void check_selectors();
    void press_key(const std::string& key);
    bool wait_any(const std::vector<std::string>& selectors, std::chrono::milliseconds timeout);

    std::filesystem::path profile_dir_;
    std::filesystem::path browser_path_;
    WhatsAppSelectors selectors_;
    WhatsAppTimings timings_;
    WhatsAppWebCallbacks callbacks_;

    std::timed_mutex page_mutex_;
    mutable std::mutex state_mutex_;  // guards browser_ and page_ against stop()
    std::unique_ptr<cdp::Browser> browser_;
    std::unique_ptr<cdp::Page> page_;
    ManualResetEvent stop_;
    ManualResetEvent logged_in_;
    ManualResetEvent ended_;
    ManualResetEvent page_up_;
    std::atomic<bool> seen_qr_{false};
    std::atomic<bool> qr_failure_logged_{false};
    std::atomic<bool> used_here_{false};  // "Use here" was clicked once already
    std::string last_qr_;
    std::string state_;  // guarded by state_mutex_
};

}  // namespace zovik
