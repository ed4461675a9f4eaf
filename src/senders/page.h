#pragma once
// One browser tab driven over DevTools, and locators on it: CSS selectors (selector lists
// included), the `:has-text("...")` filter at the end of a selector, and `xpath=` expressions
// evaluated relative to the previous step's elements. Clicks are trusted mouse events at the
// centre of the element's box, as a person's click is.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "senders/cdp.h"

namespace zovik::cdp {

class Locator;

class Page {
  public:
    // Attaches to the browser's first tab (a target of type "page"; the browser's own UI targets
    // are left alone), waiting up to `timeout` for one to exist.
    static std::unique_ptr<Page> attach_first(
        Connection& connection, milliseconds timeout,
        milliseconds command_timeout = std::chrono::seconds(30));
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // True once the tab was closed or crashed, or the browser connection is gone.
    bool is_closed() const;
    const std::string& session_id() const { return session_; }
    const std::string& target_id() const { return target_; }

    void navigate(const std::string& url);
    std::string url();
    // Evaluates a script expression in the page and returns its value (JSON-compatible values).
    Json evaluate(const std::string& expression);
    // The page as a PNG file's bytes.
    std::string screenshot_png();

    Locator locator(const std::string& selector);

    // A left click at viewport coordinates (CSS pixels), as pressed and released events.
    void mouse_click(double x, double y);
    // Types text into the focused element (any script, Arabic included).
    void insert_text(const std::string& text);

    // Used by Locator: runs one locator operation in the page.
    Json run_locator(const Json& chain, const std::string& op, const Json& arg = nullptr);
    // Used by Locator: the remote object id of the element the chain resolves to (first match).
    std::optional<std::string> element_object_id(const Json& chain);
    Json call(const std::string& method, const Json& params = Json::object());

    milliseconds poll_interval{100};

    // Answers the page's JavaScript dialogs (alert, confirm, prompt, "Leave site?"): called with
    // the dialog's type and message on the page's own dialog thread; true accepts. Without it
    // every dialog is accepted. Set it before the page can show one.
    std::function<bool(const std::string& type, const std::string& message)> on_dialog;
    // The file input of the last file chooser the page opened (its backend node id), taken once.
    // Choosers are intercepted, so no chooser window is ever shown.
    std::optional<long long> take_file_chooser();
    // True once the tab's renderer crashed (the page is closed until reload() brings it back).
    bool crashed() const { return crashed_; }
    // Reloads a crashed tab at `url`; true when the tab answers again.
    bool reload(const std::string& url);

  private:
    Page(Connection& connection, std::string target, std::string session,
         milliseconds command_timeout);
    Connection& connection_;
    std::string target_;
    std::string session_;
    milliseconds command_timeout_;
    int subscription_ = 0;
    std::atomic<bool> closed_{false};
    std::atomic<bool> crashed_{false};
    std::mutex events_mutex_;
    std::condition_variable events_cv_;
    std::deque<std::pair<std::string, std::string>> dialogs_;  // type, message
    std::optional<long long> chooser_;
    std::jthread dialog_thread_;  // declared last: it ends before the members it uses
};

enum class WaitState { attached, visible };

// True when the failure is a selector the page cannot parse (not a passing state of the page such
// as a navigation in progress).
bool is_selector_error(const std::exception& e);

class Locator {
  public:
    Locator(Page& page, Json chain) : page_(&page), chain_(std::move(chain)) {}

    // A locator relative to each element of this one.
    Locator locator(const std::string& selector) const;
    Locator nth(int index) const;  // negative counts from the end
    Locator first() const { return nth(0); }
    Locator last() const { return nth(-1); }

    int count() const;
    // The first match has a non-empty box and is not hidden by style; false without a match.
    bool is_visible() const;
    // Clicks the first match at its centre. Without `force` it first waits until the element is
    // visible, enabled, keeps its box and receives the click at that point; a time-out throws.
    void click(milliseconds timeout, bool force = false) const;
    // Waits until a match is attached (or visible); throws CdpError after `timeout`.
    void wait_for(WaitState state, milliseconds timeout) const;
    // Puts the file into the first match, a file input (DOM.setFileInputFiles).
    void set_input_files(const std::string& path) const;
    // Calls `function_declaration` with the first match as `this`; its JSON value.
    Json evaluate_on(const std::string& function_declaration) const;
    // Clicks the first match and types `text` into it.
    void type_text(const std::string& text, milliseconds timeout) const;
    std::string describe() const;

  private:
    Page* page_;
    Json chain_;
};

}  // namespace zovik::cdp
