#pragma once
// Requests from the control panel to the running gateway for WhatsApp work, as small JSON files in
// the ipc folder: the caller writes "<id>.req.json" and polls for "<id>.res.json"; the gateway's
// "WhatsAppIPC" thread answers with its WhatsApp sender. Both files are written whole (temporary
// file and rename), so neither side ever reads half a file. No answer in time means, for the
// caller, that the gateway is not running.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/event.h"

namespace zovik {

class WhatsAppSender;

// Where the files live and how often each side looks; the defaults are the production values.
struct WaIpcOptions {
    std::filesystem::path dir;  // empty: IPC_DIR
    std::chrono::milliseconds answer_poll{150};
    std::chrono::milliseconds pass_pause{250};
    std::chrono::milliseconds list_retry{400};
    std::chrono::milliseconds login_wait{60000};  // a send waits this long for a pending login
};

// The folder, created (private to the user) when missing.
std::filesystem::path _dir(const WaIpcOptions& options = {});

// Caller side. Each gives the gateway's answer object, or nothing when the gateway did not answer
// within the time-out (it is then taken as not running, and the request is withdrawn).
std::optional<Json> _call(const Json& request, std::chrono::milliseconds timeout,
                          const WaIpcOptions& options = {});
// {"ok": true, "ready": ..., "logged_in": ..., "error": ...}
std::optional<Json> query_status(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(4000),
    const WaIpcOptions& options = {});
// {"ok": true, "sent": n, "message": ...} or {"ok": false, "message": ...}
std::optional<Json> send_files(const std::string& address, const std::vector<std::string>& paths,
                               const std::string& caption = "",
                               std::chrono::milliseconds timeout = std::chrono::seconds(120),
                               const WaIpcOptions& options = {});

// Gateway side.
using GetWhatsApp = std::function<std::shared_ptr<WhatsAppSender>()>;

// The answer to one request, with the sender `get_whatsapp` gives now.
Json _handle(const Json& request, const GetWhatsApp& get_whatsapp,
             const WaIpcOptions& options = {});

// The running "WhatsAppIPC" thread. It serves until the stop signal is set (looked at before each
// pass over the folder) and never keeps the process alive.
class WaIpcWorker {
  public:
    ~WaIpcWorker();
    // Waits up to `timeout` for the thread to finish its pass; true when it has ended. After this
    // the worker no longer looks at the stop signal it was given.
    bool stop_and_wait(std::chrono::milliseconds timeout);

  private:
    friend std::shared_ptr<WaIpcWorker> start_worker(GetWhatsApp, ManualResetEvent&, WaIpcOptions);
    struct State;
    std::shared_ptr<State> state_;
};

std::shared_ptr<WaIpcWorker> start_worker(GetWhatsApp get_whatsapp, ManualResetEvent& stop_event,
                                          WaIpcOptions options = {});

}  // namespace zovik
