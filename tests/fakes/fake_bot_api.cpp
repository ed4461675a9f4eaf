/*
 * Runs an HTTP server on a loopback port that answers like the Telegram Bot API, so a test can
 * drive a client against it and then look at what arrived. Each POST becomes a ReceivedCall, which
 * handle() records before choosing a scripted failure or a normal reply; the route then sends that
 * reply whole or byte by byte. Test threads and server threads share the calls, updates and
 * scripted behaviour under mutex_. One condition variable wakes waiting tests, long polls and
 * sleeping answers, and it lets the destructor cut every wait short.
 */
#include "fake_bot_api.h"

#include <httplib.h>

#include <algorithm>
#include <ctime>

namespace zovik::testing {

namespace {

std::string error_body(int code, const std::string& description) {
    return Json{{"ok", false}, {"error_code", code}, {"description", description}}.dump();
}

std::string ok_body(const Json& result) { return Json{{"ok", true}, {"result", result}}.dump(); }

// chat_id may be a number or its text, as the real API accepts both.
Json chat_of(const Json& params) {
    // A missing chat_id gives a null id here; the send methods refuse such a call before they get
    // this far.
    const Json id = params.value("chat_id", Json());
    if (id.is_string()) {
        const std::string s = id.get<std::string>();
        // "555000222" becomes the private chat 555000222. "@news", an empty string, or text that
        // std::stoll rejects ends as a channel with id -1 and the text as its username.
        if (!s.empty() && s.front() != '@') {
            try {
                return Json{{"id", std::stoll(s)}, {"type", "private"}};
            } catch (...) {
            }
        }
        return Json{{"id", -1}, {"type", "channel"}, {"username", s}};
    }
    return Json{{"id", id}, {"type", "private"}};
}

}  // namespace

// Leaves out update_id, as the other update builders do: push_update() assigns it when the update
// is queued.
Json private_text_update(long long chat_id, const std::string& first_name,
                         const std::string& text) {
    return Json{{"message",
                 {{"message_id", 1},
                  {"from", {{"id", chat_id}, {"is_bot", false}, {"first_name", first_name}}},
                  {"chat", {{"id", chat_id}, {"type", "private"}, {"first_name", first_name}}},
                  {"date", static_cast<long long>(std::time(nullptr))},
                  {"text", text}}}};
}

Json group_text_update(long long chat_id, const std::string& title, const std::string& text,
                       const std::string& type) {
    return Json{{"message",
                 {{"message_id", 2},
                  {"from", {{"id", 777000111}, {"is_bot", false}, {"first_name", "Member"}}},
                  {"chat", {{"id", chat_id}, {"type", type}, {"title", title}}},
                  {"date", static_cast<long long>(std::time(nullptr))},
                  {"text", text}}}};
}

Json my_chat_member_update(long long chat_id, const std::string& chat_type,
                           const std::string& new_status) {
    Json chat{{"id", chat_id}, {"type", chat_type}};
    if (chat_type == "private") {
        chat["first_name"] = "Someone";
    } else {
        chat["title"] = "Some group";
    }
    const Json bot{{"id", 123456789}, {"is_bot", true}, {"first_name", "Zovik Test"}};
    // The previous status is derived so that the update always shows a change: "member" comes from
    // "left", and any other status, such as "kicked", comes from "member".
    const std::string old_status = new_status == "member" ? "left" : "member";
    return Json{{"my_chat_member",
                 {{"chat", chat},
                  {"from", {{"id", chat_id}, {"is_bot", false}, {"first_name", "Someone"}}},
                  {"date", static_cast<long long>(std::time(nullptr))},
                  {"old_chat_member", {{"user", bot}, {"status", old_status}}},
                  {"new_chat_member", {{"user", bot}, {"status", new_status}}}}}};
}

// Counts from lead bytes alone, so the input must be valid UTF-8. One ASCII letter, one Arabic
// letter and one emoji are 1 + 2 + 4 = 7 bytes but 1 + 1 + 2 = 4 units.
std::size_t utf16_units(const std::string& utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
    }
    return units;
}

FakeBotApi::FakeBotApi(std::string token, std::string username, long long bot_id)
    : token_(std::move(token)),
      username_(std::move(username)),
      bot_id_(bot_id),
      server_(std::make_unique<httplib::Server>()) {
    // The token group accepts any text without a slash, even none, so a call with a wrong token
    // still reaches handle(), is recorded and gets its 401.
    server_->Post(R"(/bot([^/]*)/([A-Za-z]+))", [this](const httplib::Request& req,
                                                       httplib::Response& res) {
        ReceivedCall call;
        call.token = req.matches[1];
        call.method = req.matches[2];
        if (req.is_multipart_form_data()) {
            call.multipart = true;
            for (const auto& [name, part] : req.files) {
                // A part without a filename is an ordinary form field and is kept as text, so a
                // multipart chat_id is a string even when it holds a number. If several file parts
                // come, the last one is kept.
                if (part.filename.empty()) {
                    call.params[name] = part.content;
                } else {
                    call.file = ReceivedFile{name, part.filename, part.content};
                }
            }
        } else if (!req.body.empty()) {
            // With exceptions off, bad JSON yields a discarded value, which is not an object. It
            // is replaced by an empty object because handle() reads params with value(), which
            // throws on other types.
            Json parsed = Json::parse(req.body, nullptr, false);
            call.params = parsed.is_object() ? parsed : Json::object();
        }
        std::chrono::milliseconds trickle{0};
        {
            std::lock_guard lock(mutex_);
            // The method's own entry is looked up first and "*" only fills in when there is none.
            // This scope must end before handle(), which locks mutex_ itself.
            for (const std::string& key : {call.method, std::string("*")}) {
                if (auto it = trickles_.find(key); it != trickles_.end() && trickle.count() == 0)
                    trickle = it->second;
            }
        }
        const Answer answer = handle(call.token, call.method, call);
        res.status = answer.status;
        const char* type = answer.body.starts_with("{") ? "application/json" : "text/html";
        if (trickle.count() == 0) {
            res.set_content(answer.body, type);
            return;
        }
        // The provider is called again and again, with offset counting the bytes already sent, and
        // gives one byte per call. A 25-byte body at 100 ms takes about 2.5 s. The body is
        // captured by value because the provider runs after this handler has returned.
        res.set_chunked_content_provider(
            type, [this, body = answer.body, trickle](size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                // Either the server is stopping or the client has gone; both count as an aborted
                // answer, and returning false ends the response.
                if (!sleep_unless_stopping(trickle) || !sink.write(body.data() + offset, 1)) {
                    std::lock_guard lock(mutex_);
                    ++aborted_answers_;
                    return false;
                }
                return true;
            });
    });
    // Binding happens before the thread starts, so the port is known and base_url() is valid once
    // the constructor returns. The loop below waits until the server is really listening, so that
    // stop() cannot come too early.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag and the notification come first, to release handlers held in a delay, a trickle or a
// long poll. Otherwise join() would have to wait until those ran out.
FakeBotApi::~FakeBotApi() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeBotApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBotApi::push_update(Json update) {
    {
        std::lock_guard lock(mutex_);
        // Keeps generated ids above every id seen. With the next id at 5, pushing an update with
        // id 10 moves it to 11, and a later push with id 3 leaves it at 11.
        if (!update.contains("update_id")) update["update_id"] = next_update_id_;
        next_update_id_ = std::max(next_update_id_, update["update_id"].get<long long>() + 1);
        updates_.push_back(std::move(update));
    }
    cv_.notify_all();
}

void FakeBotApi::fail(const std::string& method, FakeFailure failure) {
    std::lock_guard lock(mutex_);
    // The failure stays in force for every later call until it is replaced. Setting none clears
    // the method's own entry, though a failure under "*" then applies to it.
    failures_[method] = failure;
}

void FakeBotApi::delay(const std::string& method, std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    delays_[method] = d;
}

void FakeBotApi::trickle(const std::string& method, std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    if (interval.count() == 0) {
        trickles_.erase(method);
    } else {
        trickles_[method] = interval;
    }
}

std::size_t FakeBotApi::aborted_answers() const {
    std::lock_guard lock(mutex_);
    return aborted_answers_;
}

// Returns copies, so the caller can inspect them without the lock while more calls arrive. An
// empty method name selects every call.
std::vector<ReceivedCall> FakeBotApi::calls(const std::string& method) const {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedCall> out;
    for (const auto& c : calls_) {
        if (method.empty() || c.method == method) out.push_back(c);
    }
    return out;
}

// A call counts from its arrival, before any delay and before its answer is sent, so true does not
// mean that the client has its reply. Calls made earlier count too, and the name must match
// exactly: "" is not a wildcard here.
bool FakeBotApi::wait_for_calls(const std::string& method, std::size_t count,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   calls_.begin(), calls_.end(),
                   [&](const ReceivedCall& c) { return c.method == method; })) >= count;
    });
}

// Returns true after the full interval and false as soon as the server is stopping. The predicate
// matters because cv_ is also notified for new calls and updates, which must not shorten the
// sleep.
bool FakeBotApi::sleep_unless_stopping(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

FakeBotApi::Answer FakeBotApi::handle(const std::string& token, const std::string& method,
                                      const ReceivedCall& call) {
    FakeFailure failure = FakeFailure::none;
    std::chrono::milliseconds wait{0};
    {
        std::lock_guard lock(mutex_);
        // Recorded before the token check and any failure, so tests also see the calls that were
        // refused.
        calls_.push_back(call);
        for (const std::string& key : {method, std::string("*")}) {
            if (auto it = failures_.find(key);
                it != failures_.end() && failure == FakeFailure::none)
                failure = it->second;
            if (auto it = delays_.find(key); it != delays_.end() && wait.count() == 0)
                wait = it->second;
        }
    }
    cv_.notify_all();
    // Sleeps without holding mutex_, so other calls and the test's own queries go on during the
    // delay.
    if (wait.count() > 0 && !sleep_unless_stopping(wait))
        return {503, error_body(503, "Service Unavailable")};

    // A wrong token overrides whatever failure was scripted, just as it would be refused before
    // anything else.
    if (token != token_) failure = FakeFailure::unauthorized;
    switch (failure) {
        case FakeFailure::unauthorized:
            return {401, error_body(401, "Unauthorized")};
        case FakeFailure::chat_not_found:
            return {400, error_body(400, "Bad Request: chat not found")};
        case FakeFailure::forbidden:
            return {403, error_body(403, "Forbidden: bot was blocked by the user")};
        case FakeFailure::conflict:
            return {409,
                    error_body(
                        409,
                        "Conflict: terminated by other getUpdates request; make sure that only one "
                        "bot instance is running")};
        case FakeFailure::not_json:
            return {502, "<html><body>Bad Gateway</body></html>"};
        case FakeFailure::server_error:
            return {500, error_body(500, "Internal Server Error")};
        case FakeFailure::none:
            break;
    }

    const Json& p = call.params;
    const long long now = static_cast<long long>(std::time(nullptr));
    if (method == "getMe") {
        return {200, ok_body(Json{{"id", bot_id_},
                                  {"is_bot", true},
                                  {"first_name", "Zovik Test"},
                                  {"username", username_}})};
    }
    if (method == "deleteWebhook") return {200, ok_body(true)};
    if (method == "getUpdates") return get_updates(p);
    if (method == "sendMessage") {
        if (!p.contains("chat_id")) return {400, error_body(400, "Bad Request: chat_id is empty")};
        if (p.value("text", std::string()).empty())
            return {400, error_body(400, "Bad Request: message text is empty")};
        std::lock_guard lock(mutex_);
        return {200, ok_body(Json{{"message_id", next_message_id_++},
                                  {"date", now},
                                  {"chat", chat_of(p)},
                                  {"text", p["text"]}})};
    }
    if (method == "sendPhoto" || method == "sendDocument") {
        const std::string field = method == "sendPhoto" ? "photo" : "document";
        if (!p.contains("chat_id")) return {400, error_body(400, "Bad Request: chat_id is empty")};
        // The file must be uploaded under the field that matches the method. A photo given as
        // plain text, such as a file id, is in params and not in call.file, so it is refused.
        if (!call.file || call.file->field != field) {
            return {400, error_body(400, "Bad Request: there is no " + field + " in the request")};
        }
        // The limit is in UTF-16 units, not bytes: 1024 Arabic letters (2048 bytes) pass, while
        // 600 emoji make 1200 units and are refused.
        if (p.contains("caption") && p["caption"].is_string() &&
            utf16_units(p["caption"].get<std::string>()) > 1024) {
            return {400, error_body(400, "Bad Request: message caption is too long")};
        }
        Json message{{"date", now}, {"chat", chat_of(p)}};
        if (p.contains("caption")) message["caption"] = p["caption"];
        message[field] =
            Json{{"file_name", call.file->filename}, {"file_size", call.file->content.size()}};
        // Locked only for the shared message counter, after the checks, so a refused upload uses
        // up no id.
        std::lock_guard lock(mutex_);
        message["message_id"] = next_message_id_++;
        return {200, ok_body(message)};
    }
    return {404, error_body(404, "Not Found")};
}

FakeBotApi::Answer FakeBotApi::get_updates(const Json& params) {
    // Accepts a JSON integer or its text, since form fields arrive as strings; anything else gives
    // the fallback.
    const auto number = [&](const char* key, long long fallback) {
        const Json v = params.value(key, Json());
        if (v.is_number_integer()) return v.get<long long>();
        if (v.is_string()) {
            try {
                return std::stoll(v.get<std::string>());
            } catch (...) {
            }
        }
        return fallback;
    };
    const long long offset = number("offset", 0);
    // A limit of 0 becomes 1 and 500 becomes 100.
    const long long limit = std::clamp(number("limit", 100), 1LL, 100LL);
    const long long timeout = std::max(0LL, number("timeout", 0));

    std::unique_lock lock(mutex_);
    // Asking for an offset confirms every update before it: they are never given again.
    if (offset > 0) {
        std::erase_if(updates_,
                      [&](const Json& u) { return u["update_id"].get<long long>() < offset; });
    }
    // The long poll: returns at once if updates are queued or the timeout is 0, and otherwise
    // releases mutex_ while waiting so that push_update() can get in. When the time runs out the
    // answer is a successful empty list.
    cv_.wait_for(lock, std::chrono::seconds(timeout),
                 [this] { return stopping_ || !updates_.empty(); });
    Json result = Json::array();
    // Updates are copied, not removed, so they come again until a higher offset confirms them.
    // With 5, 6 and 7 queued, offset 6 and limit 1 drop 5 and return 6, while 6 and 7 stay queued.
    for (const Json& u : updates_) {
        if (static_cast<long long>(result.size()) >= limit) break;
        result.push_back(u);
    }
    return {200, ok_body(result)};
}

}  // namespace zovik::testing
