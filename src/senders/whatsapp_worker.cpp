#include "senders/whatsapp_worker.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/file_lock.h"
#include "platform/stdio_channel.h"
#include "platform/thread_name.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/text.h"
#include "runtime/json_limit.h"
#include "senders/whatsapp_engine.h"

namespace zovik {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("whatsapp_worker"); }

// A path setting when present and absolute, else the fallback.
std::filesystem::path absolute_setting(const Json& settings, const char* key,
                                       const std::filesystem::path& fallback) {
    const auto it = settings.find(key);
    if (it != settings.end() && it->is_string()) {
        const std::filesystem::path p = text::to_path(it->get<std::string>());
        if (p.is_absolute()) return p;
    }
    return fallback;
}

void apply_timings(WhatsAppTimings& t, const Json& overrides) {
    using ms = std::chrono::milliseconds;
    static const std::pair<const char*, ms WhatsAppTimings::*> durations[] = {
        {"boot_pause", &WhatsAppTimings::boot_pause},
        {"login_wait", &WhatsAppTimings::login_wait},
        {"open_chat_search", &WhatsAppTimings::open_chat_search},
        {"open_chat_url", &WhatsAppTimings::open_chat_url},
        {"message_box_wait", &WhatsAppTimings::message_box_wait},
        {"after_attach_click", &WhatsAppTimings::after_attach_click},
        {"after_document_click", &WhatsAppTimings::after_document_click},
        {"file_input_wait", &WhatsAppTimings::file_input_wait},
        {"preview_interval", &WhatsAppTimings::preview_interval},
        {"before_send_click", &WhatsAppTimings::before_send_click},
        {"click_timeout", &WhatsAppTimings::click_timeout},
        {"confirm_interval", &WhatsAppTimings::confirm_interval},
        {"after_preview_closed", &WhatsAppTimings::after_preview_closed},
        {"poll_interval", &WhatsAppTimings::poll_interval},
        {"qr_poll", &WhatsAppTimings::qr_poll},
        {"browser_start", &WhatsAppTimings::browser_start},
        {"command_timeout", &WhatsAppTimings::command_timeout},
        {"upload_base", &WhatsAppTimings::upload_base},
        {"upload_per_mb", &WhatsAppTimings::upload_per_mb},
        {"upload_max", &WhatsAppTimings::upload_max},
        {"resend_wait", &WhatsAppTimings::resend_wait},
    };
    static const std::pair<const char*, int WhatsAppTimings::*> counts[] = {
        {"preview_looks", &WhatsAppTimings::preview_looks},
        {"confirm_looks", &WhatsAppTimings::confirm_looks},
        {"restart_pause_percent", &WhatsAppTimings::restart_pause_percent},
    };
    if (!overrides.is_object()) return;
    for (const auto& [name, member] : durations) {
        const auto it = overrides.find(name);
        if (it != overrides.end() && it->is_number()) t.*member = ms(it->get<long long>());
    }
    for (const auto& [name, member] : counts) {
        const auto it = overrides.find(name);
        if (it != overrides.end() && it->is_number()) t.*member = it->get<int>();
    }
}

// The commands read ahead of the engine on a thread of their own, so that a parent that closes
// the queue while the engine boots is noticed at once. The thread may outlive the reader (it
// blocks on the queue until the process ends), so it owns the shared state.
class CommandReader {
  public:
    // Starts the reading thread; `on_close_while_booting` runs on it when the queue closes
    // before serving began.
    CommandReader(std::function<std::optional<Json>()> read,
                  std::function<void()> on_close_while_booting)
        : state_(std::make_shared<State>()) {
        // The lambda holds its own shared_ptr to the state and never touches `this`, because the
        // detached thread can still be blocked in read() after the CommandReader is gone.
        std::thread([state = state_, read = std::move(read),
                     on_close = std::move(on_close_while_booting)] {
            platform::set_current_thread_name("WhatsAppCommands");
            for (;;) {
                // Read before the mutex is taken: holding it through a blocking read would keep
                // next() from handing out commands that are already queued.
                std::optional<Json> cmd = read();
                std::unique_lock lock(state->mutex);
                if (!cmd) {
                    state->closed = true;
                    state->cv.notify_all();
                    // `serving` is tested under the same mutex that next() holds while setting it,
                    // so a close is seen by exactly one side: by on_close before the first next(),
                    // or by next() through `closed` afterwards. The lock is released first so that
                    // the callback does not run with the mutex held.
                    if (!state->serving) {
                        lock.unlock();
                        on_close();
                    }
                    return;
                }
                state->queue.push_back(std::move(*cmd));
                state->cv.notify_all();
            }
        }).detach();
    }

    // Blocks until a command is queued or the input is closed. The first call also ends the
    // booting phase, after which a close no longer triggers on_close. Emptiness is tested after
    // the wait, not `closed`, so commands that arrived before the close are still delivered: with
    // two queued at the close, two calls return them and the third returns nullopt.
    std::optional<Json> next() {
        std::unique_lock lock(state_->mutex);
        state_->serving = true;
        state_->cv.wait(lock, [&] { return state_->closed || !state_->queue.empty(); });
        if (state_->queue.empty()) return std::nullopt;
        Json cmd = std::move(state_->queue.front());
        state_->queue.pop_front();
        return cmd;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Json> queue;
        bool closed = false;
        bool serving = false;
    };
    std::shared_ptr<State> state_;
};

// The gateway and the engine use different JSON types, so values cross as text. The replace
// handler substitutes invalid UTF-8 bytes, where the default handler would make dump() throw.
EngineJson to_engine(const Json& value) {
    return EngineJson::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json from_engine(const EngineJson& value) {
    return Json::parse(value.dump(-1, ' ', false, EngineJson::error_handler_t::replace));
}

Json ready_event(bool logged_in, const std::optional<std::string>& error) {
    return Json{{"type", "ready"},
                {"logged_in", logged_in},
                {"error", error ? Json(*error) : Json(nullptr)}};
}

}  // namespace

bool is_whatsapp_worker(int argc, char** argv) {
    // Only the first argument counts and it must match the marker exactly; the marker in a later
    // position does not select the worker role.
    return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == WHATSAPP_WORKER_MARKER;
}

void _whatsapp_process_main(const WorkerQueues& queues, const Json& settings, const Json& timings) {
    platform::set_current_thread_name("WhatsAppSender");
    setup_logger();

    WhatsAppEngineOptions options;
    options.profile_dir =
        absolute_setting(settings, "whatsapp_session_dir", paths().WHATSAPP_SESSION_DIR);
    options.qr_path = absolute_setting(settings, "whatsapp_qr_path", paths().WHATSAPP_QR_PATH);
    options.headless = false;  // the window is always visible, whatever the settings say
    options.selectors_dir = paths().DATA_DIR;
    const auto browser = settings.find("whatsapp_browser_path");
    if (browser != settings.end() && browser->is_string()) {
        options.browser_path = text::to_path(browser->get<std::string>());
    }
    // The payload is wrapped as a JSON string, so _write_qr_payload treats it as text and not as
    // raw image bytes.
    options.write_qr = [](const std::string& payload, const std::filesystem::path& dest) {
        return _write_qr_payload(Json(payload), dest);
    };
    apply_timings(options.timings, timings);

    // One browser per profile: a second Chromium on a profile in use exits at once, so the
    // profile is guarded by a lock that ends with this process.
    std::error_code ec;
    // The folder has to exist before the lock file can be created inside it. A folder that is
    // already there is not an error.
    std::filesystem::create_directories(options.profile_dir, ec);
    // Declared before the reader and the engine, so it is destroyed after both and the profile
    // stays locked until engine.stop() has run.
    auto lock = platform::FileLock::try_acquire(options.profile_dir / WHATSAPP_SESSION_LOCK_FILE);
    if (!lock) {
        log()->error("{}: {}", WHATSAPP_SESSION_IN_USE, text::path_text(options.profile_dir));
        queues.put_event(ready_event(false, std::string(WHATSAPP_SESSION_IN_USE)));
        return;
    }

    CommandReader reader(queues.next_command, [] {
        // The parent went away while the engine was starting: end now; the browser follows when
        // its pipe closes.
        log()->info("WhatsApp worker input closed during start-up; exiting.");
        // _Exit runs no destructors or exit handlers. This is called on the reader thread while
        // the main thread may still be inside boot(), so a normal exit would tear down objects
        // that are in use.
        std::_Exit(0);
    });

    // `options` is moved from here, so every setting and timing has to be applied above. `queues`
    // is captured by reference and belongs to the caller, which keeps it until this function
    // returns.
    _WhatsAppEngine engine(std::move(options), [&queues](const EngineJson& event) {
        queues.put_event(from_engine(event));
    });
    try {
        engine.boot();
        // A start error that boot() records without throwing travels in this event, and serving
        // begins all the same.
        queues.put_event(ready_event(engine.logged_in(), engine.start_error()));
        engine.serve([&reader]() -> std::optional<EngineJson> {
            std::optional<Json> cmd = reader.next();
            if (!cmd) return std::nullopt;
            return to_engine(*cmd);
        });
    } catch (const std::exception& e) {
        // Reached from boot() and from serve() alike, so a failure while serving sends a ready
        // event with logged_in false after the one already sent.
        log_with_trace(*log(), spdlog::level::err,
                       fmt::format("WhatsApp worker failed: {}", e.what()));
        queues.put_event(ready_event(false, std::string(e.what())));
    }
    // Runs after a normal end and after a failure. Whatever stop() throws is dropped, so it cannot
    // escape this function and change the exit code.
    try {
        engine.stop();
    } catch (...) {
    }
}

int run_whatsapp_worker() {
    std::string error;
    auto channel = platform::StdioChannel::take(&error);
    if (!channel) {
        setup_logger();
        log()->error("WhatsApp worker cannot use its queues: {}", error);
        return 1;
    }
    auto shared = std::make_shared<platform::StdioChannel>(std::move(*channel));
    auto write_mutex = std::make_shared<std::mutex>();

    const std::optional<std::string> first = shared->read_line();
    if (!first) return 0;  // the parent closed the queue before saying anything
    const Json init = parse_json_bounded<Json>(*first);
    const Json settings =
        init.is_object() && init.contains("settings") && init["settings"].is_object()
            ? init["settings"]
            : Json::object();
    const Json timings =
        init.is_object() && init.contains("timings") ? init["timings"] : Json::object();

    WorkerQueues queues;
    queues.put_event = [shared, write_mutex](const Json& event) {
        std::lock_guard lock(*write_mutex);
        shared->write_line(event.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    queues.next_command = [shared]() -> std::optional<Json> {
        for (;;) {
            std::optional<std::string> line = shared->read_line();
            if (!line) return std::nullopt;
            if (text::trim(*line).empty()) return Json::object();  // an empty message means stop
            Json cmd = parse_json_bounded<Json>(*line);
            if (cmd.is_object()) return cmd;
            log()->warn("WhatsApp worker ignored a command that is not a JSON object");
        }
    };
    _whatsapp_process_main(queues, settings, timings);
    return 0;
}

}  // namespace zovik
