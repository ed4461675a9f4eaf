#pragma once
// The WhatsApp worker child: this program's own executable started with WHATSAPP_WORKER_MARKER.
// Its standard input carries the parent's commands and its standard output the events back, one
// JSON object per line. The first line from the parent is {"settings": {...}, "timings": {...}}.
// The child runs the WhatsApp Web engine on its main thread and ends when its input closes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/config.h"

namespace zovik {

inline constexpr const char* WHATSAPP_WORKER_MARKER = "--zovik-whatsapp-worker";

// The start error of a worker whose profile folder is locked by another worker.
inline constexpr const char* WHATSAPP_SESSION_IN_USE =
    "WhatsApp session is in use by another process";

// The lock file a worker holds in its profile folder for as long as it runs.
inline constexpr const char* WHATSAPP_SESSION_LOCK_FILE = "zovik_worker.lock";

// True when the process's arguments are the worker marker's.
bool is_whatsapp_worker(int argc, char** argv);

// The child's two queue ends: a blocking read of the next command (absent when the parent closed
// the queue) and a put of one event (safe from any thread).
struct WorkerQueues {
    std::function<std::optional<Json>()> next_command;
    std::function<void(const Json& event)> put_event;
};

// The child's entry: takes the profile lock, boots the engine, reports `ready`, serves commands
// until "stop" or the end of the queue, then stops the engine. `timings` overrides engine pauses
// and time-outs by member name (milliseconds, counts for the looks).
void _whatsapp_process_main(const WorkerQueues& queues, const Json& settings,
                            const Json& timings = Json::object());

// The process entry of the worker role: takes the standard streams as the queues, reads the
// first line and runs _whatsapp_process_main. Returns the exit code.
int run_whatsapp_worker();

// Writes a QR payload to `dest` whole (temporary file and rename): PNG or JPEG bytes (a JSON
// binary value) as they are, a "data:image...;base64," URL decoded, or the bytes of an existing
// file named by the text. False (with its log line) for anything else.
bool _write_qr_payload(const Json& payload, const std::filesystem::path& dest);

}  // namespace zovik
