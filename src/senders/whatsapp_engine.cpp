/*
 * Drives a WhatsApp Web page to send files and texts on command. boot() builds the client, runs
 * its start() on a separate thread and waits for the login; serve() then takes commands one by one
 * on the caller's thread and reports results through the event sink until it calls stop(). The
 * client's callbacks, the start thread and the serving thread meet in State, which uses atomics
 * for the login flags and a mutex for the start error. A file send holds the client's page lock
 * from opening the chat until the send is confirmed, while a text send is handed to the client
 * whole.
 */
#include "senders/whatsapp_engine.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"
#include "records/phone.h"
#include "runtime/console.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "senders/whatsapp_web.h"

namespace zovik {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The logger is looked up at the first call and kept afterwards. Initialising a local static is
// thread-safe, which matters because the client's thread and the serving thread both log.
auto& log() {
    static auto l = get_logger("whatsapp_engine");
    return *l;
}

// Goes by the extension alone, in lower case, so "Offer.PDF" counts as a PDF and the content is
// not read. The unsigned char parameter keeps tolower defined for bytes above 127.
bool is_pdf(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return ext == ".pdf";
}

// The counting helpers read a failure as "none"; a page that is gone must end the send instead.
void fail_if_closed(cdp::Page& page) {
    if (page.is_closed()) throw cdp::CdpError("the WhatsApp page closed during the send");
}

// A missing member and one that is not a string both read as empty text, so a malformed command
// turns into an unknown op or a failed send instead of an exception in serve().
std::string text_member(const EngineJson& command, const char* name) {
    auto it = command.find(name);
    return it != command.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The state behind the engine, used from several threads. The client's callbacks and its start
// thread hold a reference to it, so it has to outlive both.
struct _WhatsAppEngine::State {
    WhatsAppEngineOptions options;
    EngineEventSink events;
    WhatsAppSelectors selectors;
    std::unique_ptr<WhatsAppWebClient> client;
    std::thread run;
    std::atomic<bool> logged_in{false};
    std::atomic<bool> qr_shown{false};  // the page asked for a QR scan during this run
    mutable std::mutex mutex;  // guards start_error
    std::optional<std::string> start_error;

    // An engine built without a sink still works; its events are dropped.
    void put(const EngineJson& event) {
        if (events) events(event);
    }
    void console(const std::string& line) {
        if (options.console_line)
            options.console_line(line);
        else
            safe_print(line);
    }
    // Log and console lines show the absolute path, so the operator can find the file whatever the
    // working folder is; the "qr" event carries the path as it was configured.
    std::string qr_text() const { return fs::absolute(options.qr_path).string(); }

    // The image is written before anything is announced, so a reader of the event does not go
    // looking for a file that has yet to be written. With no writer, or after a failed write,
    // nothing is announced.
    void on_qr(const std::string& payload) {
        if (!options.write_qr || !options.write_qr(payload, options.qr_path)) return;
        log().info("WhatsApp QR saved to {}", qr_text());
        console("WhatsApp QR code saved to: " + qr_text());
        put({{"type", "qr"}, {"path", options.qr_path.string()}});
    }
    // Reports the login once: a phone linked by its QR code, or a stored session.
    void on_logged_in() {
        // The exchange sets the flag and reads its old value in one step. The client's callback
        // and boot() can both arrive here from different threads, and just the first one sends the
        // event.
        if (logged_in.exchange(true)) return;
        put({{"type", "logged_in"}});
        if (qr_shown) {
            log().info("WhatsApp logged in successfully.");
            console("WhatsApp session linked successfully.");
        } else {
            log().info("WhatsApp already logged in (persistent session).");
        }
    }

    // Runs the client until it ends; a failed start is kept as the start error.
    void _run_client(WhatsAppWebClient* c) {
        platform::set_current_thread_name("WhatsAppClient");
        // An exception leaving a thread function would terminate the process, so it is caught
        // here. boot() goes on with its wait meanwhile, and the caller learns the reason from
        // start_error().
        try {
            c->start();
        } catch (const std::exception& e) {
            log_with_trace(log(), spdlog::level::err,
                           std::string("WhatsApp client.start() failed: ") + e.what());
            std::lock_guard lock(mutex);
            start_error = e.what();
        }
    }

    // `before` is the number of send icons visible before the file was attached. `caption_sent` is
    // set once the caption has been typed into the preview, which is before the send is confirmed.
    bool send_attached_file(cdp::Page& page, int before, const std::string& caption,
                            bool& caption_sent);
    int _visible_count(cdp::Page& page, const std::string& selector);
    bool _click_last_visible(cdp::Page& page, const std::string& selector);
    bool send_file(const std::string& chat, const std::string& path, const std::string& caption);
};

_WhatsAppEngine::_WhatsAppEngine(WhatsAppEngineOptions options, EngineEventSink events)
    : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->options.headless = false;  // the operator must see the window
    state_->events = std::move(events);
}

// stop() joins the client's thread, and this has to happen while state_ still exists: a
// std::thread destroyed while joinable terminates the process.
_WhatsAppEngine::~_WhatsAppEngine() { stop(); }

// The flag is set at the first login and not cleared by stop(), so it tells that a login was seen,
// not that the client is still running.
bool _WhatsAppEngine::logged_in() const { return state_->logged_in; }

// Copies the text under the lock, because the client's thread may be storing it at the same
// moment.
std::optional<std::string> _WhatsAppEngine::start_error() const {
    std::lock_guard lock(state_->mutex);
    return state_->start_error;
}

// Also gives -1 before boot() and after stop(), when there is no client.
long _WhatsAppEngine::browser_pid() const {
    return state_->client ? state_->client->browser_pid() : -1;
}

// The order counts: the selectors are loaded before the client that is built from them, and the
// client's thread runs before the wait for the login that it has to bring about.
void _WhatsAppEngine::boot() {
    auto& s = *state_;
    const auto& o = s.options;
    // The error code keeps create_directories from throwing; a folder that cannot be made does not
    // end the boot here.
    std::error_code ec;
    fs::create_directories(o.profile_dir, ec);
    // A bare file name such as "qr.png" has no parent folder, and there is then nothing to create.
    if (o.qr_path.has_parent_path()) fs::create_directories(o.qr_path.parent_path(), ec);
    s.selectors =
        load_whatsapp_selectors(o.selectors_dir.empty() ? paths().DATA_DIR : o.selectors_dir);

    // The callbacks capture the State by reference. It lives on the heap behind state_, so the
    // reference stays valid until the engine is destroyed, and the destructor stops the client
    // first.
    WhatsAppWebCallbacks callbacks;
    callbacks.started = [] { log().info("WhatsApp client started."); };
    callbacks.authentication_required = [&s] {
        s.qr_shown = true;
        log().info("WhatsApp authentication required. Scan QR at: {}", s.qr_text());
    };
    callbacks.qr = [&s](const std::string& payload) { s.on_qr(payload); };
    callbacks.logged_in = [&s] { s.on_logged_in(); };
    s.client = std::make_unique<WhatsAppWebClient>(o.profile_dir, o.browser_path, s.selectors,
                                                   o.timings, std::move(callbacks));
    // The thread gets the raw pointer by value and does not read s.client itself. stop() therefore
    // joins this thread before it resets the client.
    s.run = std::thread([&s, c = s.client.get()] { s._run_client(c); });

    std::this_thread::sleep_for(o.timings.boot_pause);
    try {
        // The client reports the login through on_logged_in before it wakes this wait; a login
        // after the wait is reported the same way, however late the chats appear.
        if (s.client->wait_until_logged_in(o.timings.login_wait)) s.on_logged_in();
    } catch (const std::exception& e) {
        // A failed wait does not fail the boot: serve() can still follow, and a later login
        // arrives through the callback.
        log().warn("wait_until_logged_in: {}", e.what());
    }
}

// Runs on the calling thread and puts out each result before it asks for the next command, so
// results come in the order of their commands.
void _WhatsAppEngine::serve(const EngineCommandSource& commands) {
    for (;;) {
        std::optional<EngineJson> command = commands();
        // A closed source, a value that is not an object, {} and {"op": "stop"} end the loop
        // alike, and none of them gets a result event.
        if (!command || !command->is_object() || command->empty() ||
            text_member(*command, "op") == "stop") {
            stop();
            return;
        }
        // An op that is neither of the two sends leaves ok false, so the parent still gets an
        // answer for it.
        const std::string op = text_member(*command, "op");
        bool ok = false;
        if (op == "send_file")
            ok = send_file(text_member(*command, "chat"), text_member(*command, "path"),
                           text_member(*command, "caption"));
        else if (op == "send_text")
            ok = send_text(text_member(*command, "chat"), text_member(*command, "message"));
        // The id goes back exactly as it came, whatever its JSON type, and as null when the
        // command had none.
        EngineJson id = command->contains("id") ? (*command)["id"] : EngineJson();
        state_->put({{"type", "result"}, {"id", id}, {"ok", ok}});
    }
}

// The client pointer doubles as the "running" mark: once it is reset, a second call, such as the
// destructor's after serve() has ended, returns at once.
void _WhatsAppEngine::stop() {
    auto& s = *state_;
    if (!s.client) return;
    try {
        // The client is told to stop before the join; the other way round, the join would wait for
        // a start() that nobody has asked to end.
        s.client->stop();
        if (s.run.joinable()) s.run.join();
    } catch (const std::exception& e) {
        log().warn("WhatsApp client.stop() error: {}", e.what());
    }
    s.client.reset();
}

bool _WhatsAppEngine::send_file(const std::string& chat, const std::string& path,
                                const std::string& caption) {
    return state_->send_file(chat, path, caption);
}

// Exceptions become false, which serve() reports as "ok": false. No page lock is taken at this
// level, unlike in send_file.
bool _WhatsAppEngine::send_text(const std::string& chat, const std::string& message) {
    auto& s = *state_;
    if (!s.client) return false;
    try {
        return s.client->send_message(whatsapp_phone_digits(chat), message, true);
    } catch (const std::exception& e) {
        log_with_trace(log(), spdlog::level::err,
                       std::string("WhatsApp async send_text error: ") + e.what());
        return false;
    }
}

// Looks the selector up afresh for each index, because the page can change between two looks. A
// match that fails its check counts as not visible: of three matches with one hidden and one
// failing, the result is 1.
int _WhatsAppEngine::State::_visible_count(cdp::Page& page, const std::string& selector) {
    int n = 0;
    try {
        n = page.locator(selector).count();
    } catch (const std::exception&) {
        return 0;
    }
    int visible = 0;
    for (int i = 0; i < n; ++i) {
        try {
            if (page.locator(selector).nth(i).is_visible()) ++visible;
        } catch (const std::exception&) {
        }
    }
    return visible;
}

// Goes from the last match to the first, so with three matches it tries 2, 1, 0. A hidden icon is
// passed over and a failed click moves on to the next one; false means that no click succeeded.
bool _WhatsAppEngine::State::_click_last_visible(cdp::Page& page, const std::string& selector) {
    int n = 0;
    try {
        n = page.locator(selector).count();
    } catch (const std::exception&) {
        return false;
    }
    for (int i = n - 1; i >= 0; --i) {
        try {
            auto icon = page.locator(selector).nth(i);
            if (!icon.is_visible()) continue;
            // The click goes to the button around the icon when there is one, and to the icon
            // itself otherwise.
            auto ancestor = icon.locator(selectors.button_ancestor);
            if (ancestor.count() > 0)
                ancestor.first().click(options.timings.click_timeout, true);
            else
                icon.click(options.timings.click_timeout, true);
            return true;
        } catch (const std::exception& e) {
            log().warn("WhatsApp send button {} could not be clicked: {}", i, e.what());
        }
    }
    return false;
}

// The preview shows one more send icon than before; its caption box gets the caption, and the
// send is confirmed by a new sent mark or by the preview closing.
bool _WhatsAppEngine::State::send_attached_file(cdp::Page& page, int before,
                                                const std::string& caption, bool& caption_sent) {
    const auto& t = options.timings;
    bool shown = false;
    // With the default timings this is 40 looks 250 ms apart, so about 10 seconds plus the time of
    // the looks themselves.
    for (int i = 0; i < t.preview_looks && !shown; ++i) {
        fail_if_closed(page);
        if (_visible_count(page, selectors.send_icon) > before)
            shown = true;
        else
            std::this_thread::sleep_for(t.preview_interval);
    }
    if (!shown) {
        log().error("WhatsApp media preview/send button did not appear");
        return false;
    }
    if (!caption.empty()) {
        // When the preview has no visible caption box, caption_sent stays false and send_file
        // sends the caption as a message of its own afterwards.
        auto box = page.locator(selectors.caption_box).last();
        if (box.is_visible()) {
            box.type_text(caption, t.click_timeout);
            caption_sent = true;
        }
    }
    std::this_thread::sleep_for(t.before_send_click);
    // Marks already in the chat belong to earlier messages; only a new one confirms this send.
    int marks_before = 0;
    try {
        marks_before = page.locator(selectors.sent_status).count();
    } catch (const std::exception&) {
    }
    if (!_click_last_visible(page, selectors.send_icon)) {
        log().error("WhatsApp could not click the media send button");
        return false;
    }
    for (int i = 0; i < t.confirm_looks; ++i) {
        // A closed page would count 0 send icons below and so look like a closed preview; this
        // check ends the send with an exception instead.
        fail_if_closed(page);
        try {
            if (page.locator(selectors.sent_status).count() > marks_before) return true;
        } catch (const std::exception&) {
        }
        // The count falling back is the sign that the preview has closed: with 1 icon before and 2
        // during the preview, a count of 1 confirms the send.
        if (_visible_count(page, selectors.send_icon) <= before) {
            std::this_thread::sleep_for(t.after_preview_closed);
            return true;
        }
        std::this_thread::sleep_for(t.confirm_interval);
    }
    log().error("WhatsApp file stayed in preview; message was not sent");
    return false;
}

// Opens the chat, waits for its message box, attaches the file and leaves the preview to
// send_attached_file. Exceptions from the page work are logged and become false.
bool _WhatsAppEngine::State::send_file(const std::string& chat, const std::string& path,
                                       const std::string& caption) {
    if (!client) return false;
    const std::string phone = whatsapp_phone_digits(chat);
    cdp::Page* page = client->page();
    if (!page) {
        log().error("WhatsApp page is not ready");
        return false;
    }
    const auto& t = options.timings;
    try {
        // Held until the method returns, so that nothing else that takes this lock can move the
        // page to another chat midway. The page is checked after the lock is gained, as it may
        // have closed during the wait.
        std::unique_lock page_lock(client->page_lock());
        if (page->is_closed()) {
            log().error("WhatsApp page is closed. Restart the gateway from the tray.");
            return false;
        }
        log().info("WhatsApp opening chat {} for file {}", phone, path);
        bool open = false;
        try {
            open = client->open_chat(phone, t.open_chat_search, false);
        } catch (const std::exception& e) {
            // A selector error goes to the outer handler and skips the attempt by URL; other
            // failures here just count as "not open" and let that attempt run.
            if (cdp::is_selector_error(e)) throw;
        }
        if (!open) {
            try {
                open = client->open_chat(phone, t.open_chat_url, true);
            } catch (const std::exception& e) {
                log().warn("WhatsApp open via URL failed: {}", e.what());
            }
        }
        if (!open) {
            log().error("Could not open WhatsApp chat {}", phone);
            return false;
        }
        if (page->is_closed()) {
            log().error("WhatsApp page closed while opening chat. Restart the gateway.");
            return false;
        }
        // An unknown number shows its warning instead of a chat, so either ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + t.message_box_wait;
        auto message_box = page->locator(selectors.message_box).first();
        auto invalid = page->locator(selectors.invalid_number);
        for (;;) {
            // The warning is looked at before the message box, so it decides when both are
            // visible.
            if (invalid.count() > 0 && invalid.first().is_visible()) {
                log().error("WhatsApp number is not valid: {}", phone);
                // Without this the warning would still be on the page when the next command is
                // served.
                client->dismiss_invalid_number();
                return false;
            }
            if (message_box.is_visible()) break;
            // The deadline is checked after both looks, so even a wait of zero looks once. The
            // exception is caught below and makes the send fail.
            if (std::chrono::steady_clock::now() >= deadline)
                throw cdp::CdpError("the message box of chat " + phone + " did not appear within " +
                                    std::to_string(t.message_box_wait.count()) + " ms");
            std::this_thread::sleep_for(t.poll_interval);
        }
        auto attach = page->locator(selectors.attach_button);
        if (attach.count() > 0) {
            attach.first().click(t.click_timeout);
            std::this_thread::sleep_for(t.after_attach_click);
        }
        // Tries the document entries in their listed order and clicks the first that matches. When
        // none does, the send goes on with the last file input on the page.
        if (is_pdf(path)) {
            for (const auto& choice : selectors.document_choice) {
                auto item = page->locator(choice);
                if (item.count() > 0) {
                    item.first().click(t.click_timeout);
                    std::this_thread::sleep_for(t.after_document_click);
                    break;
                }
            }
        }
        auto input = page->locator(selectors.file_input).last();
        // Waits for the input to be in the page, not for it to be visible, since pages commonly
        // keep file inputs hidden.
        input.wait_for(cdp::WaitState::attached, t.file_input_wait);
        // Must be counted before the file is set: if the preview's own icon were included,
        // send_attached_file would wait for one more that does not come.
        const int before = _visible_count(*page, selectors.send_icon);
        // The browser is a separate process, so it gets an absolute path that does not depend on
        // this process's working folder.
        input.set_input_files(fs::absolute(path).string());
        bool caption_sent = false;
        if (!send_attached_file(*page, before, caption, caption_sent)) return false;
        log().info("WhatsApp file sent to {}: {}", phone, path);
        // Runs only when the preview did not take the caption. A failure is just a warning, and
        // the method still returns true, because the file itself has gone out.
        if (!caption.empty() && !caption_sent && !client->send_in_open_chat(caption))
            log().warn("WhatsApp caption for {} was not sent", path);
        return true;
    } catch (const std::exception& e) {
        log_with_trace(log(), spdlog::level::err,
                       std::string("WhatsApp async send_file error: ") + e.what());
        return false;
    }
}

}  // namespace zovik
