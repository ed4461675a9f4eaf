/*
 * Passes WhatsApp work between two processes through paired files in one folder. On the asking
 * side, query_status and send_files build a request for _call, which writes it under a new id and
 * polls for the answer of the same id. On the gateway side, a detached thread lists the waiting
 * requests on each pass, turns each one into a reply through _handle, writes the answer and then
 * deletes the request. That thread and the WaIpcWorker handle share one State, which carries the
 * options, the stop signals and the mark that the thread has ended.
 */
#include "senders/wa_ipc.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/env.h"
#include "platform/replace_file.h"
#include "platform/thread_name.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/text.h"
#include "runtime/json_limit.h"
#include "senders/request_id.h"
#include "senders/whatsapp_sender.h"

namespace zovik {

namespace {

namespace fs = std::filesystem;

// The worker finds requests by this ending alone, so a file renamed to end in anything else is out
// of its sight.
constexpr std::string_view REQUEST_SUFFIX = ".req.json";
constexpr std::string_view ANSWER_SUFFIX = ".res.json";

std::shared_ptr<spdlog::logger> log() { return get_logger("wa_ipc"); }

// Invalid UTF-8 in a string becomes the replacement character; with the default handler dump would
// throw, and one bad file name or error text would lose the whole message.
std::string one_line(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A missing or null member reads as empty text, and a member of another type as its JSON text, so
// {"address": 4912} gives "4912" instead of a type error.
std::string text_of(const Json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return one_line(*it);
}

Json not_ok(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

}  // namespace

// The worker comes through here on every pass, so a folder deleted while the gateway runs is made
// again.
fs::path _dir(const WaIpcOptions& options) {
    const fs::path dir = options.dir.empty() ? paths().IPC_DIR : options.dir;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) platform::create_private_dirs(dir);
    return dir;
}

// The id set here replaces one the request already had, and a request that is not an object is
// sent as an object holding just the id. A failed write returns at once, without waiting out the
// timeout.
std::optional<Json> _call(const Json& request, std::chrono::milliseconds timeout,
                          const WaIpcOptions& options) {
    const fs::path dir = _dir(options);
    const std::string id = new_request_id();
    const fs::path req_path = dir / (id + std::string(REQUEST_SUFFIX));
    const fs::path res_path = dir / (id + std::string(ANSWER_SUFFIX));
    Json body = request.is_object() ? request : Json::object();
    body["id"] = id;
    std::string error;
    if (!platform::write_file_atomic(req_path, one_line(body), &error)) {
        log()->warn("WhatsApp request could not be written: {}", error);
        return std::nullopt;
    }
    std::optional<Json> answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The folder is looked at before the clock, so even a zero timeout gets one look and there is
    // a last look after the final sleep.
    for (;;) {
        std::error_code ec;
        if (fs::exists(res_path, ec)) {
            // An answer that cannot be opened yet (on Windows, while the gateway's rename puts it
            // in place) is read at the next look; only one read whole and not JSON is invalid.
            if (const std::optional<std::string> content = platform::read_whole_file(res_path)) {
                Json parsed = parse_json_bounded<Json>(*content);
                // Broken text becomes a failure object, because an empty result would tell the
                // caller that the gateway is not running. Valid JSON that is no object, such as
                // [1], does end the wait with an empty result.
                if (parsed.is_discarded()) parsed = not_ok("Invalid gateway response");
                remove_quietly(res_path);
                if (parsed.is_object()) answer = std::move(parsed);
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // The sleep is cut to the time left: with 150 ms looks and 100 ms to go, it sleeps 100 ms.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(options.answer_poll, deadline - now));
    }
    // Withdraws a request the gateway has not taken up.
    remove_quietly(req_path);
    return answer;
}

std::optional<Json> query_status(std::chrono::milliseconds timeout, const WaIpcOptions& options) {
    return _call(Json{{"action", "status"}}, timeout, options);
}

// The answer is written only after the last file was tried, so the timeout has to cover a possible
// login wait and all the uploads together.
std::optional<Json> send_files(const std::string& address, const std::vector<std::string>& paths,
                               const std::string& caption, std::chrono::milliseconds timeout,
                               const WaIpcOptions& options) {
    return _call(
        Json{{"action", "send"}, {"address", address}, {"paths", paths}, {"caption", caption}},
        timeout, options);
}

Json _handle(const Json& request, const GetWhatsApp& get_whatsapp, const WaIpcOptions& options) {
    const std::string action = text_of(request, "action");
    // A status request never waits for a login, and its "ok" is true even without a sender; the
    // other members tell what is missing.
    if (action == "status") {
        const std::shared_ptr<WhatsAppSender> wa = get_whatsapp ? get_whatsapp() : nullptr;
        return Json{{"ok", true},
                    {"ready", wa ? wa->is_ready() : false},
                    {"logged_in", wa ? wa->is_logged_in() : false},
                    // The browser's start error while it is being tried again.
                    {"error", wa ? wa->start_error().value_or("") : "WhatsApp is not running"},
                    {"state", wa ? wa->state() : std::string("not_started")}};
    }
    if (action != "send") return not_ok("Unknown action: " + action);

    // The sender is fetched anew for each request, and this shared pointer keeps it alive until
    // the send is over.
    const std::shared_ptr<WhatsAppSender> wa = get_whatsapp ? get_whatsapp() : nullptr;
    if (!wa || !wa->is_ready()) return not_ok("WhatsApp is not running on the gateway");
    // A browser that did not start is being tried again: no login is coming before that.
    if (const auto down = wa->start_error(); down && !wa->is_logged_in()) return not_ok(*down);
    // This wait blocks the worker thread, so requests behind this one stay unanswered until the
    // login comes or login_wait runs out.
    if (!wa->is_logged_in() && !wa->wait_until_logged_in(options.login_wait)) {
        return not_ok("WhatsApp is not linked. Open Settings and scan the QR code.");
    }
    const std::string address = text::trim(text_of(request, "address"));
    const std::string caption = text_of(request, "caption");
    int sent = 0;
    std::string last_error, last_code;
    const auto paths_it = request.find("paths");
    // Entries that are not text, are empty or name no regular file are skipped without setting an
    // error. The same caption goes with each file, and a failure does not stop the files after it.
    if (paths_it != request.end() && paths_it->is_array()) {
        for (const Json& entry : *paths_it) {
            if (!entry.is_string() || entry.get<std::string>().empty()) continue;
            const fs::path file = text::to_path(entry.get<std::string>());
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            if (wa->send_file(address, file, caption)) ++sent;
            else if (!wa->last_error().empty())
                last_error = wa->last_error(), last_code = wa->last_error_code();
        }
    }
    // The rate limit is reported with its code only when nothing was sent and the last recorded
    // failure was the limit. If one file got through before it, the answer is a success with the
    // count 1.
    if (sent == 0 && last_code == "rate") {
        Json answer = not_ok(last_error);
        answer["code"] = last_code;
        return answer;
    }
    // A request whose paths are missing or all skipped ends here too.
    if (sent == 0) {
        return not_ok(
            "WhatsApp send failed. If the browser closed, restart the gateway from the tray and "
            "try again.");
    }
    return Json{
        {"ok", true}, {"sent", sent}, {"message", fmt::format("WhatsApp sent ({} file(s))", sent)}};
}

// Owned jointly by the worker handle and the detached thread, so it stays valid for a thread that
// is still in a pass after the handle is gone.
struct WaIpcWorker::State {
    GetWhatsApp get_whatsapp;
    WaIpcOptions options;
    std::mutex mutex;
    ManualResetEvent* external_stop = nullptr;  // null once released
    ManualResetEvent own_stop;
    ManualResetEvent done;

    // The lock is held while the outside event is read, so stop_and_wait cannot release it between
    // the null test and the use.
    bool stopping() {
        std::lock_guard lock(mutex);
        return own_stop.is_set() || (external_stop && external_stop->is_set());
    }

    // The request files of the folder in the order they arrived (oldest first, by name within
    // one tick of the clock); absent when the folder cannot be listed.
    std::optional<std::vector<fs::path>> requests(const fs::path& dir) {
        std::vector<fs::path> out;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::nullopt;
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            // The name must be longer than the suffix, so a bare ".req.json" is ignored and answer
            // can cut the suffix off and still have an id left.
            if (name.size() > REQUEST_SUFFIX.size() && name.ends_with(REQUEST_SUFFIX))
                out.push_back(entry.path());
        }
        std::vector<std::pair<fs::file_time_type, fs::path>> timed;
        for (auto& p : out) {
            std::error_code tec;
            // The error code keeps a request withdrawn since the listing from throwing here and
            // ending the pass.
            timed.emplace_back(fs::last_write_time(p, tec), std::move(p));
        }
        std::sort(timed.begin(), timed.end());
        out.clear();
        for (auto& [t, p] : timed) out.push_back(std::move(p));
        return out;
    }

    void answer(const fs::path& req_path) {
        const std::optional<std::string> content = platform::read_whole_file(req_path);
        const Json request =
            content ? parse_json_bounded<Json>(*content) : Json(Json::value_t::discarded);
        if (!request.is_object()) {
            // A broken request gets no answer. It is set aside (not read again, kept for a look)
            // when its text cannot be read as a request.
            if (content && request.is_discarded()) {
                // The added ending takes the file out of the listing: "a.req.json" becomes
                // "a.req.json.unreadable". If the move fails, the request is deleted below, or it
                // would be read again on each pass.
                fs::path aside = req_path;
                aside += ".unreadable";
                std::string error;
                const bool moved = platform::replace_file(req_path, aside, &error);
                log()->warn("Unreadable WhatsApp IPC request {} set aside as {}",
                            req_path.filename().string(),
                            moved ? aside.filename().string() : "(could not be moved: " + error + ")");
                if (moved) return;
            }
            remove_quietly(req_path);
            return;
        }
        Json reply;
        try {
            // An exception becomes a failure answer, so the caller learns the reason instead of
            // waiting for its timeout.
            reply = _handle(request, get_whatsapp, options);
        } catch (const std::exception& e) {
            log_with_trace(*log(), spdlog::level::err,
                           fmt::format("WhatsApp IPC request failed: {}", e.what()));
            reply = not_ok(std::string("WhatsApp request failed: ") + e.what());
        }
        // The answer is named by the request's id only when that is a request id: the member is
        // outside input and must not steer the file out of the folder.
        std::string id = text_of(request, "id");
        // Without a valid id the answer takes the request file's own name: "abc.req.json" has 12
        // characters, less 9 for the suffix leaves "abc".
        if (!is_request_id(id)) {
            const std::string name = req_path.filename().string();
            id = name.substr(0, name.size() - REQUEST_SUFFIX.size());
        }
        std::string error;
        try {
            if (!platform::write_file_atomic(
                    req_path.parent_path() / (id + std::string(ANSWER_SUFFIX)), one_line(reply),
                    &error)) {
                throw std::runtime_error(error);
            }
            std::error_code ec;
            // remove gives false without an error code when the file is already gone, as after the
            // caller withdrew it; only a real error is logged.
            if (!fs::remove(req_path, ec) && ec)
                throw std::runtime_error("cannot delete the request: " + ec.message());
        } catch (const std::exception& e) {
            log_with_trace(*log(), spdlog::level::err,
                           fmt::format("WhatsApp IPC write failed: {}", e.what()));
        }
    }

    void run() {
        while (!stopping()) {
            try {
                const fs::path dir = _dir(options);
                const auto files = requests(dir);
                if (!files) {
                    // Both pauses wait on own_stop, so stop_and_wait cuts them short, while the
                    // outside signal is noticed only once the pause is over.
                    own_stop.wait_for(options.list_retry);
                    continue;
                }
                for (const fs::path& f : *files) answer(f);
            } catch (const std::exception& e) {
                // A failed pass is logged and the loop goes on, since an exception leaving the
                // thread would end the process.
                log_with_trace(*log(), spdlog::level::err,
                               fmt::format("WhatsApp IPC pass failed: {}", e.what()));
            }
            own_stop.wait_for(options.pass_pause);
        }
        done.set();
    }
};

// The zero timeout signals the stop without blocking; the thread then ends by itself on its own
// share of the state.
WaIpcWorker::~WaIpcWorker() {
    if (state_) stop_and_wait(std::chrono::milliseconds(0));
}

bool WaIpcWorker::stop_and_wait(std::chrono::milliseconds timeout) {
    {
        // The outside event is let go before the wait, so its owner may destroy it after this call
        // even when the result is false.
        std::lock_guard lock(state_->mutex);
        state_->external_stop = nullptr;
    }
    state_->own_stop.set();
    return state_->done.wait_for(timeout);
}

std::shared_ptr<WaIpcWorker> start_worker(GetWhatsApp get_whatsapp, ManualResetEvent& stop_event,
                                          WaIpcOptions options) {
    auto worker = std::shared_ptr<WaIpcWorker>(new WaIpcWorker());
    // The thread captures this state and not the worker, so dropping the last handle still runs
    // the destructor, which stops the thread.
    worker->state_ = std::make_shared<WaIpcWorker::State>();
    worker->state_->get_whatsapp = std::move(get_whatsapp);
    worker->state_->options = std::move(options);
    // Only the address is kept: the event must outlive the worker or the first call of
    // stop_and_wait.
    worker->state_->external_stop = &stop_event;
    // Detached: a send in progress must not keep the process alive at shutdown.
    std::thread([state = worker->state_] {
        platform::set_current_thread_name("WhatsAppIPC");
        state->run();
    }).detach();
    return worker;
}

}  // namespace zovik
