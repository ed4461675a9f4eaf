#pragma once
// Delivers one file to one Telegram chat through the site's bot, keeps the last error as a code
// and an English message, resolves stored addresses into chat targets, and reads and writes the
// saved-chats file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/config.h"
#include "senders/bot_api.h"
#include "senders/send_kind.h"

namespace zovik {

// A numeric chat id, or a text target (an "@" username or any other text the Bot API gets as is).
struct ChatTarget {
    std::variant<std::int64_t, std::string> value;

    bool is_numeric() const { return std::holds_alternative<std::int64_t>(value); }
    std::string text() const;  // decimal text for a numeric id
    Json to_json() const;      // a JSON number for a numeric id, else a string
    bool operator==(const ChatTarget&) const = default;
};

// The target, or none with the reason "empty" or "phone".
struct ChatResolution {
    std::optional<ChatTarget> target;
    std::string reason;
};

ChatResolution _telegram_chat_id(std::string_view address);

struct SavedChat {
    std::string id;
    std::string name;
    bool operator==(const SavedChat&) const = default;
};

inline constexpr const char* TELEGRAM_CHATS_FILE = "telegram_chats.json";

// data_dir empty: DATA_DIR of the data locations.
std::vector<SavedChat> _load_saved_chats(const std::filesystem::path& data_dir = {});
void _save_chats(const std::vector<SavedChat>& chats, const std::filesystem::path& data_dir = {});

using AllowFn = std::function<bool(std::string_view key, int max_calls, double window_sec)>;

struct TelegramSenderOptions {
    std::chrono::milliseconds send_wait{70000};  // how long a caller waits for its upload
    HttpTimeouts upload_timeouts{};  // connect 15 s, read 45 s, write 60 s, whole upload 70 s
    BotApiOptions api;  // base address and transport; its cancel events are not used (an
                        // upload may outlive them)
    AllowFn allow;      // empty: the process-wide rate limiter
    // For automatic deliveries: waits until the limit allows the send (at most one window).
    // Empty: allow_waiting of the process-wide rate limiter.
    AllowFn allow_waiting;
};

class TelegramSender {
  public:
    explicit TelegramSender(std::shared_ptr<LiveSettings> settings = nullptr,
                            TelegramSenderOptions options = {});

    bool is_configured();
    bool send_photo(const std::string& address, const std::filesystem::path& photo,
                    const std::string& caption = "", SendKind kind = SendKind::operator_request);
    bool send_document(const std::string& address, const std::filesystem::path& document,
                       const std::string& caption = "", SendKind kind = SendKind::operator_request);
    std::string _refresh_token();

    std::shared_ptr<LiveSettings> settings;
    std::string token;
    std::string last_error;
    std::string last_error_code;

  private:
    bool send(const std::string& address, const std::filesystem::path& file,
              const std::string& caption, bool as_document, SendKind kind);
    void set_error(std::string code, std::string message);

    TelegramSenderOptions options_;
};

}  // namespace zovik
