#pragma once
// The WhatsApp facade of a gateway or panel process: it starts the WhatsApp worker child (this
// program's own executable with the worker marker), sends it commands as one JSON object per line
// on its standard input, reads its events from its standard output on the "WhatsAppEvents"
// listener thread, and gives its callers a plain true or false per request.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "runtime/event.h"
#include "senders/send_kind.h"

namespace zovik {

namespace platform {
class Process;
}

// Pauses and time-outs of the facade. The defaults are the production values; tests shrink them.
struct WhatsAppSenderTimings {
    using ms = std::chrono::milliseconds;
    ms login_wait_before_send{45000};  // send_file waits this long for a pending login
    ms file_request{180000};           // a send_file command's answer
    ms text_request{60000};            // a send_text command's answer
    ms stop_wait{15000};               // the child's own end after "stop"
    ms terminate_wait{5000};           // the child's end after it was terminated
    ms listen_poll{500};               // one read of the event queue
    // A worker that ended on its own is started again after 1 s, 5 s, 30 s, then every 2 min;
    // this scales those pauses (tests shrink them), 0 turns the restart off.
    int restart_pause_percent = 100;
    ms restart_ready_wait{60000};  // a restarted worker's start
};

using WhatsAppAllowFn = std::function<bool(std::string_view key, int max_calls, double window_sec)>;

struct WhatsAppSenderOptions {
    // The worker's executable; empty: this program's own executable.
    std::filesystem::path program;
    // Extra environment of the child (set, or removed when absent).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Engine pause and time-out overrides handed to the child (milliseconds by member name of the
    // engine's timings); empty: the engine's own values.
    Json engine_timings = Json::object();
    WhatsAppSenderTimings timings;
    WhatsAppAllowFn allow;  // empty: the process-wide rate limiter
    // For automatic deliveries; empty: allow_waiting of the process-wide rate limiter.
    WhatsAppAllowFn allow_waiting;
};

class WhatsAppSender {
  public:
    // A facade on a private copy of `settings`; starts nothing.
    explicit WhatsAppSender(const Json& settings = Json::object(),
                            WhatsAppSenderOptions options = {});
    virtual ~WhatsAppSender();
    WhatsAppSender(const WhatsAppSender&) = delete;
    WhatsAppSender& operator=(const WhatsAppSender&) = delete;

    // True when the child reported `ready`, exists and is alive.
    virtual bool is_ready() const;
    virtual bool is_logged_in() const;
    bool wait_until_logged_in(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // True when the child is running (the login may still be pending).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void stop();

    // True when the worker reports the file sent. Blocks for at most the login wait plus the file
    // request's time-out; an automatic delivery may first wait up to one rate window.
    virtual bool send_file(const std::string& address, const std::filesystem::path& file,
                           const std::string& caption = "", SendKind kind = SendKind::operator_request);
    bool send_text(const std::string& address, const std::string& message);

    // The error of the last start, if it failed with one.
    std::optional<std::string> start_error() const;
    // What the WhatsApp session is doing: "not_started", "starting", "waiting_for_qr", "linked",
    // "logged_out", "other_window" or "crashed" (restarting).
    virtual std::string state() const;
    // Why the last send on this facade failed, in words for the operator, and its code ("rate"
    // for a refused rate, else empty); both empty after a send that went out.
    std::string last_error() const;
    std::string last_error_code() const;
    // The child's process id while one runs, else -1.
    long child_pid() const;

    bool _request(Json command, std::chrono::milliseconds timeout);
    void _listen_events();
    void _fail_pending();

    const Json settings;
    const std::filesystem::path session_dir;
    const std::filesystem::path qr_path;
    const bool headless = false;

  private:
    struct Pending {
        std::promise<bool> promise;
        bool resolved = false;
        Json command;  // sent again to a restarted worker
    };
    using PendingSlot = std::shared_ptr<Pending>;

    bool child_alive() const;
    // Starts the worker child and its listener; false with the start error set when it could not.
    bool launch_child();
    // Starts a worker that ended on its own again, with back-off, and hands it the requests that
    // were still waiting; runs on the restart thread.
    void restart_worker();
    // Ends the restart thread, if any (after stop_requested_ was set).
    void join_restarter();
    bool put_command(const Json& command);
    void handle_event(const Json& event);
    static void resolve(const PendingSlot& slot, bool ok);

    WhatsAppSenderOptions options_;

    ManualResetEvent ready_;
    ManualResetEvent logged_in_;
    ManualResetEvent stop_requested_;

    // Guards the child handle, the listener and the start error (never held across a wait).
    mutable std::mutex mutex_;
    std::shared_ptr<platform::Process> child_;
    std::optional<std::string> start_error_;
    std::string state_ = "not_started";
    std::string last_error_, last_error_code_;
    bool restarting_ = false;   // a restart thread is at work
    int restart_failures_ = 0;  // restarts since the last worker that came up; sets the pause
    bool fail(const std::string& error, const std::string& code = "");
    void set_state(const std::string& state);

    std::mutex pending_mutex_;
    std::map<std::string, PendingSlot> pending_;

    std::jthread restarter_;
    std::jthread listener_;  // declared last: it ends before the members it uses
};

}  // namespace zovik
