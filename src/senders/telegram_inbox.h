#pragma once
// The Telegram inbox: a background poller of the bot's updates and the operator's linking of a
// chat. A chat is bound only while an operator waits for it (`wait_for_chat`): the wait asks the
// Bot API which bot the token belongs to, puts a random one-time code into that bot's start link
// and into the bind file, and only a private chat that sends "/start <code>" before the code
// expires is bound, thanked, remembered in the saved chats and given to the one contact the link
// was made for (none when the link was made for a contact not saved yet). Every other update
// changes nothing. There is no built-in bot name: a link names the bot getMe answered for.
// One process at a time polls (a lock file; the other process keeps trying to take it over); every
// result goes through files in the data folder, so the other process sees it too.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdint>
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
// Held for each read-merge-write of the bind file (the bind file itself is replaced whole).
inline constexpr const char* TELEGRAM_BIND_LOCK_FILE = "telegram_bind.lock";
// The page handed to the browser for a link (in a folder of its own, private to the user): the
// one-time code travels in the page, never on the opener's command line.
inline constexpr const char* TELEGRAM_LINK_PAGE_DIR = "telegram_link";
inline constexpr const char* TELEGRAM_LINK_PAGE = "link.html";
inline constexpr const char* TELEGRAM_NOT_CONFIGURED = "Telegram is not configured.";
inline constexpr const char* TELEGRAM_LINKED_TEXT =
    "ZOVIK DICOM Gateway linked. You can send from the program now.";

struct CapturedChat {
    std::string id;
    std::string name;
    std::string type;
    bool operator==(const CapturedChat&) const = default;
};

// What getMe said about the bot.
struct BotIdentity {
    bool ok = false;
    std::string username;  // may be empty even when ok
    std::string id;        // the bot's user id as decimal text
    std::string error;     // why the bot could not be asked; never holds the token
};

// Who sent the "/start <code>" that linked a chat: their Telegram first name and @username.
struct ChatLinker {
    std::string first_name;
    std::string username;  // without "@"; may be empty
    bool operator==(const ChatLinker&) const = default;
};

// How a caller follows and ends a wait for a chat (the panel runs the wait on a worker thread).
struct ChatWaitHooks {
    // The contact the link is for: only that contact gets the chat. Absent: no contact is
    // changed (the caller keeps the chat, e.g. for a contact not saved yet).
    std::optional<std::int64_t> contact_id;
    // Called once, on the waiting thread, when no link could be made: no token ("Telegram is not
    // configured."), or getMe failed (the reason, without the token).
    std::function<void(const std::string& reason)> on_failure;
    // Called once, on the waiting thread, with the start link that carries this wait's code.
    std::function<void(const std::string& url)> on_link;
    // When set, the wait ends at once with no chat and its code is withdrawn.
    const ManualResetEvent* cancel = nullptr;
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
    std::chrono::milliseconds get_updates_timeout{40000};  // the long poll plus 15 s, whole call
    std::chrono::milliseconds link_throttle{8000};
    std::chrono::milliseconds wait_floor{20000};
    std::chrono::milliseconds wait_poll{400};
    std::chrono::milliseconds lock_retry{5000};       // a process without the poll lock retries
    std::chrono::milliseconds max_code_life{600000};  // a link code never lives longer
    std::chrono::milliseconds bind_lock_wait{3000};   // for the bind file's lock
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
    // The name getMe last reported; empty before the bot was asked.
    std::string bot_username() const;
    // The start link; it carries the code of a running wait, else the neutral parameter "zovik"
    // (which binds nothing). Empty while the bot's name is not known.
    std::string bot_start_url() const;
    // Writes the private page that leads to `url` and opens that page (throttled).
    void open_bot_for_link(const std::string& url);
    // Who linked `chat_id` through the bot, when it was linked that way.
    std::optional<ChatLinker> linked_by(const std::string& chat_id) const;
    // getMe: stores the username and the bot id; a bot id other than the stored one resets the
    // stored update offset, which belonged to the other bot.
    BotIdentity fetch_bot_identity(const std::string& token);
    std::string refresh_bot_identity(const std::string& token);  // the username, or empty text
    void ensure_inbox(const std::string& token);
    // True when this process polls after the call. When another process holds the poll lock it
    // returns false and the poller thread keeps trying to take the lock over every `lock_retry`.
    // `stop` must outlive the poller.
    bool start_inbox(const std::string& token, const ManualResetEvent& stop);
    // Asks getMe (bounded), then starts a link (a fresh code in the bind file and the start link
    // of that bot), makes sure a poller runs, and waits until a private chat sends
    // "/start <code>": returns that chat's id, or empty text when no link could be made
    // (hooks.on_failure says why), the time (at least `wait_floor`, at most `max_code_life`) ran
    // out, the wait was cancelled or another wait replaced its code. It never returns a chat
    // bound earlier. The chat goes onto hooks.contact_id, and onto no other contact.
    std::string wait_for_chat(const std::string& token, double timeout_sec = 90,
                              bool open_telegram = true, const ChatWaitHooks& hooks = {});

    bool poller_alive() const { return running_; }  // this process's poller thread runs
    bool is_polling() const { return polling_; }    // ... and holds the poll lock
    // Tries at the poll lock another process held when this poller started, so a caller can wait
    // for "it has tried again" instead of sleeping.
    std::uint64_t lock_tries() const { return lock_tries_; }

    // The stop signal given to start_inbox is about to end (the gateway's shutdown, after setting
    // it): from now on the poller treats it as set without looking at it again, and a Bot API
    // call in progress is abandoned.
    void release_stop_signal();

    Json _api(const std::string& token, const std::string& method,
              const Json& payload = Json::object(), double timeout_sec = 40) const;
    static std::optional<CapturedChat> _extract_chat(const Json& update);
    // Binds, thanks and saves the chat, and gives it to `contact_id` (only) when given.
    void _remember_chat(const CapturedChat& chat, const std::string& token = "",
                        std::optional<std::int64_t> contact_id = std::nullopt,
                        const ChatLinker& linker = {});
    static ChatLinker _linker_of(const Json& update);
    static Json _get_updates_payload(long long offset, int long_poll_timeout);
    bool _acquire_inbox_lock(bool quiet = false);
    // The code of a "/start <code>" message, from any chat; absent for anything else.
    static std::optional<std::string> _start_code(const Json& update);
    // One update of the poll loop: binds only a private "/start" with the live link code.
    void _handle_update(const Json& update, const std::string& token);

    const std::filesystem::path& data_dir() const { return data_dir_; }

  private:
    void poll_loop(std::string token, const ManualResetEvent* stop);
    // Read-merge-write of the bind file under its lock; `change` edits the current object.
    // `change` returns false when it changed nothing (then nothing is written).
    void update_bind(const std::function<bool(Json&)>& change);
    struct LinkClaim {
        std::optional<std::int64_t> contact_id;
    };
    // Consumes the live code when it equals `code` and binds the chat; the link's contact when it
    // did.
    std::optional<LinkClaim> take_link_code(const std::string& code, const CapturedChat& chat);
    void link_contact(std::int64_t contact_id, const CapturedChat& chat);
    std::filesystem::path link_page() const;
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
    std::atomic<bool> polling_{false};
    std::atomic<std::uint64_t> lock_tries_{0};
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
