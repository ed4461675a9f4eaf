/*
 * Matches commands to replies and spreads events over one byte transport. `call` registers a slot
 * under a fresh id, writes the command and sleeps, while a single reader thread cuts the incoming
 * bytes into messages and either fills the slot with that id or hands an event to the subscribers.
 * `mutex_` guards the slots, the handlers and `closed_`, and `cv_` wakes the sleeping callers
 * after a reply or a close.
 */
#include "senders/cdp.h"

#include <vector>

#include "platform/thread_name.h"
#include "runtime/logger.h"
#include "runtime/json_limit.h"

namespace zovik::cdp {

namespace {
auto& log() {
    static auto l = get_logger("cdp");
    return *l;
}
}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
    reader_ = std::jthread([this](std::stop_token stop) { read_loop(stop); });
}

Connection::~Connection() { shutdown(); }

void Connection::shutdown() {
    // The reader is joined before `mutex_` is taken: `read_loop` locks it on its way out, so
    // holding it here would block the join for ever. Its reads are given 100 ms each, so it soon
    // notices the stop request.
    if (reader_.joinable()) {
        reader_.request_stop();
        reader_.join();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

bool Connection::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool Connection::wait_closed(milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

int Connection::subscribe(EventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[next_token_] = std::move(handler);
    return next_token_++;
}

void Connection::unsubscribe(int token) {
    std::lock_guard lock(mutex_);
    handlers_.erase(token);
}

Json Connection::call(const std::string& method, const Json& params, const std::string& session,
                      milliseconds timeout) {
    auto slot = std::make_shared<Pending>();
    long long id;
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw CdpError("the browser connection is closed (" + method + ")");
        id = next_id_++;
        // Registered before the write, because the reply can reach the reader thread before
        // `write` has returned.
        pending_[id] = slot;
    }
    Json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    // Invalid UTF-8 is replaced instead of making `dump` throw, which would leave the slot behind
    // in `pending_`.
    std::string bytes = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    bytes.push_back('\0');
    bool written;
    {
        // A lock of its own keeps the messages of several callers apart, yet lets the reader take
        // `mutex_` and deliver replies during a slow write.
        std::lock_guard lock(write_mutex_);
        written = transport_->write(bytes);
    }
    std::unique_lock lock(mutex_);
    if (!written) {
        pending_.erase(id);
        throw CdpError("cannot write to the browser (" + method + ")");
    }
    bool answered = cv_.wait_for(lock, timeout, [&] { return slot->done || closed_; });
    pending_.erase(id);
    // `done` is tested before `closed_`, so a reply that came in just before the pipe closed is
    // still used.
    if (!slot->done) {
        if (closed_) throw CdpError("the browser connection closed during " + method);
        (void)answered;
        throw CdpError(method + " got no answer within " + std::to_string(timeout.count()) + " ms");
    }
    const Json& reply = slot->reply;
    if (reply.contains("error")) {
        const Json& e = reply["error"];
        std::string text = e.value("message", std::string("error"));
        if (e.contains("data") && e["data"].is_string())
            text += ": " + e["data"].get<std::string>();
        throw CdpError(method + " failed: " + text);
    }
    return reply.value("result", Json::object());
}

void Connection::read_loop(std::stop_token stop) {
    platform::set_current_thread_name("DevToolsPipe");
    std::string buffer;
    while (!stop.stop_requested()) {
        auto status = transport_->read(buffer, milliseconds(100));
        if (status == platform::ReadStatus::closed) break;
        size_t start = 0;
        for (size_t nul; (nul = buffer.find('\0', start)) != std::string::npos; start = nul + 1)
            dispatch(buffer.substr(start, nul - start));
        // An unfinished message stays for the next read: with `{}`, a NUL and `{"i` in the buffer,
        // `start` ends at 3 and `{"i` is kept.
        buffer.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

void Connection::dispatch(const std::string& message) {
    Json msg = parse_json_bounded<Json>(message);
    if (msg.is_discarded() || !msg.is_object()) {
        log().warn("DevTools message is not JSON ({} bytes)", message.size());
        return;
    }
    if (msg.contains("id")) {
        std::lock_guard lock(mutex_);
        if (!msg["id"].is_number_integer()) return;
        auto it = pending_.find(msg["id"].get<long long>());
        // A reply whose caller has already timed out finds no slot and is dropped.
        if (it != pending_.end()) {
            it->second->reply = std::move(msg);
            it->second->done = true;
            cv_.notify_all();
        }
        return;
    }
    const std::string method = msg.value("method", std::string());
    const std::string session = msg.value("sessionId", std::string());
    const Json params = msg.value("params", Json::object());
    std::vector<EventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the handlers run without `mutex_`, which is not recursive; a handler can
        // therefore subscribe or unsubscribe.
        for (auto& [token, h] : handlers_) handlers.push_back(h);
    }
    for (auto& h : handlers) {
        try {
            h(method, params, session);
        } catch (const std::exception& e) {
            log().warn("DevTools event handler failed for {}: {}", method, e.what());
        }
    }
}

}  // namespace zovik::cdp
