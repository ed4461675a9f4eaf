#pragma once
// The Telegram inbox: a background poller of the bot's updates that binds the first chat that
// writes to the bot, thanks it, remembers it in the saved chats and gives its id to Telegram
// contacts that lack one. One process at a time polls (a lock file); every result goes through
// files in the data folder, so the other process sees it too.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_lock.h"
#include "runtime/config.h"
#include "runtime/event.h"
#include "senders/bot_api.h"

namespace zovik {

inline constexpr const char* TELEGRAM_BIND_FILE = "telegram_bind.json";
inline constexpr const char* TELEGRAM_INBOX_LOCK_FILE = "telegram_inbox.lock";
inline constexpr const char* DEFAULT_BOT_USERNAME = "DERUVEDUZURiv";
inline constexpr const char* TELEGRAM_LINKED_TEXT =
    "ZOVIK DICOM Gateway linked. You can send from the program now.";

struct CapturedChat {
    std::string id;
    std::string name;
    std::string type;
    bool operator==(const CapturedChat&) const = default;
};

struct TelegramInboxOptions {
    std::filesystem::path data_dir;          // empty: DATA_DIR
    std::filesystem::path contacts_db_path;  // empty: DATABASE_PATH
    BotApiOptions api;                       // base address and transport of every Bot API call
    std::function<bool(const std::string&)> opener;  // empty: the system's web browser
    // Waits of the poll loop and of the linking helpers.
    std::chrono::milliseconds conflict_pause{8000};
    std::chrono::milliseconds retry_wait{4000};
    std::chrono::milliseconds error_wait{5000};
    int long_poll_seconds = 25;
    std::chrono::milliseconds get_updates_timeout{40000};
    std::chrono::milliseconds link_throttle{8000};
    std::chrono::milliseconds wait_floor{20000};
    std::chrono::milliseconds wait_poll{400};
};

class TelegramInbox {
  public:
    explicit TelegramInbox(TelegramInboxOptions options = {});
    // Stops this object's poller (cutting a long poll short) and waits for it.
    ~TelegramInbox();
    TelegramInbox(const TelegramInbox&) = delete;
    TelegramInbox& operator=(const TelegramInbox&) = delete;

    Json load_bind() const;
    void save_bind(const Json& members);
    std::string bound_chat_id() const;
    std::string bot_username() const;
    std::string bot_start_url() const;
    void open_bot_for_link();
    std::string refresh_bot_identity(const std::string& token);
    void ensure_inbox(const std::string& token);
    // True when this process's poller runs after the call. `stop` must outlive the poller.
    bool start_inbox(const std::string& token, const ManualResetEvent& stop);
    std::string wait_for_chat(const std::string& token, double timeout_sec = 90,
                              bool open_telegram = true);

    bool poller_alive() const { return running_; }

    // The stop signal given to start_inbox is about to end (the gateway's shutdown, after setting
    // it): from now on the poller treats it as set without looking at it again, and a Bot API
    // call in progress is abandoned.
    void release_stop_signal();

    Json _api(const std::string& token, const std::string& method,
              const Json& payload = Json::object(), double timeout_sec = 40) const;
    static std::optional<CapturedChat> _extract_chat(const Json& update);
    void _remember_chat(const CapturedChat& chat, const std::string& token = "");
    static Json _get_updates_payload(long long offset, int long_poll_timeout);
    bool _acquire_inbox_lock();

    const std::filesystem::path& data_dir() const { return data_dir_; }

  private:
    void poll_loop(std::string token, const ManualResetEvent* stop);
    bool wait_or_stop(std::chrono::milliseconds d, const ManualResetEvent& stop) const;
    bool stop_requested(const ManualResetEvent& stop) const;

    TelegramInboxOptions options_;
    std::filesystem::path data_dir_;
    mutable std::mutex
        bind_mutex_;          // one read-merge-write of the bind file at a time in this process
    std::mutex start_mutex_;  // one start_inbox at a time
    std::mutex state_mutex_;  // poller, lock handle, link time
    std::thread poller_;
    std::atomic<bool> running_{false};
    std::optional<std::chrono::steady_clock::time_point> last_link_open_;
    std::optional<platform::FileLock> lock_;  // held for the life of this object
    ManualResetEvent ensure_stop_;  // the stop signal of pollers started by ensure_inbox: never set
    ManualResetEvent abort_;        // set by the destructor only
    ManualResetEvent released_;     // set by release_stop_signal
    mutable std::mutex stop_mutex_;  // orders looking at the stop signal against its release
};

// The process-wide inbox over the real data folder. It is never destroyed: its poller runs until
// its stop signal is set or the process ends.
TelegramInbox& telegram_inbox();

}  // namespace zovik
