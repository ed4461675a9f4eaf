/*
 * Serves the fake page and its small JSON API from an HTTP server on a background thread, and lets
 * a test steer and inspect it from its own thread. Both sides meet in one Impl: setters change
 * fields under its mutex, the page picks the changes up through its polls and config reads, and
 * what the page posts back is counted or stored there. A stored message also wakes any test thread
 * waiting for it. Routes are registered and the port is bound before the server thread starts, and
 * the destructor stops and joins that thread before the state goes away.
 */
#include "fake_whatsapp_web.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>

#include "fake_whatsapp_page.h"

namespace zovik::testing {

namespace {

// Replaces from left to right and resumes the search after the inserted text, so a `to` that
// contains `from` is not expanded again: "a" to "aa" turns "aba" into "aabaa". `from` must not be
// empty, because an empty string matches at each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The page's script compares these exact strings: "never" builds no preview, "sticks" ignores the
// send click, "no_caption" leaves the caption box out. Anything else behaves as normal, so a name
// changed here alone would silently switch its mode off.
const char* preview_name(PreviewMode m) {
    switch (m) {
        case PreviewMode::sticks:
            return "sticks";
        case PreviewMode::never:
            return "never";
        case PreviewMode::no_caption:
            return "no_caption";
        case PreviewMode::normal:
            break;
    }
    return "normal";
}

// Must match the strings in the page's send handler: "before_close" uploads first and then closes
// the preview, "offline" shows the clock and posts nothing. Any other value takes the last path,
// which closes the preview, waits for the delay and then uploads.
const char* upload_name(UploadMode m) {
    switch (m) {
        case UploadMode::before_close:
            return "before_close";
        case UploadMode::offline:
            return "offline";
        case UploadMode::after_close:
            break;
    }
    return "after_close";
}

}  // namespace

// State shared by the server's handler threads and the test's thread. The mutex guards the fields
// below it, and `started` is set once at construction. It is not recursive, so code that holds it
// must not call page() or add_received(), which lock it themselves.
struct FakeWhatsAppWeb::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    FakeWhatsAppOptions options;
    // A link made by the test but not yet seen by the page. The first /api/link-state request
    // consumes it and sets `remembered`, which keeps later answers linked until log_out().
    bool link_pending = false;
    bool remembered = false;
    std::set<std::string> unknown;
    // In the order they were added, without duplicates: each place that appends looks for the
    // number first.
    std::vector<std::string> chats;
    PreviewMode preview = PreviewMode::normal;
    UploadMode upload = UploadMode::after_close;
    std::chrono::milliseconds upload_delay{0};
    std::string wrong_hit;
    bool leave_dialog = false;
    bool chooser = false;
    // Reading /api/session does not clear these two flags. logged_out lasts until link_phone(),
    // other_window until the page reports a "use_here" click.
    bool logged_out = false;
    bool other_window = false;
    int use_here_clicks = 0;
    int url_opens = 0;
    int attach_clicks = 0;
    int stray_clicks = 0;
    // Keyed by the menu item's visible text, so a test can tell the Arabic item from the English
    // one.
    std::map<std::string, int> document_clicks;
    std::vector<WhatsAppReceived> received;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // Fills the template anew for each request, so changed options show on the next page load and
    // not in a page already open. An unknown language falls back to English and an unknown
    // attribute to data-testid, which keeps arbitrary option text out of the script.
    std::string page() const {
        std::lock_guard lock(mutex);
        std::string html = FAKE_WHATSAPP_PAGE;
        html = replace_all(html, "{{LANG}}", options.language == "ar" ? "ar" : "en");
        html = replace_all(html, "{{DIR}}", options.language == "ar" ? "rtl" : "ltr");
        // The closing braces are part of the search text, so this does not touch {{ATTACH_ATTR}}
        // and the order of the replacements does not matter.
        html = replace_all(html, "{{ATTACH}}", options.attach_button ? "true" : "false");
        html = replace_all(html, "{{ATTACH_ATTR}}",
                           options.attach_attribute == "data-icon" ? "data-icon" : "data-testid");
        return html;
    }

    // Stores the message before notifying, so a woken waiter's check already counts it. The inner
    // block releases the mutex first, so that the waiter does not wake only to block on it.
    void add_received(WhatsAppReceived r) {
        {
            std::lock_guard lock(mutex);
            received.push_back(std::move(r));
        }
        cv.notify_all();
    }

    // Registers the handlers, which run later on the server's threads. They capture `this`, so the
    // Impl must stay alive until the server has stopped, and they copy `json`, because it is a
    // local that is gone once this method returns.
    void routes() {
        auto json = [](httplib::Response& res, const nlohmann::json& body) {
            res.set_content(body.dump(), "application/json");
        };
        auto page_handler = [this](const httplib::Request& req, httplib::Response& res) {
            // The lock ends with this block because page() takes the same mutex; holding it across
            // that call would deadlock.
            if (req.path == "/send") {
                std::lock_guard lock(mutex);
                ++url_opens;
            }
            res.set_content(page(), "text/html; charset=utf-8");
        };
        server.Get("/", page_handler);
        server.Get("/send", page_handler);
        server.Get("/api/link-state", [this, json](const httplib::Request&,
                                                   httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Once linked, the phone stays linked until it logs out: a browser killed before it
            // saved its login to the profile finds the session again, as on the real service.
            const bool linked = link_pending || remembered;
            // `linked` was computed above from both flags, so clearing link_pending here does not
            // lose the link for this answer.
            remembered = remembered || link_pending;
            link_pending = false;
            const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            // The lower bound of 1 prevents a division by zero. The QR text is the number of whole
            // rotations since the start: with a count of 20000 and an age of 45000 ms it is
            // "qr-2", and the page redraws the code when this text changes.
            const long long rotation = std::max<long long>(1, options.qr_rotation.count());
            json(res, {{"linked", linked}, {"qr", "qr-" + std::to_string(age.count() / rotation)}});
        });
        server.Get("/api/config", [this, json](const httplib::Request&, httplib::Response& res) {
            // One lock covers the whole answer, so a mode and its delay set together by
            // set_upload() also reach the page together.
            std::lock_guard lock(mutex);
            json(res, {{"chats", chats},
                       {"unknown", std::vector<std::string>(unknown.begin(), unknown.end())},
                       {"preview", preview_name(preview)},
                       {"upload", upload_name(upload)},
                       {"upload_delay_ms", upload_delay.count()},
                       {"wrong_hit", wrong_hit},
                       {"leave_dialog", leave_dialog},
                       {"chooser", chooser}});
        });
        server.Get("/api/session", [this, json](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            json(res, {{"logged_out", logged_out}, {"other_window", other_window}});
        });
        server.Post("/api/chat", [this, json](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            const std::string phone = req.get_param_value("phone");
            // Opening /send again for the same phone must not list its chat twice.
            if (std::find(chats.begin(), chats.end(), phone) == chats.end()) chats.push_back(phone);
            json(res, {{"ok", true}});
        });
        server.Post("/api/event",
                    [this, json](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mutex);
                        const std::string name = req.get_param_value("name");
                        // A name that matches no branch is still answered with ok and changes
                        // nothing.
                        if (name == "attach")
                            ++attach_clicks;
                        else if (name == "document")
                            ++document_clicks[req.get_param_value("label")];
                        else if (name == "stray")
                            ++stray_clicks;
                        else if (name == "use_here") {
                            ++use_here_clicks;
                            // The page waits for this answer before it shows the main view again.
                            // If the flag stayed set, its next session poll would bring the
                            // other-window notice straight back.
                            other_window = false;
                        }
                        json(res, {{"ok", true}});
                    });
        server.Post("/api/send/file", [this, json](const httplib::Request& req,
                                                   httplib::Response& res) {
            // The file's raw bytes are the request body and the rest comes from the query string.
            // The page awaits this answer before it puts the tick on the bubble, so by then the
            // message is already stored.
            add_received({req.get_param_value("phone"), "file", req.get_param_value("name"),
                          req.body, req.get_param_value("caption"), req.get_param_value("input")});
            json(res, {{"ok", true}});
        });
        server.Post("/api/send/text",
                    [this, json](const httplib::Request& req, httplib::Response& res) {
                        // A text message travels in the caption field; its file name, bytes and
                        // input stay empty.
                        add_received({req.get_param_value("phone"), "text", "", "",
                                      req.get_param_value("text"), ""});
                        json(res, {{"ok", true}});
                    });
        server.Post("/test/link", [this, json](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                link_pending = true;
            }
            json(res, {{"ok", true}});
        });
        server.Get("/test/received", [this, json](const httplib::Request&, httplib::Response& res) {
            // Reports the size of each file instead of its content: JSON strings must be UTF-8,
            // and dumping arbitrary file bytes would throw.
            nlohmann::json list = nlohmann::json::array();
            std::lock_guard lock(mutex);
            for (const auto& r : received)
                list.push_back({{"phone", r.phone},
                                {"kind", r.kind},
                                {"file_name", r.file_name},
                                {"bytes", r.bytes.size()},
                                {"caption", r.caption},
                                {"input", r.input}});
            json(res, list);
        });
    }
};

// The order matters: options and routes are in place before the thread starts, so no handler can
// run against a half-built state and no lock is needed here. The final loop returns only once the
// server is running, so the caller can connect at once.
FakeWhatsAppWeb::FakeWhatsAppWeb(FakeWhatsAppOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->routes();
    // Binding to any free port lets several fakes run side by side. It happens on the caller's
    // thread, so port_ is set before base_url() can be called.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes listen_after_bind() return, and the join then waits for the thread to leave.
// Without the join, destroying a joinable std::thread would terminate the program, and handlers
// could outlive the Impl they use.
FakeWhatsAppWeb::~FakeWhatsAppWeb() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeWhatsAppWeb::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Takes effect at the page's next link-state request. logged_out has to be cleared as well, or the
// main view's first session poll would throw the page back to the QR code.
void FakeWhatsAppWeb::link_phone() {
    std::lock_guard lock(impl_->mutex);
    impl_->link_pending = true;
    impl_->logged_out = false;
}

// The delay counts only in after_close mode; the page leaves the other two paths before its timer.
// A new mode applies to files chosen afterwards, since the page reads the config at that moment.
void FakeWhatsAppWeb::set_upload(UploadMode mode, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->upload = mode;
    impl_->upload_delay = delay;
}

// The page only reorders chats it already lists, so the number is added to them too. With "91234"
// set here and "123" typed, both "123" and "91234" match, but "91234" comes first and Enter opens
// it. An empty phone ends the preference and leaves the chats as they are.
void FakeWhatsAppWeb::set_wrong_search_hit(const std::string& phone) {
    std::lock_guard lock(impl_->mutex);
    impl_->wrong_hit = phone;
    if (!phone.empty() &&
        std::find(impl_->chats.begin(), impl_->chats.end(), phone) == impl_->chats.end())
        impl_->chats.push_back(phone);
}

void FakeWhatsAppWeb::set_leave_dialog(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->leave_dialog = on;
}

void FakeWhatsAppWeb::set_native_chooser(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->chooser = on;
}

// Both link flags are cleared too; otherwise the QR page's first poll would be answered as linked
// and the logout would undo itself. An open main view notices at its next session poll and drops
// its own localStorage mark.
void FakeWhatsAppWeb::log_out() {
    std::lock_guard lock(impl_->mutex);
    impl_->logged_out = true;
    impl_->link_pending = false;
    impl_->remembered = false;
}

void FakeWhatsAppWeb::open_elsewhere() {
    std::lock_guard lock(impl_->mutex);
    impl_->other_window = true;
}

int FakeWhatsAppWeb::use_here_clicks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->use_here_clicks;
}

// Checked only when the page is opened at /send with this phone: it then shows the invalid-number
// popup instead of a chat. A chat already in the list still opens from there.
void FakeWhatsAppWeb::mark_unknown(const std::string& phone) {
    std::lock_guard lock(impl_->mutex);
    impl_->unknown.insert(phone);
}

void FakeWhatsAppWeb::add_chat(const std::string& phone) {
    std::lock_guard lock(impl_->mutex);
    if (std::find(impl_->chats.begin(), impl_->chats.end(), phone) == impl_->chats.end())
        impl_->chats.push_back(phone);
}

void FakeWhatsAppWeb::set_preview(PreviewMode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->preview = mode;
}

// Replaces all options at once, so fields the caller leaves at their defaults are reset. The QR
// rotation applies from the next poll, the language and attach settings from the next page load.
void FakeWhatsAppWeb::set_options(const FakeWhatsAppOptions& options) {
    std::lock_guard lock(impl_->mutex);
    impl_->options = options;
}

int FakeWhatsAppWeb::url_opens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->url_opens;
}

int FakeWhatsAppWeb::attach_clicks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->attach_clicks;
}

// Uses find() because operator[] would insert an entry and cannot be called on a const map. A
// label that was not clicked gives 0.
int FakeWhatsAppWeb::document_clicks(const std::string& label) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->document_clicks.find(label);
    return it == impl_->document_clicks.end() ? 0 : it->second;
}

// Counts clicks on the preview's decoy icon button and on the icon inside the real send button;
// neither sends the file.
int FakeWhatsAppWeb::stray_send_clicks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stray_clicks;
}

// Returns a copy made under the lock, so the caller can walk it while the server goes on
// appending.
std::vector<WhatsAppReceived> FakeWhatsAppWeb::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// `count` is a total since construction, as stored messages are not removed: after two messages,
// wait for 3 to catch the next one. Returns at once if enough have arrived, and false if the
// timeout passes first. The wait releases the mutex, so handlers can still store messages.
bool FakeWhatsAppWeb::wait_for_received(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

}  // namespace zovik::testing
