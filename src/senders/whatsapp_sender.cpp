/*
 * Turns calls from any thread into JSON commands for a worker child and blocks each caller until
 * the matching answer comes back. A request is stored in pending_ under a fresh id, written to the
 * child by put_command(), and resolved when the listener thread reads a "result" event with that
 * id. The ready_ and logged_in_ events carry the worker's progress to the callers, and
 * stop_requested_ tells the listener and restart threads to finish. When the child ends unasked,
 * the listener hands over to a restart thread, which launches a new child and sends the waiting
 * commands again. mutex_ guards the child handle, state and errors, pending_mutex_ guards the
 * request map, and no thread here holds both at once.
 */
#include "senders/whatsapp_sender.h"

#include <fmt/format.h>

#include <ctime>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "platform/thread_name.h"
#include "records/phone.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/rate_limit.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "runtime/json_limit.h"
#include "senders/request_id.h"
#include "senders/whatsapp_worker.h"

namespace zovik {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return get_logger("whatsapp_sender"); }

// A missing, non-string or empty setting falls back to the default directory instead of failing.
std::filesystem::path session_dir_of(const Json& settings) {
    const auto it = settings.find("whatsapp_session_dir");
    if (it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
        return text::to_path(it->get<std::string>());
    }
    return paths().WHATSAPP_SESSION_DIR;
}

// A relative path is resolved against the current directory of this process at the time of the
// call. When that fails the path comes back unchanged, so callers get no exception and no empty
// path.
std::filesystem::path absolute_or_same(const std::filesystem::path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return ec ? p : abs;
}

// Gives a readable text for whatever the worker put in the member: a missing or null member gives
// "", a string comes back without quotes, and the number 7 gives "7". The replace handler swaps
// invalid UTF-8 for a replacement character, where the default handler would throw.
std::string text_member(const Json& event, const char* key) {
    const auto it = event.find(key);
    if (it == event.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Settings that are not an object become an empty object, so the later find() calls and member
// writes have an object to work on. The member order in the class matters: settings is declared
// before session_dir, which is computed from it.
WhatsAppSender::WhatsAppSender(const Json& settings_in, WhatsAppSenderOptions options)
    : settings(settings_in.is_object() ? settings_in : Json::object()),
      session_dir(session_dir_of(settings)),
      qr_path(absolute_or_same(paths().WHATSAPP_QR_PATH)),
      options_(std::move(options)) {}

WhatsAppSender::~WhatsAppSender() {
    // A restart in progress ends first: it would start a child and a listener of its own.
    stop_requested_.set();
    join_restarter();
    bool has_child = false;
    {
        std::lock_guard lock(mutex_);
        has_child = child_ != nullptr;
    }
    // After an explicit stop() child_ is null, so the whole shutdown does not run a second time.
    // What may remain then is a listener thread, and it has to end before the members it uses are
    // destroyed.
    if (has_child) {
        stop();
    } else {
        stop_requested_.set();
        if (listener_.joinable()) listener_.join();
    }
}

// Takes mutex_, which is not recursive, so calling this with mutex_ already held would deadlock.
// The same goes for start_error(), set_state() and fail().
bool WhatsAppSender::child_alive() const {
    std::lock_guard lock(mutex_);
    return child_ && child_->running();
}

// ready_ alone is not enough: the listener also sets it when a child dies before reporting, to
// wake whoever waits in start().
bool WhatsAppSender::is_ready() const { return ready_.is_set() && child_alive(); }

bool WhatsAppSender::is_logged_in() const { return logged_in_.is_set(); }

bool WhatsAppSender::wait_until_logged_in(std::chrono::milliseconds timeout) {
    if (logged_in_.is_set()) return true;
    return logged_in_.wait_for(timeout);
}

std::optional<std::string> WhatsAppSender::start_error() const {
    std::lock_guard lock(mutex_);
    return start_error_;
}

std::string WhatsAppSender::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void WhatsAppSender::set_state(const std::string& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

std::string WhatsAppSender::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::string WhatsAppSender::last_error_code() const {
    std::lock_guard lock(mutex_);
    return last_error_code_;
}

// Returns false in every case so that a caller can record the reason and leave in one statement.
// An empty error clears what an earlier call left behind.
bool WhatsAppSender::fail(const std::string& error, const std::string& code) {
    std::lock_guard lock(mutex_);
    last_error_ = error;
    last_error_code_ = code;
    return false;
}

long WhatsAppSender::child_pid() const {
    std::lock_guard lock(mutex_);
    return child_ ? child_->pid() : -1;
}

bool WhatsAppSender::start(std::chrono::milliseconds timeout) {
    if (is_ready()) return true;

    if (child_alive()) {
        // A child from an earlier start that timed out is still starting on the same profile: a
        // second one would only find the profile in use. Wait for that one instead.
        log()->info("WhatsApp worker is still starting; waiting for it.");
    } else {
        // The previous listener (if any) ended with its child.
        if (listener_.joinable()) listener_.join();
        // The events are cleared only after the old listener was joined. An ending listener may
        // still set ready_, and a late set would make the new start look finished before its child
        // had reported.
        stop_requested_.clear();
        ready_.clear();
        logged_in_.clear();
        {
            std::lock_guard lock(mutex_);
            start_error_.reset();
            state_ = "starting";
        }

        if (!launch_child()) return false;
    }

    // A time-out leaves the child running. Its "ready" event may still arrive later, and another
    // start() then waits for the same child.
    if (!ready_.wait_for(timeout)) {
        log()->error("WhatsApp sender failed to become ready in time.");
        return false;
    }
    // A set ready_ means only that the outcome is known, good or bad. The error is written before
    // ready_ is set, so it can be read reliably here.
    if (auto err = start_error()) {
        log()->error("WhatsApp sender start error: {}", *err);
        return false;
    }
    return true;
}

// Launches the child, gives it its settings, then publishes it in child_ and starts the listener.
// The previous listener must already be joined, and the caller resets ready_ and the start error
// beforehand, since a fast worker may report before this returns.
bool WhatsAppSender::launch_child() {
    Json child_settings = settings;
    // Paths are made absolute here, so their meaning does not depend on the directory in which the
    // worker resolves them.
    child_settings["whatsapp_session_dir"] = text::path_text(absolute_or_same(session_dir));
    child_settings["whatsapp_qr_path"] = text::path_text(qr_path);
    child_settings["whatsapp_headless"] = false;

    platform::ProcessOptions po;
    po.program = options_.program;
    po.args = {WHATSAPP_WORKER_MARKER};
    po.env = options_.env;
    po.pipe_stdin = true;
    po.out = platform::ChildStream::pipe;
    po.err = platform::ChildStream::inherit;
    po.kill_with_parent = true;
    std::string error;
    auto process = platform::Process::start(po, &error);
    if (!process) {
        log()->error("WhatsApp sender start error: {}", error);
        std::lock_guard lock(mutex_);
        start_error_ = error;
        state_ = "not_started";
        return false;
    }
    auto child = std::make_shared<platform::Process>(std::move(*process));
    // The settings travel on the private pipe (they hold the bot token), never on the
    // command line.
    const Json init{{"settings", child_settings}, {"timings", options_.engine_timings}};
    // The settings line is written before the new child is stored in child_. put_command() can
    // reach it only through child_, so no command can get ahead of the settings.
    child->write_line(init.dump(-1, ' ', false, Json::error_handler_t::replace));
    {
        // child_ must be set before the listener thread starts, because _listen_events() takes its
        // child from there once and returns at once when it finds none.
        std::lock_guard lock(mutex_);
        child_ = child;
    }
    listener_ = std::jthread([this] {
        platform::set_current_thread_name("WhatsAppEvents");
        _listen_events();
    });
    return true;
}

void WhatsAppSender::join_restarter() {
    // Taken out under the lock: the listener starts a restart thread only under it, and never
    // once the stop was asked for.
    std::jthread restarter;
    {
        std::lock_guard lock(mutex_);
        restarter = std::move(restarter_);
    }
    // The join happens without mutex_, because restart_worker() needs that lock to finish. A
    // thread cannot join itself, so if this ever runs on the restart thread the handle is detached
    // instead.
    if (restarter.joinable() && restarter.get_id() != std::this_thread::get_id())
        restarter.join();
    else if (restarter.joinable())
        restarter.detach();
}

// Each pass of the loop is one attempt: pause, join the old listener, launch, wait for the report,
// then hand over the waiting requests. "continue" moves on to the next attempt with a longer
// pause, while "break" means a stop was asked for and fails the requests still waiting.
// restarting_ stays true throughout, which keeps the listeners of the attempted workers from
// starting a second restart thread.
void WhatsAppSender::restart_worker() {
    static const std::chrono::milliseconds backoff[] = {1000ms, 5000ms, 30000ms, 120000ms};
    for (;;) {
        int failures = 0;
        {
            std::lock_guard lock(mutex_);
            failures = restart_failures_++;
        }
        // With 100 percent the pauses are 1000, 5000, 30000 and then 120000 ms, as the index stops
        // at 3. With 10 percent the third attempt in a row waits 30000 * 10 / 100 = 3000 ms.
        const auto pause =
            backoff[std::min(failures, 3)] * options_.timings.restart_pause_percent / 100;
        log()->warn("WhatsApp worker ended unexpectedly; starting it again in {} ms",
                    pause.count());
        if (stop_requested_.wait_for(pause)) break;
        // The old listener may set ready_ and the start error on its way out, so it has to be gone
        // before both are reset below. Joining also frees listener_ for the thread that
        // launch_child() creates.
        if (listener_.joinable()) listener_.join();
        ready_.clear();
        {
            std::lock_guard lock(mutex_);
            start_error_.reset();
            state_ = "starting";
        }
        if (!launch_child()) continue;
        const auto until = std::chrono::steady_clock::now() + options_.timings.restart_ready_wait;
        // Waiting in slices of 100 ms lets a stop request end the wait early instead of after the
        // full restart_ready_wait.
        while (!ready_.wait_for(100ms) && !stop_requested_.is_set() &&
               std::chrono::steady_clock::now() < until) {
        }
        if (stop_requested_.is_set()) break;
        if (!ready_.is_set()) {
            // A worker that never reported is ended, so that the next one gets the profile.
            log()->warn("The restarted WhatsApp worker did not report in time; ending it");
            std::lock_guard lock(mutex_);
            // The listener of the terminated child sees restarting_ set and just ends, leaving the
            // requests in pending_ for the next attempt.
            if (child_) child_->terminate();
            continue;
        }
        if (const auto error = start_error()) {
            // A worker that gives up (the session in use, say) ends right after its report.
            const auto gone_by = std::chrono::steady_clock::now() + 1s;
            while (child_alive() && std::chrono::steady_clock::now() < gone_by &&
                   !stop_requested_.wait_for(50ms)) {
            }
            if (stop_requested_.is_set()) break;
            if (!child_alive()) continue;
            // The worker runs but its browser did not start; the worker tries that again itself.
            // The requests that waited fail with the reason instead of waiting for it.
            log()->error("The restarted WhatsApp worker has no browser yet: {}", *error);
            // The reason is recorded before the requests are failed, so that a caller woken by the
            // failure finds it in last_error().
            fail(*error);
            _fail_pending();
        } else {
            // The requests that were waiting when the worker ended go to the new one.
            std::vector<Json> again;
            {
                // The commands are copied so that pending_mutex_ is free during the login wait and
                // the writes below; results and new requests need it meanwhile. A request that
                // timed out has already left the map and is not sent again.
                std::lock_guard lock(pending_mutex_);
                for (const auto& [id, slot] : pending_)
                    if (!slot->resolved) again.push_back(slot->command);
            }
            if (!again.empty()) {
                if (!logged_in_.is_set())
                    logged_in_.wait_for(options_.timings.login_wait_before_send);
                for (const Json& command : again) {
                    log()->info("WhatsApp request {} sent again to the restarted worker",
                                text_member(command, "id"));
                    // The command still carries its first id, so the new worker's result finds the
                    // same slot and the original caller gets the answer.
                    put_command(command);
                }
            }
        }
        // Done, unless the new worker has already ended: its listener saw a restart in progress
        // and left the next one to this thread.
        std::lock_guard lock(mutex_);
        // The check and the clearing of restarting_ share one lock with the listener's own check.
        // A child that ends just before this is caught here, and one that ends just after finds
        // restarting_ false and gets a new restart thread.
        if (child_ && child_->running()) {
            restarting_ = false;
            return;
        }
    }
    {
        std::lock_guard lock(mutex_);
        restarting_ = false;
    }
    _fail_pending();
}

// Asks the worker to end, waits, and terminates it if it does not. With the default timings that
// is up to 15 s for its own end and 5 s after the termination. It joins the listener, so it must
// not be called from that thread.
void WhatsAppSender::stop() {
    // Set before anything else, so that the listener does not take the child's coming end for a
    // crash and start it again.
    stop_requested_.set();
    join_restarter();
    put_command(Json{{"op", "stop"}});
    {
        // The end of the queue after "stop" also ends a child that is still booting.
        std::lock_guard lock(mutex_);
        if (child_) child_->close_stdin();
    }

    std::shared_ptr<platform::Process> child;
    {
        std::lock_guard lock(mutex_);
        child = child_;
    }
    if (child) {
        // Polls every 20 ms without holding mutex_ between looks, so other callers can still read
        // the state while the child is ending.
        const auto wait_end = [&](std::chrono::milliseconds limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (child_alive()) {
                if (std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(20ms);
            }
            return true;
        };
        if (!wait_end(options_.timings.stop_wait)) {
            {
                std::lock_guard lock(mutex_);
                child->terminate();
            }
            wait_end(options_.timings.terminate_wait);
        }
    }
    if (listener_.joinable()) listener_.join();
    {
        // child_ goes before the waiting requests are failed. A request arriving from now on is
        // refused for want of a child, so none can enter the map after it was emptied and wait out
        // its time-out.
        std::lock_guard lock(mutex_);
        child_.reset();
    }
    _fail_pending();
    ready_.clear();
    logged_in_.clear();
    set_state("not_started");
    log()->info("WhatsApp sender stopped.");
}

// Writing under mutex_ keeps the lines of concurrent callers from mixing. The compact dump holds
// no raw line break, because one inside a caption is escaped by JSON, so a command stays exactly
// one line.
bool WhatsAppSender::put_command(const Json& command) {
    std::lock_guard lock(mutex_);
    if (!child_) return false;
    return child_->write_line(command.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Checks run from the rate limit through the worker, its start error and session state to the
// login and the file, and the first that fails supplies last_error(). Only then is the command
// handed to _request(), which blocks for the answer.
bool WhatsAppSender::send_file(const std::string& address_in, const std::filesystem::path& file,
                               const std::string& caption_in, SendKind kind) {
    bool allowed = false;
    // Both kinds share one key and one budget of 12 calls in 60 seconds. They differ in the
    // limiter function: automatic deliveries use the one that may wait for room.
    if (kind == SendKind::automatic) {
        allowed = options_.allow_waiting ? options_.allow_waiting("whatsapp:send", 12, 60)
                                         : allow_waiting("whatsapp:send", 12, 60);
    } else {
        allowed = options_.allow ? options_.allow("whatsapp:send", 12, 60) : allow("whatsapp:send", 12, 60);
    }
    // Clears the error of an earlier send, so that last_error() afterwards speaks of this call
    // alone.
    fail("");
    if (!allowed) {
        // When the window has room again, in the operator's local time.
        const auto at = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(
                                seconds_until_room("whatsapp:send", 12, 60) + 1));
        // Refused at 09:59:30 with 29.6 s until there is room, the added second gives 10:00:00.6,
        // which the operator reads as 10:00.
        const std::time_t t = std::chrono::system_clock::to_time_t(at);
        std::tm local{};
#ifdef _WIN32
        // The two platforms take their arguments in opposite order. Both fill the caller's own
        // struct, unlike std::localtime, whose shared buffer another thread could overwrite.
        localtime_s(&local, &t);
#else
        localtime_r(&t, &local);
#endif
        const std::string reason =
            fmt::format("Too many WhatsApp sends in the last minute; it will go on at {:02}:{:02}",
                        local.tm_hour, local.tm_min);
        log()->warn("WhatsApp send rate-limited: {}", reason);
        return fail(reason, "rate");
    }
    const std::string address = sanitize_text(Json(address_in), 32);
    const std::string caption = sanitize_caption(Json(caption_in));
    if (!is_ready()) {
        log()->error("WhatsApp sender is not running.");
        return fail("WhatsApp is not running");
    }
    // A start error counts only while there is no login; once the session is logged in, the send
    // goes ahead.
    if (const auto down = start_error(); down && !is_logged_in()) {
        // The worker runs but its browser did not start; it is tried again in the background.
        log()->error("WhatsApp is not up yet: {}", *down);
        return fail(*down);
    }
    const std::string now_state = state();
    if (now_state == "logged_out") {
        // The phone unlinked the session: no login wait, the operator must scan again.
        log()->error("WhatsApp was logged out: scan the QR code again");
        return fail("WhatsApp was logged out: scan the QR code again");
    }
    if (now_state == "other_window") {
        log()->error("WhatsApp is open in another window");
        return fail("WhatsApp is open in another window");
    }
    // This is the normal case shortly after a start, when the worker has reported but the chats
    // have not appeared yet. The wait is 45 s by default.
    if (!is_logged_in()) {
        log()->info("Waiting for WhatsApp login before send...");
        if (!wait_until_logged_in(options_.timings.login_wait_before_send)) {
            log()->error("WhatsApp is not logged in yet. Scan the QR code first.");
            return fail("WhatsApp is not logged in yet. Scan the QR code first.");
        }
    }
    const std::filesystem::path abs = absolute_or_same(file);
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing,
    // so it ends in the plain refusal below.
    if (!std::filesystem::is_regular_file(abs, ec)) {
        log()->error("WhatsApp file not found: {}", text::path_text(abs));
        return fail("WhatsApp file not found: " + text::path_text(abs));
    }
    return _request(Json{{"op", "send_file"},
                         {"chat", whatsapp_phone_digits(address)},
                         {"path", text::path_text(abs)},
                         {"caption", caption}},
                    options_.timings.file_request);
}

// Fails at once without a login, where send_file() would wait for one.
bool WhatsAppSender::send_text(const std::string& address, const std::string& message) {
    if (!is_ready() || !is_logged_in()) {
        log()->error("WhatsApp sender not ready/logged in.");
        return false;
    }
    return _request(
        Json{{"op", "send_text"}, {"chat", whatsapp_phone_digits(address)}, {"message", message}},
        options_.timings.text_request);
}

// Registers a slot, writes the command and waits on the slot's future. False covers a refusal by
// the worker, a time-out, a closed command queue and a stop; the time-out covers the wait for the
// answer only.
bool WhatsAppSender::_request(Json command, std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        if (!child_) return false;
    }
    const std::string id = new_request_id();
    auto slot = std::make_shared<Pending>();
    std::future<bool> answer = slot->promise.get_future();
    {
        std::lock_guard lock(pending_mutex_);
        // The slot is registered before the command is written, as a quick worker could otherwise
        // answer an id that the listener does not know yet.
        pending_[id] = slot;
    }
    command["id"] = id;
    slot->command = command;
    try {
        // Thrown and caught within this function, so that a failed write and a time-out share one
        // path that logs, records the reason and removes the slot.
        if (!put_command(command))
            throw std::runtime_error("the WhatsApp worker's command queue is closed");
        if (answer.wait_for(timeout) != std::future_status::ready) {
            throw std::runtime_error(fmt::format("no answer from the WhatsApp worker within {} s",
                                                 timeout.count() / 1000.0));
        }
        return answer.get();
    } catch (const std::exception& e) {
        log_with_trace(*log(), spdlog::level::err,
                       fmt::format("WhatsApp request failed: {}", e.what()));
        fail(std::string("WhatsApp request failed: ") + e.what());
        std::lock_guard lock(pending_mutex_);
        // Once the slot is gone, a late result finds no match and is ignored, and a restarted
        // worker does not receive the command again.
        pending_.erase(id);
        return false;
    }
}

// A second set_value() on a promise throws, so the flag lets the first outcome win. Both callers
// have taken the slot out of pending_ before they come here.
void WhatsAppSender::resolve(const PendingSlot& slot, bool ok) {
    if (slot->resolved) return;
    slot->resolved = true;
    slot->promise.set_value(ok);
}

// The map is emptied under the lock and the waiting callers are woken outside it. No reason is
// recorded here, so a caller that has one calls fail() first.
void WhatsAppSender::_fail_pending() {
    std::map<std::string, PendingSlot> taken;
    {
        std::lock_guard lock(pending_mutex_);
        taken.swap(pending_);
    }
    for (auto& [id, slot] : taken) resolve(slot, false);
}

// Runs on the listener thread and translates worker events into the events, state and slots that
// other threads wait on. Unknown types are ignored.
void WhatsAppSender::handle_event(const Json& event) {
    const std::string type = text_member(event, "type");
    if (type == "ready") {
        const auto err = event.find("error");
        {
            std::lock_guard lock(mutex_);
            if (err != event.end() && !err->is_null()) {
                start_error_ = text_member(event, "error");
            } else {
                start_error_.reset();
                // The worker came up properly, so the next unexpected end starts again from the
                // shortest pause.
                restart_failures_ = 0;
            }
        }
        const auto li = event.find("logged_in");
        if (li != event.end() && li->is_boolean() && li->get<bool>()) logged_in_.set();
        // Set last, because a thread waiting in start() goes on to read the error and the login
        // right after it wakes.
        ready_.set();
    } else if (type == "logged_in") {
        logged_in_.set();
    } else if (type == "logged_out") {
        logged_in_.clear();
        set_state("logged_out");
    } else if (type == "state") {
        const std::string state = text_member(event, "state");
        // State and start error change under one lock, so no reader sees the new state with the
        // old error. Calling set_state() inside this block would deadlock.
        std::lock_guard lock(mutex_);
        state_ = state;
        // The page is up (its chats, its QR code, another window): a browser that failed to
        // start has come up on one of its later tries, and its start error no longer holds.
        if (state == "waiting_for_qr" || state == "linked" || state == "logged_out" ||
            state == "other_window") {
            start_error_.reset();
            restart_failures_ = 0;
        }
    } else if (type == "result") {
        const std::string id = text_member(event, "id");
        PendingSlot slot;
        {
            std::lock_guard lock(pending_mutex_);
            const auto it = pending_.find(id);
            if (it != pending_.end()) {
                slot = it->second;
                pending_.erase(it);
            }
        }
        const auto ok = event.find("ok");
        const bool sent = ok != event.end() && truthy(*ok);
        // The error is stored before the slot is resolved, since the caller may read last_error()
        // as soon as it wakes. A result without "ok" counts as failed.
        if (slot && !sent) fail(text_member(event, "error"));
        if (slot) resolve(slot, sent);
    }
}

// Reads one child until it ends or a stop is asked for; every new child gets a new listener.
// Keeping its own shared pointer lets it read without holding mutex_.
void WhatsAppSender::_listen_events() {
    std::shared_ptr<platform::Process> child;
    {
        std::lock_guard lock(mutex_);
        child = child_;
    }
    if (!child) return;
    std::string line;
    while (!stop_requested_.is_set()) {
        // The limited read lets the loop notice a stop request within one listen_poll, 500 ms by
        // default, even when the worker is silent.
        const platform::ReadStatus got = child->read_line(line, options_.timings.listen_poll);
        if (got == platform::ReadStatus::line) {
            Json event = parse_json_bounded<Json>(line);
            if (event.is_object()) {
                // An exception leaving a thread function would end the whole process, so a bad
                // event is logged and the next line is read.
                try {
                    handle_event(event);
                } catch (const std::exception& e) {
                    log_with_trace(*log(), spdlog::level::err,
                                   fmt::format("WhatsApp event failed: {}", e.what()));
                }
            }
            // Whether the child still runs is looked at only when no line was read, so the last
            // events of a worker that just ended are handled before its end is.
            continue;
        }
        if (child_alive()) {
            // The queue closed but the child still runs: look again after a pause.
            if (got == platform::ReadStatus::closed)
                stop_requested_.wait_for(options_.timings.listen_poll);
            continue;
        }
        if (!ready_.is_set()) {
            {
                std::lock_guard lock(mutex_);
                start_error_ = "WhatsApp process exited unexpectedly";
            }
            // Wakes a start() that would otherwise wait out its time-out for a worker that is
            // already gone.
            ready_.set();
        }
        set_state("crashed");
        fail("The WhatsApp worker ended unexpectedly");
        if (options_.timings.restart_pause_percent > 0 && !stop_requested_.is_set()) {
            // Started again on a thread of its own; the requests wait for the new worker. A
            // restart already in progress (it started this worker) tries again itself.
            std::lock_guard lock(mutex_);
            // The stop flag is read again under mutex_, the lock under which join_restarter()
            // takes the thread. Either the flag is seen here or the new thread is found there, so
            // none is left behind.
            if (!restarting_ && !stop_requested_.is_set()) {
                restarting_ = true;
                // Assigning over an earlier restart thread joins it. That one released mutex_ when
                // it cleared restarting_, so the join cannot deadlock on the lock held here.
                restarter_ = std::jthread([this] {
                    platform::set_current_thread_name("WhatsAppRestart");
                    restart_worker();
                });
            }
        } else {
            // Nobody will answer the requests still waiting: fail them now rather than at their
            // time-outs.
            _fail_pending();
        }
        break;
    }
}

}  // namespace zovik
