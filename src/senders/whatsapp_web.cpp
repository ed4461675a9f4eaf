/*
 * Drives WhatsApp Web in a real browser over the DevTools protocol: it keeps the browser running,
 * follows the login and types messages into chats. start() blocks its thread in a loop around
 * run_browser(), which opens the page and stays in watch_page() until the page is gone or stop()
 * was called. watch_page() reads what the page shows and turns it into states, events and
 * callbacks. Sends go from send_message() through open_chat() to send_in_open_chat() on the same
 * page. page_mutex_ keeps the watcher and page replacement away from a send, but the send methods
 * do not take it themselves, so holding it is up to their caller.
 */
#include "senders/whatsapp_web.h"

#include <stdexcept>
#include <thread>

#include "runtime/logger.h"

namespace zovik {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

auto& log() {
    static auto l = get_logger("whatsapp_web");
    return *l;
}

}  // namespace

WhatsAppWebClient::WhatsAppWebClient(std::filesystem::path profile_dir,
                                     std::filesystem::path browser_path,
                                     WhatsAppSelectors selectors, WhatsAppTimings timings,
                                     WhatsAppWebCallbacks callbacks)
    : profile_dir_(std::move(profile_dir)),
      browser_path_(std::move(browser_path)),
      selectors_(std::move(selectors)),
      timings_(timings),
      callbacks_(std::move(callbacks)) {}

// stop() only sets a flag and does not wait, so the thread running start() must have returned
// before the object is destroyed. The page is released before the browser whose connection it
// uses.
WhatsAppWebClient::~WhatsAppWebClient() {
    stop();
    std::lock_guard lock(state_mutex_);
    page_.reset();
    browser_.reset();
}

// The pointer is null while no browser is up. It stays valid only until run_browser() takes the
// page away, which it does under page_mutex_.
cdp::Page* WhatsAppWebClient::page() {
    std::lock_guard lock(state_mutex_);
    return page_.get();
}

long WhatsAppWebClient::browser_pid() const {
    std::lock_guard lock(state_mutex_);
    return browser_ && browser_->running() ? browser_->pid() : -1;
}

std::string WhatsAppWebClient::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

// Reports changes only: the watcher sets the same state on every look, and a repeat returns early
// without a log line or a callback. The callback runs after the lock is released, so it may call
// state() itself.
void WhatsAppWebClient::set_state(const std::string& state) {
    {
        std::lock_guard lock(state_mutex_);
        if (state_ == state) return;
        state_ = state;
    }
    log().info("WhatsApp state: {}", state);
    if (callbacks_.state) callbacks_.state(state);
}

bool WhatsAppWebClient::wait_page_up(milliseconds timeout) { return page_up_.wait_for(timeout); }

// Runs the browser, and starts it again whenever it ends before stop(): after 1 s, 5 s and 30 s,
// then every 2 minutes, until one run has kept its page for a minute. Only a first start that
// fails throws, so that the start error reaches the parent; the client keeps trying after it too.
void WhatsAppWebClient::start() {
    // Whichever way start() ends, both events are set, so nobody stays blocked in wait_page_up()
    // or wait_until_logged_in(). A set page_up_ therefore does not prove that a page exists.
    struct EndGuard {
        ManualResetEvent& ended;
        ManualResetEvent& page_up;
        ~EndGuard() {
            page_up.set();
            ended.set();
        }
    } guard{ended_, page_up_};
    static const milliseconds backoff[] = {milliseconds(1000), milliseconds(5000),
                                           milliseconds(30000), milliseconds(120000)};
    int failures = 0;
    std::string first_error;
    for (bool first = true;; first = false) {
        set_state(WHATSAPP_STATE_STARTING);
        const auto began = Clock::now();
        try {
            run_browser();
        } catch (const std::exception& e) {
            if (first) first_error = e.what();
            log().error("WhatsApp browser did not start: {}", e.what());
            // A failed start also ends the wait for the page, so the waiting thread need not sit
            // out its time-out.
            page_up_.set();
        }
        if (stop_.is_set()) break;
        // Runs of 10 s each lead to pauses of 1, 5 and 30 s. After a run of two hours the count is
        // back at 0 and the next pause is 1 s again. The time includes the launch itself.
        if (Clock::now() - began > std::chrono::minutes(1)) failures = 0;
        const milliseconds pause = backoff[std::min(failures, 3)] * timings_.restart_pause_percent / 100;
        ++failures;
        set_state(WHATSAPP_STATE_CRASHED);
        log().warn("WhatsApp browser ended; starting it again in {} ms", pause.count());
        if (!first_error.empty() && first) {
            // The parent learns of the failed start now; the retries go on behind it.
            if (callbacks_.start_failed) callbacks_.start_failed(first_error);
        }
        // The pause doubles as the stop check: it ends early with true once stop() is called.
        if (stop_.wait_for(pause)) break;
    }
    set_state(WHATSAPP_STATE_NOT_STARTED);
}

// One full browser run: find, launch, attach, publish, watch, close. It returns normally when the
// page is gone or a stop was asked for, and throws when the browser cannot be found or launched.
void WhatsAppWebClient::run_browser() {
    std::string error;
    auto exe = cdp::find_browser(browser_path_, cdp::standard_browser_locations(), &error);
    if (!exe) throw std::runtime_error(error);
    cdp::BrowserLaunch launch;
    launch.executable = *exe;
    launch.profile_dir = profile_dir_;
    launch.start_timeout = timings_.browser_start;
    auto browser = cdp::Browser::launch(launch, &error);
    if (!browser) throw std::runtime_error(error);
    auto page = cdp::Page::attach_first(browser->connection(), timings_.browser_start,
                                        timings_.command_timeout);
    page->poll_interval = timings_.poll_interval;
    page->on_dialog = [this](const std::string& type, const std::string& message) {
        return callbacks_.dialog ? callbacks_.dialog(type, message) : true;
    };
    // Ownership moves to page_ below, yet the raw pointer remains usable here, because page_ is
    // not replaced until this function takes it back at the end.
    cdp::Page* p = page.get();
    {
        // A send still using the old page ends before it goes.
        std::lock_guard send(page_mutex_);
        // page_mutex_ comes before state_mutex_, here and at the end of the run. Taking them the
        // other way round elsewhere could deadlock.
        std::lock_guard lock(state_mutex_);
        browser_ = std::move(browser);
        page_ = std::move(page);
    }
    // A stop may have come while the browser was launching; then the page is never opened and the
    // run goes straight to closing.
    if (!stop_.is_set()) {
        check_selectors();
        p->navigate(selectors_.web_url);
        page_up_.set();
        if (callbacks_.started) callbacks_.started();
        watch_page();
    }
    // The page goes before the browser whose connection it listens to.
    std::unique_ptr<cdp::Page> closing_page;
    std::unique_ptr<cdp::Browser> closing;
    {
        std::lock_guard send(page_mutex_);
        std::lock_guard lock(state_mutex_);
        // Only the ownership is moved under the locks. Closing can take seconds, and page() and
        // browser_pid() must not block for that long; from here on they report that nothing is
        // there.
        closing_page = std::move(page_);
        closing = std::move(browser_);
    }
    closing_page.reset();
    if (closing) closing->close(std::chrono::seconds(5));
}

void WhatsAppWebClient::stop() { stop_.set(); }

// Returns false on a time-out but throws when the client has ended, because no login can follow
// then.
bool WhatsAppWebClient::wait_until_logged_in(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!logged_in_.is_set()) {
        if (ended_.is_set())
            throw std::runtime_error("the WhatsApp Web client ended before the login");
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // logged_in_ cannot signal the end of the client, so the wait is cut into slices of at
        // most 50 ms and ended_ is looked at between them.
        logged_in_.wait_for(std::min<Clock::duration>(left, milliseconds(50)));
    }
    return true;
}

// Tries each selector once so that a malformed one is logged by its member name right after the
// launch. The count is ignored and so are other errors, since matching nothing is normal before
// the site is loaded.
void WhatsAppWebClient::check_selectors() {
    cdp::Page* p = page();
    for (const auto& [member, selector] : selectors_.named_selectors()) {
        try {
            p->locator(selector).count();
        } catch (const cdp::CdpError& e) {
            if (cdp::is_selector_error(e))
                log().error("WhatsApp selector {} is not valid: {} ({})", member, selector,
                            e.what());
        }
    }
}

// Looks at the page once per qr_poll, testing for the chats first, then the "use here" prompt,
// then the QR code. In a do-while loop "continue" jumps to the condition, so every skipped look
// still pauses and checks for a stop. Returning makes run_browser() close the browser and start()
// launch it again.
void WhatsAppWebClient::watch_page() {
    cdp::Page* p = page();
    do {
        // A crashed page is excluded here because it can be reloaded below without starting the
        // browser again.
        if (p->is_closed() && !p->crashed()) return;  // the browser is gone: start it again
        // Trying the lock instead of waiting for it keeps the watcher free to notice a stop during
        // a long send.
        std::unique_lock lock(page_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) continue;  // a send is using the page
        if (p->crashed()) {
            set_state(WHATSAPP_STATE_CRASHED);
            log().warn("WhatsApp page crashed; reloading it");
            if (!p->reload(selectors_.web_url)) return;
            continue;
        }
        try {
            if (p->locator(selectors_.logged_in).first().is_visible()) {
                set_state(WHATSAPP_STATE_LINKED);
                if (!logged_in_.is_set()) {
                    // The phone just linked, or a stored session whose chats took longer to
                    // appear than the start-up's wait for them: either way the login is
                    // reported. The callback runs first, so that whoever the login wakes finds
                    // it done.
                    if (callbacks_.logged_in) callbacks_.logged_in();
                    logged_in_.set();
                }
                continue;
            }
            auto use_here = p->locator(selectors_.use_here).first();
            if (use_here.is_visible()) {
                // Taken back once; when another window takes the session again, that is reported
                // and left to the operator.
                if (!used_here_.exchange(true)) {
                    log().warn("WhatsApp is open in another window; clicking Use here");
                    use_here.click(timings_.click_timeout, true);
                } else {
                    set_state(WHATSAPP_STATE_OTHER_WINDOW);
                }
                continue;
            }
            auto qr = p->locator(selectors_.qr_canvas).first();
            // None of the three signs is visible, as while the page loads, so the last known state
            // stands.
            if (!qr.is_visible()) continue;
            // A QR code after a login means that the session was unlinked. Clearing the event
            // makes later waits block again and lets the next login be reported anew.
            if (logged_in_.is_set()) {
                logged_in_.clear();
                log().warn("WhatsApp was logged out: the page shows the QR code again");
                set_state(WHATSAPP_STATE_LOGGED_OUT);
                if (callbacks_.logged_out) callbacks_.logged_out();
            } else if (state() != WHATSAPP_STATE_LOGGED_OUT) {
                // Not reached while the state is logged_out: the same QR code stays visible after
                // an unlink, and the next look would otherwise replace that state with
                // waiting_for_qr.
                set_state(WHATSAPP_STATE_WAITING_FOR_QR);
            }
            cdp::Json data;
            try {
                data = qr.evaluate_on("function() { return this.toDataURL('image/png'); }");
            } catch (const cdp::CdpError& e) {
                // The capture is tried again on every look, so without the flag a lasting failure
                // would fill the log.
                if (!qr_failure_logged_.exchange(true))
                    log().warn("WhatsApp QR code could not be captured (qr_canvas: {}): {}",
                               selectors_.qr_canvas, e.what());
                continue;
            }
            // The same code stays on the page for many looks; comparing it with the last one
            // passes each new image on once.
            if (!data.is_string() || data.get<std::string>() == last_qr_) continue;
            last_qr_ = data.get<std::string>();
            // Announced once in the life of the client and ahead of the first image, while later
            // codes go only to the qr callback.
            if (!seen_qr_.exchange(true) && callbacks_.authentication_required)
                callbacks_.authentication_required();
            if (callbacks_.qr) callbacks_.qr(last_qr_);
        } catch (const std::exception& e) {
            // The page may be between two documents; the next look tells.
            log().debug("WhatsApp page look failed: {}", e.what());
        }
    } while (!stop_.wait_for(timings_.qr_poll));
}

// Knows two keys: anything other than "Enter" is sent with the codes of Escape. It needs a page,
// which the methods calling it check for first.
void WhatsAppWebClient::press_key(const std::string& key) {
    struct Key {
        const char* code;
        int vk;
        const char* text;
    };
    const Key k = key == "Enter" ? Key{"Enter", 13, "\r"} : Key{"Escape", 27, ""};
    cdp::Page* p = page();
    cdp::Json down = {
        {"type", "keyDown"}, {"key", key}, {"code", k.code}, {"windowsVirtualKeyCode", k.vk}};
    // Enter carries its character so that the page receives text input as well as the key event;
    // Escape produces none.
    if (*k.text) down["text"] = k.text;
    p->call("Input.dispatchKeyEvent", down);
    p->call("Input.dispatchKeyEvent",
            {{"type", "keyUp"}, {"key", key}, {"code", k.code}, {"windowsVirtualKeyCode", k.vk}});
}

// Returns true as soon as one of the selectors is visible, without telling which, so a caller that
// cares has to look again. The page is looked at at least once, even when the timeout is zero or
// negative.
bool WhatsAppWebClient::wait_any(const std::vector<std::string>& selectors, milliseconds timeout) {
    cdp::Page* p = page();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (const auto& s : selectors) {
            try {
                if (p->locator(s).first().is_visible()) return true;
            } catch (const cdp::CdpError& e) {
                // Other protocol errors are passed over, as the page may be changing documents and
                // the next look can succeed. A malformed selector or a closed page would fail
                // every time.
                if (cdp::is_selector_error(e) || p->is_closed()) throw;
            }
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(timings_.poll_interval);
    }
}

// By address, true means that either the message box or the invalid-number warning appeared, and
// send_message() tells them apart. By search, true means that a message box opened. One deadline
// covers all steps of the search way.
bool WhatsAppWebClient::open_chat(const std::string& phone, milliseconds timeout, bool by_url) {
    cdp::Page* p = page();
    if (!p) return false;
    // A warning left from an earlier number would be read as this number's answer.
    if (!dismiss_invalid_number())
        log().warn("WhatsApp invalid-number warning could not be closed");
    if (by_url) {
        p->navigate(selectors_.chat_address(phone));
        return wait_any({selectors_.message_box, selectors_.invalid_number}, timeout);
    }
    const auto deadline = Clock::now() + timeout;
    auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
    auto message_box = p->locator(selectors_.message_box).first();
    // An open chat's message box must not stand for the new chat: close that chat first.
    if (message_box.is_visible()) {
        press_key("Escape");
        // Closing the old chat gets at most 2 s and never more than what is left of the whole
        // timeout.
        const auto until = Clock::now() + std::min(left(), milliseconds(2000));
        while (message_box.is_visible()) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(timings_.poll_interval);
        }
    }
    try {
        p->locator(selectors_.search_box).first().click(left());
    } catch (const cdp::CdpError& e) {
        if (cdp::is_selector_error(e)) throw;
        log().info("WhatsApp search box not usable: {}", e.what());
        return false;
    }
    // Selecting everything first makes the number replace any text left from an earlier search
    // instead of being added to it.
    p->evaluate("document.execCommand('selectAll', false, null)");
    p->insert_text(phone);
    // The result list may take a moment to follow the typed text: Enter opens its first chat.
    for (;;) {
        press_key("Enter");
        // With 1200 ms left the waits are about 500, 500 and 200 ms, each after another Enter, and
        // then the search gives up.
        if (wait_any({selectors_.message_box}, std::min(left(), milliseconds(500)))) return true;
        if (left() <= milliseconds(0)) return false;
    }
}

// True means that no warning is showing, including when there was none. Escape is tried first, and
// the warning's own button only if that did not close it.
bool WhatsAppWebClient::dismiss_invalid_number() {
    cdp::Page* p = page();
    if (!p) return false;
    auto warning = p->locator(selectors_.invalid_number).first();
    auto gone = [&] {
        // Allows 20 pauses of poll_interval and then one last look; an interval of 100 ms would
        // give the warning about 2 s to go.
        for (int i = 0; i < 20; ++i) {
            if (!warning.is_visible()) return true;
            std::this_thread::sleep_for(timings_.poll_interval);
        }
        return !warning.is_visible();
    };
    if (!warning.is_visible()) return true;
    press_key("Escape");
    if (gone()) return true;
    // Its own button (the dialog's "OK"), the last one when there are several.
    auto button = warning.locator("xpath=.//*[@role='button'] | .//button").last();
    if (button.count() > 0) button.click(timings_.click_timeout, true);
    return gone();
}

// Confirms a send by counting: with 7 sent marks visible before typing, an 8th must appear after
// Enter. The marks are counted first because those of older messages would otherwise pass for this
// one.
bool WhatsAppWebClient::send_in_open_chat(const std::string& text) {
    cdp::Page* p = page();
    if (!p) return false;
    const int marks_before = p->locator(selectors_.sent_status).count();
    p->locator(selectors_.message_box).first().type_text(text, timings_.click_timeout);
    press_key("Enter");
    // Waits for at most confirm_looks times confirm_interval. False means that no new mark was
    // seen in that time, which does not prove that the message stayed unsent.
    for (int i = 0; i < timings_.confirm_looks; ++i) {
        if (p->locator(selectors_.sent_status).count() > marks_before) return true;
        std::this_thread::sleep_for(timings_.confirm_interval);
    }
    log().error("WhatsApp text message was not marked sent");
    return false;
}

bool WhatsAppWebClient::send_message(const std::string& phone, const std::string& text,
                                     bool by_url) {
    if (!open_chat(phone, timings_.open_chat_url, by_url)) {
        log().error("Could not open WhatsApp chat {}", phone);
        return false;
    }
    if (!wait_any({selectors_.message_box, selectors_.invalid_number}, timings_.message_box_wait))
        return false;
    // A chat opened by address also counts as open when the warning came up, so it is checked
    // before any text is typed.
    if (page()->locator(selectors_.invalid_number).first().is_visible()) {
        log().error("WhatsApp number is not valid: {}", phone);
        // Closed right away so that the warning does not stay in front of the next chat; the send
        // has failed whether or not this succeeds.
        dismiss_invalid_number();
        return false;
    }
    return send_in_open_chat(text);
}

}  // namespace zovik
