#pragma once
// The DevTools protocol over a pipe: JSON messages, each followed by a NUL byte, commands with an
// `id` answered by a reply with the same `id`, events without one. Sessions of attached targets
// are addressed by `sessionId` on the same pipe (flat mode).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"

namespace zovik::cdp {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// A command that failed: the browser's error answer, no answer in time, or a closed pipe.
class CdpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where the bytes go: the browser's two pipe ends (a seam for tests of the framing).
class Transport {
  public:
    virtual ~Transport() = default;
    virtual bool write(std::string_view bytes) = 0;
    // Appends what arrived; closed once the browser's end is gone.
    virtual platform::ReadStatus read(std::string& data, milliseconds timeout) = 0;
};

// The two extra pipes of a browser process: pipe 0 carries commands, pipe 1 replies.
class ProcessPipeTransport final : public Transport {
  public:
    explicit ProcessPipeTransport(platform::Process& process) : process_(process) {}
    bool write(std::string_view bytes) override { return process_.write_pipe(0, bytes); }
    platform::ReadStatus read(std::string& data, milliseconds timeout) override {
        return process_.read_pipe(1, data, timeout);
    }

  private:
    platform::Process& process_;
};

class Connection {
  public:
    // Called on the reader thread for every event; it must not issue commands itself.
    using EventHandler = std::function<void(const std::string& method, const Json& params,
                                            const std::string& session)>;

    explicit Connection(std::unique_ptr<Transport> transport);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one command and waits for its reply's `result`; throws CdpError on an error reply,
    // a time-out or a closed pipe.
    Json call(const std::string& method, const Json& params = Json::object(),
              const std::string& session = "", milliseconds timeout = std::chrono::seconds(30));

    int subscribe(EventHandler handler);
    void unsubscribe(int token);

    // True once the pipe has closed (the browser ended or broke the connection).
    bool closed() const;
    // Waits up to `timeout` for the pipe to close.
    bool wait_closed(milliseconds timeout) const;
    // Stops reading; later calls fail at once.
    void shutdown();

  private:
    struct Pending {
        bool done = false;
        Json reply;
    };
    void read_loop(std::stop_token stop);
    void dispatch(const std::string& message);

    std::unique_ptr<Transport> transport_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::mutex write_mutex_;
    long long next_id_ = 1;
    std::map<long long, std::shared_ptr<Pending>> pending_;
    std::map<int, EventHandler> handlers_;
    int next_token_ = 1;
    bool closed_ = false;
    std::jthread reader_;
};

}  // namespace zovik::cdp
