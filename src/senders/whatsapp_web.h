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
};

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

  private:
    void watch_page();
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
    std::atomic<bool> seen_qr_{false};
    std::string last_qr_;
};

}  // namespace zovik
