/*
 * Drives one browser page through a DevTools session and finds elements in it by running a script
 * there. `attach_first` picks a page target, opens a session and turns on the events that the Page
 * constructor listens for; these set the closed and crashed flags, queue dialogs and remember a
 * file chooser. A separate thread answers the dialogs. A Locator holds only a chain of selectors
 * and indexes, which goes to the page anew with each operation, so no element handle is kept
 * between looks. `click` and `wait_for` repeat such looks until they succeed, the page closes or
 * the time runs out.
 */
#include "senders/page.h"

#include <thread>

#include "senders/page_script.h"

namespace zovik::cdp {

namespace {

using Clock = std::chrono::steady_clock;

// The text of a script exception from Runtime.evaluate / callFunctionOn.
std::string exception_text(const Json& details) {
    // A thrown Error object brings a description that starts with its class name, which is what
    // `is_selector_error` searches for. A thrown plain value may have none, and then the general
    // text is used.
    if (details.contains("exception") && details["exception"].contains("description"))
        return details["exception"]["description"].get<std::string>();
    return details.value("text", std::string("script error"));
}

// Runs one look of a wait; a passing failure (the page navigating) counts as "not yet".
template <class F>
bool look(F&& f, std::string& why) {
    try {
        return f();
    } catch (const CdpError& e) {
        // A malformed selector stays malformed however long the wait lasts, so it is reported at
        // once instead of ending in a time-out.
        if (is_selector_error(e)) throw;
        why = e.what();
        return false;
    }
}

}  // namespace

// A CdpError carries only text, so the kind of error is recognized by the name JavaScript gives
// it. Changing how the script's error text is built would break this test.
bool is_selector_error(const std::exception& e) {
    const std::string what = e.what();
    return what.find("SyntaxError") != std::string::npos;
}

Page::Page(Connection& connection, std::string target, std::string session,
           milliseconds command_timeout)
    : connection_(connection),
      target_(std::move(target)),
      session_(std::move(session)),
      command_timeout_(command_timeout) {
    // The connection hands each event to all its subscribers, so every branch filters. The two
    // Target events name their session or target in the parameters; the others are matched by the
    // session they arrived on. `closed_` is never taken back, while `crashed_` can be cleared by
    // `reload`.
    subscription_ = connection_.subscribe(
        [this](const std::string& method, const Json& params, const std::string& session) {
            if (method == "Target.detachedFromTarget" &&
                params.value("sessionId", std::string()) == session_)
                closed_ = true;
            else if (method == "Target.targetDestroyed" &&
                     params.value("targetId", std::string()) == target_)
                closed_ = true;
            else if (method == "Inspector.targetCrashed" && session == session_)
                crashed_ = true;
            else if (method == "Page.javascriptDialogOpening" && session == session_) {
                std::lock_guard lock(events_mutex_);
                dialogs_.emplace_back(params.value("type", std::string()),
                                      params.value("message", std::string()));
                events_cv_.notify_all();
            } else if (method == "Page.fileChooserOpened" && session == session_ &&
                       params.contains("backendNodeId")) {
                std::lock_guard lock(events_mutex_);
                // Only the latest chooser is kept; an earlier one that nobody took is overwritten.
                chooser_ = params["backendNodeId"].get<long long>();
            }
        });
    // Events arrive on the connection's reader thread, which must not send commands: dialogs are
    // answered from here.
    dialog_thread_ = std::jthread([this](std::stop_token stop) {
        for (;;) {
            std::pair<std::string, std::string> dialog;
            {
                std::unique_lock lock(events_mutex_);
                // The stop request is part of the condition because the destructor wakes this wait
                // with the same variable.
                events_cv_.wait(lock, [&] { return stop.stop_requested() || !dialogs_.empty(); });
                if (stop.stop_requested()) return;
                dialog = std::move(dialogs_.front());
                dialogs_.pop_front();
            }
            // Runs with `events_mutex_` released. The command below waits for a reply that only
            // the reader thread can deliver, and that thread takes the same mutex when it queues
            // an event; holding it here could stall both until the time-out. Without an
            // `on_dialog` callback the dialog is accepted.
            const bool accept = on_dialog ? on_dialog(dialog.first, dialog.second) : true;
            try {
                call("Page.handleJavaScriptDialog", {{"accept", accept}});
            } catch (const CdpError&) {
                // The page went away with its dialog.
            }
        }
    });
}

Page::~Page() {
    // The stop is requested before the notification, and the lock ensures that the thread is
    // either already waiting or has yet to test its condition, so the wake-up cannot be missed.
    // The join may take as long as a dialog answer still under way.
    dialog_thread_.request_stop();
    {
        std::lock_guard lock(events_mutex_);
        events_cv_.notify_all();
    }
    if (dialog_thread_.joinable()) dialog_thread_.join();
    connection_.unsubscribe(subscription_);
}

// Reading also clears the value, so each recorded chooser is handed out once; the result is absent
// when none has opened since.
std::optional<long long> Page::take_file_chooser() {
    std::lock_guard lock(events_mutex_);
    auto id = chooser_;
    chooser_.reset();
    return id;
}

bool Page::reload(const std::string& url) {
    if (closed_ || connection_.closed()) return false;
    try {
        // Cleared before navigating, because `call` refuses every command while the flag is set.
        crashed_ = false;
        navigate(url);
        return true;
    } catch (const CdpError&) {
        return false;
    }
}

// Looks at least once, even with a zero timeout, and then every 50 ms, since a freshly started
// browser may answer commands before its first page exists. A CdpError from a command ends the
// search at once.
std::unique_ptr<Page> Page::attach_first(Connection& connection, milliseconds timeout,
                                         milliseconds command_timeout) {
    const auto deadline = Clock::now() + timeout;
    // Discovery makes the browser report destroyed targets, which is one of the ways `closed_`
    // gets set.
    connection.call("Target.setDiscoverTargets", {{"discover", true}}, "", command_timeout);
    for (;;) {
        Json targets = connection.call("Target.getTargets", Json::object(), "", command_timeout);
        for (const auto& t : targets.value("targetInfos", Json::array())) {
            if (t.value("type", std::string()) != "page") continue;
            const std::string id = t.value("targetId", std::string());
            // With `flatten` the session's messages travel on the same pipe, marked with a
            // `sessionId`, which is how Connection addresses them.
            Json attached =
                connection.call("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, "",
                                command_timeout);
            std::unique_ptr<Page> page(new Page(
                connection, id, attached.value("sessionId", std::string()), command_timeout));
            // The Page object already exists here, so its handler is subscribed before these
            // commands switch the events on. The interception makes a file chooser arrive as an
            // event instead of opening a window.
            page->call("Page.enable");
            page->call("Runtime.enable");
            page->call("Page.setInterceptFileChooserDialog", {{"enabled", true}});
            return page;
        }
        if (Clock::now() >= deadline) throw CdpError("the browser shows no page to attach to");
        std::this_thread::sleep_for(milliseconds(50));
    }
}

bool Page::is_closed() const { return closed_ || crashed_ || connection_.closed(); }

// Fails at once with the real cause when the page is known to be gone, instead of waiting for an
// answer that may never come.
Json Page::call(const std::string& method, const Json& params) {
    if (closed_) throw CdpError("the page is closed (" + method + ")");
    if (crashed_) throw CdpError("the page's renderer crashed (" + method + ")");
    return connection_.call(method, params, session_, command_timeout_);
}

void Page::navigate(const std::string& url) {
    // A failed load is still answered with a normal reply that carries `errorText`, so it has to
    // be checked here. The reply does not mean that the page has finished loading.
    Json r = call("Page.navigate", {{"url", url}});
    if (r.contains("errorText") && !r["errorText"].get<std::string>().empty())
        throw CdpError("cannot open " + url + ": " + r["errorText"].get<std::string>());
}

std::string Page::url() { return evaluate("location.href").get<std::string>(); }

// The result comes back as a JSON copy, and a promise is awaited first. An expression that yields
// `undefined` has no value and gives a null Json, on which a typed `get` such as the one in `url`
// throws.
Json Page::evaluate(const std::string& expression) {
    Json r = call("Runtime.evaluate",
                  {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("exceptionDetails"))
        throw CdpError("page script failed: " + exception_text(r["exceptionDetails"]));
    return r["result"].value("value", Json());
}

// Returns the Base64 text as the protocol delivers it, not the decoded image bytes.
std::string Page::screenshot_png() {
    Json r = call("Page.captureScreenshot", {{"format", "png"}});
    return r.value("data", std::string());
}

Locator Page::locator(const std::string& selector) {
    return Locator(*this, Json::array({{{"s", selector}, {"i", nullptr}}}));
}

// Builds a call of the page script with three arguments. `dump` writes them as JSON, which
// JavaScript reads as literals, so quotes in a selector stay inside their string: the selector
// `#a` gives the chain `[{"i":null,"s":"#a"}]`.
Json Page::run_locator(const Json& chain, const std::string& op, const Json& arg) {
    const std::string expr = std::string("(") + LOCATOR_SCRIPT + ")(" + chain.dump() + ", " +
                             Json(op).dump() + ", " + arg.dump() + ")";
    return evaluate(expr);
}

// Asks for a handle instead of a copy, because an element cannot travel as JSON. No match comes
// back as null or without an `objectId`, and both give an absent result.
std::optional<std::string> Page::element_object_id(const Json& chain) {
    const std::string expr =
        std::string("(") + LOCATOR_SCRIPT + ")(" + chain.dump() + ", \"element\", null)";
    Json r = call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", false}});
    if (r.contains("exceptionDetails"))
        throw CdpError("page script failed: " + exception_text(r["exceptionDetails"]));
    const Json& obj = r["result"];
    if (obj.value("subtype", std::string()) == "null" || !obj.contains("objectId"))
        return std::nullopt;
    return obj["objectId"].get<std::string>();
}

// The move comes first so that the page sees the pointer arrive before the press. `buttons` is the
// set of buttons held down, hence 1 at the press and 0 at the release.
void Page::mouse_click(double x, double y) {
    call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    call("Input.dispatchMouseEvent", {{"type", "mousePressed"},
                                      {"x", x},
                                      {"y", y},
                                      {"button", "left"},
                                      {"buttons", 1},
                                      {"clickCount", 1}});
    call("Input.dispatchMouseEvent", {{"type", "mouseReleased"},
                                      {"x", x},
                                      {"y", y},
                                      {"button", "left"},
                                      {"buttons", 0},
                                      {"clickCount", 1}});
}

void Page::insert_text(const std::string& text) { call("Input.insertText", {{"text", text}}); }

Locator Locator::locator(const std::string& selector) const {
    Json chain = chain_;
    chain.push_back({{"s", selector}, {"i", nullptr}});
    return Locator(*page_, std::move(chain));
}

// Sets the index on the last step only, and on a copy, so the locator it was called on keeps
// matching as before.
Locator Locator::nth(int index) const {
    Json chain = chain_;
    chain.back()["i"] = index;
    return Locator(*page_, std::move(chain));
}

// Gives the text used in error messages: `ul`, then `li` with `nth(2)`, reads `ul >> li >> nth=2`.
std::string Locator::describe() const {
    std::string out;
    for (const auto& step : chain_) {
        if (!out.empty()) out += " >> ";
        out += step["s"].get<std::string>();
        if (!step["i"].is_null()) out += " >> nth=" + std::to_string(step["i"].get<int>());
    }
    return out;
}

// This and `is_visible` look once, without waiting, and let a CdpError through, even one caused by
// a page that is just navigating.
int Locator::count() const { return page_->run_locator(chain_, "count").get<int>(); }

bool Locator::is_visible() const { return page_->run_locator(chain_, "visible").get<bool>(); }

// Clicks only when two looks find the same position, so an unforced click needs at least two
// rounds. With the positions (10,20), (10,25) and (10,25), the first two are remembered and the
// third look clicks, provided the element would receive it.
void Locator::click(milliseconds timeout, bool force) const {
    const auto deadline = Clock::now() + timeout;
    Json first = chain_;
    // Without an index the first match is meant, so a selector that matches several elements is no
    // error.
    if (first.back()["i"].is_null()) first.back()["i"] = 0;
    std::optional<std::pair<double, double>> previous;
    std::string why = "no element matches";
    for (;;) {
        Json box;
        look(
            [&] {
                box = page_->run_locator(first, "box");
                return true;
            },
            why);
        if (box.is_object() && box.value("found", false)) {
            const double x = box["x"].get<double>(), y = box["y"].get<double>();
            // `force` skips the tests for visibility, enabled state, movement and covering, but
            // the element must still have a width and a height to be hit.
            if (force) {
                if (box["w"].get<double>() > 0 && box["h"].get<double>() > 0) {
                    page_->mouse_click(x, y);
                    return;
                }
                why = "the element has no box";
            } else if (!box["visible"].get<bool>()) {
                why = "the element is not visible";
            } else if (!box["enabled"].get<bool>()) {
                why = "the element is disabled";
            } else if (!previous || previous->first != x || previous->second != y) {
                why = "the element is moving";
                previous = std::make_pair(x, y);
            } else if (!box["receives"].get<bool>()) {
                why = "another element would receive the click";
            } else {
                page_->mouse_click(x, y);
                return;
            }
        }
        if (page_->is_closed())
            throw CdpError("the page closed before " + describe() + " could be clicked");
        // Tested after the look, so even a zero timeout gets one attempt; `why` holds the latest
        // obstacle for the message.
        if (Clock::now() >= deadline)
            throw CdpError("click on " + describe() + " timed out after " +
                           std::to_string(timeout.count()) + " ms: " + why);
        std::this_thread::sleep_for(page_->poll_interval);
    }
}

// Returns as soon as one look succeeds. Failed looks count as "not yet", so the wait survives a
// navigation, but a malformed selector or a closed page ends it early.
void Locator::wait_for(WaitState state, milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    Json first = chain_;
    if (first.back()["i"].is_null()) first.back()["i"] = 0;
    for (;;) {
        std::string why;
        const bool ok = look(
            [&] {
                return state == WaitState::attached
                           ? page_->run_locator(first, "count").get<int>() > 0
                           : page_->run_locator(first, "visible").get<bool>();
            },
            why);
        if (ok) return;
        if (page_->is_closed()) throw CdpError("the page closed while waiting for " + describe());
        if (Clock::now() >= deadline)
            throw CdpError("waiting for " + describe() +
                           (state == WaitState::attached ? " to be attached" : " to be visible") +
                           " timed out after " + std::to_string(timeout.count()) + " ms");
        std::this_thread::sleep_for(page_->poll_interval);
    }
}

// Does not wait: the input must exist already, though it need not be visible. The browser receives
// the path and opens the file itself, so the path must be valid for the browser process.
void Locator::set_input_files(const std::string& path) const {
    Json first = chain_;
    if (first.back()["i"].is_null()) first.back()["i"] = 0;
    auto object = page_->element_object_id(first);
    if (!object) throw CdpError("no file input matches " + describe());
    page_->call("DOM.setFileInputFiles", {{"files", Json::array({path})}, {"objectId", *object}});
}

// The element becomes `this` inside the given function. Its result is copied back as JSON, null
// when there is none, and a returned promise is not awaited.
Json Locator::evaluate_on(const std::string& function_declaration) const {
    Json first = chain_;
    if (first.back()["i"].is_null()) first.back()["i"] = 0;
    auto object = page_->element_object_id(first);
    if (!object) throw CdpError("no element matches " + describe());
    Json r = page_->call("Runtime.callFunctionOn", {{"functionDeclaration", function_declaration},
                                                    {"objectId", *object},
                                                    {"returnByValue", true}});
    if (r.contains("exceptionDetails"))
        throw CdpError("page script failed: " + exception_text(r["exceptionDetails"]));
    return r["result"].value("value", Json());
}

// The click gives the field the focus, and `insert_text` writes to whatever has it, so the order
// matters. `timeout` covers only the click.
void Locator::type_text(const std::string& text, milliseconds timeout) const {
    click(timeout);
    page_->insert_text(text);
}

}  // namespace zovik::cdp
