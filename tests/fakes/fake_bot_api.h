#pragma once
// A local Telegram Bot API server on 127.0.0.1 for tests. It speaks the real protocol: POST to
// /bot<token>/<method> with a JSON or multipart body, answers {"ok": true, "result": ...} or
// Telegram's own failure objects, long-polls getUpdates, and keeps every call it received.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zovik::testing {

using Json = nlohmann::ordered_json;

inline constexpr const char* FAKE_BOT_TOKEN = "123456789:AAFakeTokenForLocalTests_0123456789xyz";

struct ReceivedFile {
    std::string field;
    std::string filename;
    std::string content;
};

struct ReceivedCall {
    std::string method;
    std::string token;
    bool multipart = false;
    Json params = Json::object();  // the JSON body, or the text fields of a multipart form
    std::optional<ReceivedFile> file;
};

// Failure answers, as the real Bot API gives them.
enum class FakeFailure {
    none,
    unauthorized,
    chat_not_found,
    forbidden,
    conflict,
    not_json,
    server_error
};

// Updates as Telegram sends them.
Json private_text_update(long long chat_id, const std::string& first_name, const std::string& text);
Json group_text_update(long long chat_id, const std::string& title, const std::string& text,
                       const std::string& type = "group");
// The bot's membership in a chat changed: "member" (started or added), "left", "kicked"
// (blocked by a user or removed from a group).
Json my_chat_member_update(long long chat_id, const std::string& chat_type,
                           const std::string& new_status);

// UTF-16 code units of UTF-8 text, the way the Bot API measures captions.
std::size_t utf16_units(const std::string& utf8);

class FakeBotApi {
  public:
    // `token` is the only token it accepts; getMe reports `username` and `bot_id`.
    explicit FakeBotApi(std::string token = FAKE_BOT_TOKEN, std::string username = "ZovikTestBot",
                        long long bot_id = 123456789);
    ~FakeBotApi();
    FakeBotApi(const FakeBotApi&) = delete;
    FakeBotApi& operator=(const FakeBotApi&) = delete;

    int port() const { return port_; }
    std::string base_url() const;

    // Queues an update for getUpdates; an update without update_id gets the next one.
    void push_update(Json update);
    // Every later call of `method` ("*" for every method) answers with this failure.
    void fail(const std::string& method, FakeFailure failure);
    // Every later call of `method` waits this long before it answers.
    void delay(const std::string& method, std::chrono::milliseconds d);
    // Every later call of `method` sends its answer one byte per `interval`, so that no pause is
    // ever long; zero turns it off.
    void trickle(const std::string& method, std::chrono::milliseconds interval);
    // Calls whose answer was cut off by the client before its last byte.
    std::size_t aborted_answers() const;

    std::vector<ReceivedCall> calls(const std::string& method = "") const;
    // Waits until at least `count` calls of `method` arrived.
    bool wait_for_calls(const std::string& method, std::size_t count,
                        std::chrono::milliseconds timeout) const;

  private:
    struct Answer {
        int status = 200;
        std::string body;
    };
    Answer handle(const std::string& token, const std::string& method, const ReceivedCall& call);
    Answer get_updates(const Json& params);
    bool sleep_unless_stopping(std::chrono::milliseconds d);

    std::string token_;
    std::string username_;
    long long bot_id_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<ReceivedCall> calls_;
    std::vector<Json> updates_;
    long long next_update_id_ = 1000;
    long long next_message_id_ = 1;
    std::map<std::string, FakeFailure> failures_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::map<std::string, std::chrono::milliseconds> trickles_;
    std::size_t aborted_answers_ = 0;
};

}  // namespace zovik::testing
