#include "senders/whatsapp_engine.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/replace_file.h"
#include "platform/thread_name.h"
#include "records/phone.h"
#include "runtime/clock.h"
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

constexpr const char* UPLOAD_NOT_CONFIRMED = "WhatsApp did not confirm the upload (phone offline?)";
constexpr const char* OTHER_CHAT = "WhatsApp opened another chat";

// Letters and digits of a text with every run of white space made one space, for comparing what
// was typed with what the page shows.
std::string squeeze(const std::string& text) {
    std::string out;
    bool space = false;
    for (unsigned char c : text) {
        if (std::isspace(c)) {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string digits_of(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        if (c >= '0' && c <= '9') out.push_back(static_cast<char>(c));
    return out;
}

// Runs one step on a page element; a time-out names the selectors-file member it used, so that a
// changed page can be followed by overriding that member.
template <class F>
void on_member(cdp::Page& page, const std::string& member, const std::string& selector, F&& step) {
    try {
        step();
    } catch (const cdp::CdpError& e) {
        if (cdp::is_selector_error(e) || page.is_closed()) throw;
        throw cdp::CdpError(member + " (" + selector + "): " + e.what());
    }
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

struct _WhatsAppEngine::State {
    WhatsAppEngineOptions options;
    EngineEventSink events;
    WhatsAppSelectors selectors;
    std::unique_ptr<WhatsAppWebClient> client;
    std::thread run;
    std::atomic<bool> logged_in{false};
    std::atomic<bool> qr_shown{false};  // the page asked for a QR scan during this run
    mutable std::mutex mutex;  // guards start_error and last_error
    std::optional<std::string> start_error;
    std::string last_error;
    // A file's upload is being confirmed: the page must not be left now.
    std::atomic<bool> confirming{false};

    // Logs a failed send and keeps its reason for the parent; always false.
    bool fail(const std::string& reason) {
        log().error("{}", reason);
        std::lock_guard lock(mutex);
        last_error = reason;
        return false;
    }
    void clear_error() {
        std::lock_guard lock(mutex);
        last_error.clear();
    }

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

    // Keeps the linked marker of the session folder in step with what the page shows.
    void mark_session(const std::string& state) {
        const fs::path marker = options.profile_dir / WHATSAPP_LINKED_MARKER;
        if (state == WHATSAPP_STATE_LINKED) {
            std::error_code ec;
            if (fs::is_regular_file(marker, ec)) return;
            const EngineJson record{{"linked_seen_at", timefmt::utc_iso(system_clock().now())}};
            std::string error;
            if (!platform::write_file_atomic(marker, record.dump(2), &error))
                log().warn("WhatsApp login marker {} could not be written: {}", marker.string(),
                           error);
        } else if (state == WHATSAPP_STATE_WAITING_FOR_QR || state == WHATSAPP_STATE_LOGGED_OUT) {
            std::error_code ec;
            if (fs::remove(marker, ec) || !ec) return;
            log().warn("WhatsApp login marker {} could not be removed: {}", marker.string(),
                       ec.message());
        }
    }

    // Runs the client until it is stopped; a failed first start is kept as the start error.
    void _run_client(WhatsAppWebClient* c) {
        platform::set_current_thread_name("WhatsAppClient");
        try {
            c->start();
        } catch (const std::exception& e) {
            log_with_trace(log(), spdlog::level::err,
                           std::string("WhatsApp client.start() failed: ") + e.what());
            std::lock_guard lock(mutex);
            start_error = e.what();
        }
    }
    bool send_file_once(const std::string& chat, const std::string& path,
                        const std::string& caption, bool& page_lost);

    bool send_attached_file(cdp::Page& page, int before, const std::string& path,
                            const std::string& caption, bool& caption_sent);
    std::optional<int> own_bubble(cdp::Page& page, int bubbles_before, const std::string& name,
                                  const std::string& caption);
    bool confirm_upload(cdp::Page& page, int bubbles_before, const std::string& path,
                        const std::string& caption);
    // "match", "other" (the header names another number) or "unknown" (no number in it).
    std::string header_verdict(cdp::Page& page, const std::string& phone);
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

std::string _WhatsAppEngine::last_error() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_error;
}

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

void _WhatsAppEngine::boot() {
    auto& s = *state_;
    const auto& o = s.options;
    std::error_code ec;
    fs::create_directories(o.profile_dir, ec);
    if (o.qr_path.has_parent_path()) fs::create_directories(o.qr_path.parent_path(), ec);
    s.selectors =
        load_whatsapp_selectors(o.selectors_dir.empty() ? paths().DATA_DIR : o.selectors_dir);

    WhatsAppWebCallbacks callbacks;
    callbacks.started = [] { log().info("WhatsApp client started."); };
    callbacks.authentication_required = [&s] {
        s.qr_shown = true;
        log().info("WhatsApp authentication required. Scan QR at: {}", s.qr_text());
    };
    callbacks.qr = [&s](const std::string& payload) { s.on_qr(payload); };
    callbacks.logged_in = [&s] { s.on_logged_in(); };
    callbacks.logged_out = [&s] {
        s.logged_in = false;
        s.put({{"type", "logged_out"}});
    };
    callbacks.state = [&s](const std::string& state) {
        // The marker first, so that whoever hears of the state finds the folder saying the same.
        s.mark_session(state);
        s.put({{"type", "state"}, {"state", state}});
    };
    callbacks.start_failed = [&s](const std::string& error) {
        log_with_trace(log(), spdlog::level::err, "WhatsApp client.start() failed: " + error);
        std::lock_guard lock(s.mutex);
        s.start_error = error;
    };
    callbacks.dialog = [&s](const std::string& type, const std::string& message) {
        // Leaving the page while a file is still uploading would lose it; any other dialog (and a
        // "Leave site?" once the upload is confirmed or given up) is answered yes.
        const bool accept = type != "beforeunload" || !s.confirming;
        log().info("WhatsApp page dialog ({}) \"{}\": {}", type, message,
                   accept ? "accepted" : "dismissed");
        return accept;
    };
    s.client = std::make_unique<WhatsAppWebClient>(o.profile_dir, o.browser_path, s.selectors,
                                                   o.timings, std::move(callbacks));
    s.run = std::thread([&s, c = s.client.get()] { s._run_client(c); });

    std::this_thread::sleep_for(o.timings.boot_pause);
    // Ready as soon as the page has shown what it is (its chats, its QR code, another window):
    // an account that still has to be linked does not hold the start up, and the scan may come
    // at any time later.
    if (!s.client->wait_page_up(o.timings.browser_start * 2)) return;
    const auto deadline = std::chrono::steady_clock::now() + o.timings.login_wait;
    for (;;) {
        if (start_error()) return;
        const std::string state = s.client->state();
        try {
            // The client reports the login through on_logged_in before it wakes this wait; a
            // login after the wait is reported the same way, however late the chats appear.
            if (s.client->wait_until_logged_in(std::chrono::milliseconds(0))) {
                s.on_logged_in();
                return;
            }
        } catch (const std::exception& e) {
            log().warn("wait_until_logged_in: {}", e.what());
            return;
        }
        if (state == WHATSAPP_STATE_WAITING_FOR_QR || state == WHATSAPP_STATE_OTHER_WINDOW ||
            state == WHATSAPP_STATE_LOGGED_OUT || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(o.timings.poll_interval);
    }
}

void _WhatsAppEngine::serve(const EngineCommandSource& commands) {
    for (;;) {
        std::optional<EngineJson> command = commands();
        if (!command || !command->is_object() || command->empty() ||
            text_member(*command, "op") == "stop") {
            stop();
            return;
        }
        const std::string op = text_member(*command, "op");
        bool ok = false;
        if (op == "send_file")
            ok = send_file(text_member(*command, "chat"), text_member(*command, "path"),
                           text_member(*command, "caption"));
        else if (op == "send_text")
            ok = send_text(text_member(*command, "chat"), text_member(*command, "message"));
        EngineJson id = command->contains("id") ? (*command)["id"] : EngineJson();
        EngineJson result = {{"type", "result"}, {"id", id}, {"ok", ok}};
        if (!ok && !last_error().empty()) result["error"] = last_error();
        state_->put(result);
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

// The outgoing bubble of this file among those that appeared after the send click: the one that
// shows the file's name or its caption, else the only new one.
std::optional<int> _WhatsAppEngine::State::own_bubble(cdp::Page& page, int bubbles_before,
                                                       const std::string& name,
                                                       const std::string& caption) {
    const int n = page.locator(selectors.message_bubble).count();
    const std::string want_caption = squeeze(caption);
    for (int i = n - 1; i >= bubbles_before; --i) {
        cdp::Json text = page.locator(selectors.message_bubble)
                             .nth(i)
                             .evaluate_on("function() { return this.textContent || ''; }");
        const std::string shown = text.is_string() ? squeeze(text.get<std::string>()) : "";
        if (shown.find(name) != std::string::npos ||
            (!want_caption.empty() && shown.find(want_caption) != std::string::npos))
            return i;
    }
    if (n - bubbles_before == 1) return bubbles_before;
    return std::nullopt;
}

// Waits until the file's own bubble shows the sent tick and no clock, for as long as a file of its
// size may take to upload.
bool _WhatsAppEngine::State::confirm_upload(cdp::Page& page, int bubbles_before,
                                            const std::string& path, const std::string& caption) {
    const auto& t = options.timings;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const long long mb = ec ? 0 : static_cast<long long>((size + (1 << 20) - 1) >> 20);
    const auto limit = std::min<milliseconds>(t.upload_base + t.upload_per_mb * mb, t.upload_max);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string name = fs::path(path).filename().string();
    struct Confirming {
        std::atomic<bool>& flag;
        explicit Confirming(std::atomic<bool>& f) : flag(f) { flag = true; }
        ~Confirming() { flag = false; }
    } confirming_now(confirming);
    std::optional<int> index;
    bool pending_seen = false;
    for (;;) {
        fail_if_closed(page);
        if (client->stopping()) return fail("WhatsApp stopped before the upload was confirmed");
        try {
            if (!index) index = own_bubble(page, bubbles_before, name, caption);
            if (index) {
                auto bubble = page.locator(selectors.message_bubble).nth(*index);
                const bool pending = bubble.locator(selectors.pending_status).count() > 0;
                pending_seen = pending_seen || pending;
                if (!pending && bubble.locator(selectors.sent_status).count() > 0) return true;
            }
        } catch (const cdp::CdpError& e) {
            if (cdp::is_selector_error(e)) throw;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(t.confirm_interval);
    }
    if (!index)
        log().error("WhatsApp shows no message for {} (message_bubble: {})", name,
                    selectors.message_bubble);
    else
        log().error("WhatsApp message {} still {} after {} ms (pending_status: {}, sent_status: {})",
                    name, pending_seen ? "waits for its upload" : "has no sent mark",
                    limit.count(), selectors.pending_status, selectors.sent_status);
    return fail(UPLOAD_NOT_CONFIRMED);
}

// The preview shows one more send icon than before; its caption box gets the caption. After the
// click the preview closes and the file's own bubble must show the sent tick.
bool _WhatsAppEngine::State::send_attached_file(cdp::Page& page, int before,
                                                const std::string& path,
                                                const std::string& caption, bool& caption_sent) {
    const auto& t = options.timings;
    bool shown = false;
    for (int i = 0; i < t.preview_looks && !shown; ++i) {
        fail_if_closed(page);
        if (_visible_count(page, selectors.send_icon) > before)
            shown = true;
        else
            std::this_thread::sleep_for(t.preview_interval);
    }
    if (!shown) return fail("WhatsApp media preview/send button did not appear");
    if (!caption.empty()) {
        auto box = page.locator(selectors.caption_box).last();
        if (box.is_visible()) {
            on_member(page, "caption_box", selectors.caption_box,
                      [&] { box.type_text(caption, t.click_timeout); });
            caption_sent = true;
        }
    }
    std::this_thread::sleep_for(t.before_send_click);
    int bubbles_before = 0;
    try {
        bubbles_before = page.locator(selectors.message_bubble).count();
    } catch (const cdp::CdpError& e) {
        if (cdp::is_selector_error(e)) throw;
    }
    if (!_click_last_visible(page, selectors.send_icon))
        return fail("WhatsApp could not click the media send button");
    bool closed = false;
    for (int i = 0; i < t.confirm_looks && !closed; ++i) {
        fail_if_closed(page);
        closed = _visible_count(page, selectors.send_icon) <= before;
        if (!closed) std::this_thread::sleep_for(t.confirm_interval);
    }
    if (!closed) return fail("WhatsApp file stayed in preview; message was not sent");
    return confirm_upload(page, bubbles_before, path, caption_sent ? caption : std::string());
}

std::string _WhatsAppEngine::State::header_verdict(cdp::Page& page, const std::string& phone) {
    auto header = page.locator(selectors.chat_header).first();
    if (header.count() == 0) return "unknown";
    cdp::Json text = header.evaluate_on("function() { return this.textContent || ''; }");
    const std::string digits = digits_of(text.is_string() ? text.get<std::string>() : "");
    if (digits.empty()) return "unknown";
    return digits == phone ? "match" : "other";
}

// A send whose browser or tab died before the file was confirmed is made again once the client
// has its page back (the supervisor restarts the browser and reloads a crashed tab).
bool _WhatsAppEngine::State::send_file(const std::string& chat, const std::string& path,
                                       const std::string& caption) {
    bool page_lost = false;
    if (send_file_once(chat, path, caption, page_lost)) return true;
    if (!page_lost || !client) return false;
    const auto until = std::chrono::steady_clock::now() + options.timings.resend_wait;
    while (std::chrono::steady_clock::now() < until) {
        bool back = false;
        {
            std::unique_lock lock(client->page_lock(), std::defer_lock);
            if (lock.try_lock_for(options.timings.poll_interval)) {
                cdp::Page* p = client->page();
                back = p && !p->is_closed() && client->state() == WHATSAPP_STATE_LINKED;
            }
        }
        const std::string state = client->state();
        if (state == WHATSAPP_STATE_LOGGED_OUT || state == WHATSAPP_STATE_OTHER_WINDOW) {
            bool lost = false;
            return send_file_once(chat, path, caption, lost);  // fails with the state's reason
        }
        if (back) {
            log().info("WhatsApp page is back; sending {} again", path);
            return send_file_once(chat, path, caption, page_lost);
        }
        std::this_thread::sleep_for(options.timings.poll_interval);
    }
    return false;
}

bool _WhatsAppEngine::State::send_file_once(const std::string& chat, const std::string& path,
                                            const std::string& caption, bool& page_lost) {
    clear_error();
    if (!client) return fail("WhatsApp is not running");
    const std::string phone = whatsapp_phone_digits(chat);
    const std::string state = client->state();
    if (state == WHATSAPP_STATE_LOGGED_OUT)
        return fail("WhatsApp was logged out: scan the QR code again");
    if (state == WHATSAPP_STATE_OTHER_WINDOW)
        return fail("WhatsApp is open in another window");
    std::unique_lock page_lock(client->page_lock(), std::defer_lock);
    cdp::Page* page = nullptr;
    const auto& t = options.timings;
    try {
        page_lock.lock();
        page = client->page();
        if (!page) return fail("WhatsApp page is not ready");
        if (page->is_closed()) {
            page_lost = true;
            return fail("WhatsApp page is closed. Restart the gateway from the tray.");
        }
        log().info("WhatsApp opening chat {} for file {}", phone, path);
        // The search list may put another chat first; only a chat whose header names this number
        // is used. A header without a number (a saved contact's name) is opened again by address,
        // which names the number itself.
        bool open = false;
        try {
            open = client->open_chat(phone, t.open_chat_search, false);
        } catch (const std::exception& e) {
            if (cdp::is_selector_error(e)) throw;
        }
        if (open) {
            const std::string verdict = header_verdict(*page, phone);
            if (verdict == "other") {
                log().error("WhatsApp search for {} opened another chat (chat_header: {})", phone,
                            selectors.chat_header);
                client->close_chat();
                return fail(OTHER_CHAT);
            }
            open = verdict == "match";
        }
        bool by_url = false;
        if (!open) {
            try {
                open = client->open_chat(phone, t.open_chat_url, true);
                by_url = true;
            } catch (const std::exception& e) {
                log().warn("WhatsApp open via URL failed: {}", e.what());
            }
        }
        if (!open) {
            log().error("WhatsApp chat {} showed neither its message_box ({}) nor the invalid_number "
                        "warning ({})",
                        phone, selectors.message_box, selectors.invalid_number);
            return fail("Could not open WhatsApp chat " + phone);
        }
        if (page->is_closed())
            return fail("WhatsApp page closed while opening chat. Restart the gateway.");
        // An unknown number shows its warning instead of a chat, so either ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + t.message_box_wait;
        auto message_box = page->locator(selectors.message_box).first();
        auto invalid = page->locator(selectors.invalid_number);
        for (;;) {
            if (invalid.count() > 0 && invalid.first().is_visible()) {
                client->dismiss_invalid_number();
                return fail("WhatsApp number is not valid: " + phone);
            }
            if (message_box.is_visible()) break;
            if (std::chrono::steady_clock::now() >= deadline)
                throw cdp::CdpError("message_box (" + selectors.message_box + ") of chat " + phone +
                                    " did not appear within " +
                                    std::to_string(t.message_box_wait.count()) + " ms");
            std::this_thread::sleep_for(t.poll_interval);
        }
        if (by_url && header_verdict(*page, phone) == "other") {
            client->close_chat();
            return fail(OTHER_CHAT);
        }
        page->take_file_chooser();  // a chooser left from an earlier send is not this one's
        auto attach = page->locator(selectors.attach_button);
        if (attach.count() > 0) {
            on_member(*page, "attach_button", selectors.attach_button,
                      [&] { attach.first().click(t.click_timeout); });
            std::this_thread::sleep_for(t.after_attach_click);
        }
        if (is_pdf(path)) {
            for (const auto& choice : selectors.document_choice) {
                auto item = page->locator(choice);
                if (item.count() > 0) {
                    on_member(*page, "document_choice", choice,
                              [&] { item.first().click(t.click_timeout); });
                    std::this_thread::sleep_for(t.after_document_click);
                    break;
                }
            }
        }
        const std::string absolute = fs::absolute(path).string();
        int before = 0;
        if (auto chooser = page->take_file_chooser()) {
            // The page opened its file chooser: the file goes to the input it was opened for, and
            // no chooser window is ever shown.
            before = _visible_count(*page, selectors.send_icon);
            page->call("DOM.setFileInputFiles",
                       {{"files", cdp::Json::array({absolute})}, {"backendNodeId", *chooser}});
        } else {
            auto input = page->locator(selectors.file_input).last();
            try {
                input.wait_for(cdp::WaitState::attached, t.file_input_wait);
            } catch (const cdp::CdpError& e) {
                if (cdp::is_selector_error(e) || page->is_closed()) throw;
                throw cdp::CdpError("file_input (" + selectors.file_input + "): " + e.what());
            }
            before = _visible_count(*page, selectors.send_icon);
            input.set_input_files(absolute);
        }
        bool caption_sent = false;
        if (!send_attached_file(*page, before, path, caption, caption_sent)) return false;
        log().info("WhatsApp file sent to {}: {}", phone, path);
        if (!caption.empty() && !caption_sent && !client->send_in_open_chat(caption))
            log().warn("WhatsApp caption for {} was not sent", path);
        return true;
    } catch (const std::exception& e) {
        log_with_trace(log(), spdlog::level::err,
                       std::string("WhatsApp async send_file error: ") + e.what());
        page_lost = page && page->is_closed();
        std::lock_guard lock(mutex);
        if (last_error.empty()) last_error = std::string("WhatsApp send failed: ") + e.what();
        return false;
    }
}

}  // namespace zovik
