#include "senders/telegram_inbox.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/thread_name.h"
#include "records/contacts_db.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "runtime/json_limit.h"
#include "senders/telegram_sender.h"

namespace zovik {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("telegram_inbox"); }

// Names come from Telegram users, so invalid UTF-8 is replaced instead of making dump throw. Other
// non-ASCII text is written as it is.
std::string dump_file_json(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The contains test must come first, since operator[] on a const object has undefined behaviour
// for a missing key. The number 1 or the text "true" does not count as ok.
bool answer_ok(const Json& answer) {
    return answer.is_object() && answer.contains("ok") && answer["ok"] == true;
}

// Wall-clock time, because the link's expiry is stored in a file and compared by other processes,
// where a steady clock's reading would have no agreed meaning.
long long now_unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A missing or non-integer member reads as 0. For the expiry this means that a code without a
// valid time counts as expired.
long long integer_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// 128 random bits as 32 hexadecimal characters: a valid start parameter (at most 64 characters
// of A-Z, a-z, 0-9, _ and -) that nobody can guess.
std::string new_link_code() {
    std::random_device rd;
    std::string code;
    static const char* digits = "0123456789abcdef";
    // Four 32-bit values of eight digits each give 32 characters, the lowest four bits first:
    // 0x1234ABCD is written as dcba4321.
    for (int i = 0; i < 4; ++i) {
        std::uint32_t bits = rd();
        for (int j = 0; j < 8; ++j, bits >>= 4) code += digits[bits & 0xF];
    }
    return code;
}

// The code of the running link, when one runs and has not expired.
std::string live_link_code(const Json& bind) {
    const std::string code = value_text(bind.value("link_code", Json()));
    // The expiry moment itself is already too late. Both an absent and an expired code come back
    // as empty text, so callers need one test.
    if (code.empty() || integer_member(bind, "link_expires_ms") <= now_unix_ms()) return "";
    return code;
}

// Returns 0 when there is no usable id. The poll loop then computes 0 + 1 and takes the maximum,
// so such an update cannot move a larger offset back.
long long update_id_of(const Json& update) {
    const auto it = update.find("update_id");
    if (it == update.end() || !it->is_number_integer()) return 0;
    return it->get<long long>();
}

}  // namespace

TelegramInbox::TelegramInbox(TelegramInboxOptions options)
    : options_(std::move(options)),
      data_dir_(options_.data_dir.empty() ? paths().DATA_DIR : options_.data_dir) {
    // Ties each Bot API call of this object to its two stop events, replacing any cancel setting
    // passed in. The pointers refer to members, which is one reason the object must not be copied
    // or moved.
    options_.api.cancel = {&abort_, &released_};
}

TelegramInbox::~TelegramInbox() {
    // Must come before the join, which would otherwise wait for a loop that has no reason to end.
    // The join in turn must finish before the members used by the thread are destroyed.
    abort_.set();
    if (poller_.joinable()) poller_.join();
}

Json TelegramInbox::load_bind() const {
    std::ifstream in(data_dir_ / TELEGRAM_BIND_FILE, std::ios::binary);
    if (!in) return Json::object();
    std::stringstream buffer;
    buffer << in.rdbuf();
    Json parsed = parse_json_bounded<Json>(buffer.str());
    if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
    return parsed;
}

// Runs `change` while bind_mutex_ is held, so `change` must not call update_bind or save_bind,
// which would lock the same mutex again. A failed write is logged, not returned to the caller.
void TelegramInbox::update_bind(const std::function<bool(Json&)>& change) {
    std::lock_guard lock(bind_mutex_);
    std::error_code ec;
    if (!platform::create_private_dirs(data_dir_))
        std::filesystem::create_directories(data_dir_, ec);
    // The other process may be in its own read-merge-write: wait for it (queued, so a process
    // writing again and again cannot keep this one out). Its lock ends at the latest with that
    // process, so the time-out is only a bound, not an expected path.
    std::optional<platform::FileLock> file_lock;
    // The lock file lives in this directory, so locking is tried only when the directory exists.
    if (std::filesystem::is_directory(data_dir_, ec)) {
        file_lock = platform::FileLock::acquire(data_dir_ / TELEGRAM_BIND_LOCK_FILE,
                                                options_.bind_lock_wait);
        if (!file_lock)
            log()->warn("Telegram bind file stayed locked; writing it without the lock");
    }
    // Read only after both locks were requested, so that members just written by another thread or
    // process are merged and not overwritten with older values.
    Json current = load_bind();
    if (!change(current)) return;
    std::string error;
    if (!platform::write_file_atomic(data_dir_ / TELEGRAM_BIND_FILE, dump_file_json(current),
                                     &error)) {
        log()->warn("Could not save Telegram bind state");
    }
}

// Merges top-level members only: saving an offset leaves chat_id and a running link code alone,
// while a nested value would be replaced whole. It writes even if the values are unchanged.
void TelegramInbox::save_bind(const Json& members) {
    update_bind([&](Json& current) {
        for (auto it = members.begin(); it != members.end(); ++it) current[it.key()] = it.value();
        return true;
    });
}

std::string TelegramInbox::bound_chat_id() const {
    return text::trim(value_text(load_bind().value("chat_id", Json())));
}

std::string TelegramInbox::bot_username() const {
    std::string name = text::trim(value_text(load_bind().value("bot_username", Json())));
    while (!name.empty() && name.front() == '@') name.erase(0, 1);
    return name;
}

std::string TelegramInbox::bot_start_url() const {
    const std::string name = bot_username();
    if (name.empty()) return "";
    const std::string code = live_link_code(load_bind());
    return std::string(TELEGRAM_LINK_HOST) + "/" + name + "?start=" + (code.empty() ? "zovik" : code);
}

std::filesystem::path TelegramInbox::link_page() const {
    return data_dir_ / TELEGRAM_LINK_PAGE_DIR / TELEGRAM_LINK_PAGE;
}

void TelegramInbox::open_bot_for_link(const std::string& url) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(state_mutex_);
        if (last_link_open_ && now - *last_link_open_ < options_.link_throttle) return;
        last_link_open_ = now;
    }
    // The opener's command line (xdg-open and the browser it starts) can be read by every user of
    // the machine, so it names only a page in a private folder; the page leads to the link. The
    // link holds only the bot's name (letters, digits, "_") and a hexadecimal code: nothing in it
    // needs escaping in HTML.
    const std::filesystem::path page = link_page();
    std::string error;
    const std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta name=\"referrer\" content=\"no-referrer\">"
        "<meta http-equiv=\"refresh\" content=\"0; url=" + url + "\">"
        "<title>ZOVIK DICOM Gateway</title></head>\n<body><p><a href=\"" + url +
        "\">Open the Telegram bot</a></p></body></html>\n";
    if (!platform::create_private_dirs(page.parent_path()) ||
        !platform::write_file_atomic(page, html, &error)) {
        log()->warn("Could not write the Telegram link page {}: {}", text::path_text(page), error);
        return;
    }
    std::error_code ec;
    std::filesystem::permissions(page,
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    const std::string target = text::path_text(page);
    const bool opened = options_.opener ? options_.opener(target) : platform::open_with_system(target);
    // The link's one-time code stays out of the log.
    if (opened)
        log()->info("Opened Telegram bot {} for automatic linking", url.substr(0, url.find('?')));
    else
        log()->warn("Could not open the browser for the Telegram link");
}

std::optional<ChatLinker> TelegramInbox::linked_by(const std::string& chat_id) const {
    const Json all = load_bind().value("linked_by", Json());
    if (chat_id.empty() || !all.is_object()) return std::nullopt;
    const auto it = all.find(chat_id);
    if (it == all.end() || !it->is_object()) return std::nullopt;
    return ChatLinker{value_text(it->value("first_name", Json())),
                      value_text(it->value("username", Json()))};
}

Json TelegramInbox::_api(const std::string& token, const std::string& method, const Json& payload,
                         double timeout_sec) const {
    // The namespace is needed: inside the class, plain _api would find this member instead of the
    // free function.
    return zovik::_api(token, method, payload, timeout_sec, options_.api);
}

// Failures to ask come back in `error` instead of as an exception. On success, the username and id
// are stored in one bind-file change, before poll_loop reads the offset.
BotIdentity TelegramInbox::fetch_bot_identity(const std::string& token) {
    BotIdentity out;
    Json answer;
    try {
        answer = _api(token, "getMe", Json::object(), 20);
    } catch (const std::exception& e) {
        out.error = e.what();  // the client keeps the token out of its errors
        return out;
    }
    if (!answer_ok(answer)) {
        out.error = text::trim(value_text(answer.value("description", Json())));
        if (out.error.empty()) out.error = "the Bot API refused getMe";
        return out;
    }
    out.ok = true;
    const Json result = answer.value("result", Json());
    if (result.is_object()) {
        out.username = text::trim(value_text(result.value("username", Json())));
        out.id = text::trim(value_text(result.value("id", Json())));
    }
    bool offset_reset = false;
    update_bind([&](Json& bind) {
        bool changed = false;
        // An empty username from the answer does not erase the stored one.
        if (!out.username.empty() && bind.value("bot_username", Json()) != out.username) {
            bind["bot_username"] = out.username;
            changed = true;
        }
        const std::string stored_id = value_text(bind.value("bot_id", Json()));
        // Ids are compared as text. If "111" is stored and the bot says "222", the offset goes; if
        // no id was stored yet, the offset stays and the id is simply added.
        if (!out.id.empty() && stored_id != out.id) {
            // Update ids are counted per bot: another bot's offset would swallow this one's.
            if (!stored_id.empty() && bind.contains("offset")) {
                bind.erase("offset");
                offset_reset = true;
            }
            bind["bot_id"] = out.id;
            changed = true;
        }
        // A repeated getMe with the same answer returns false here and causes no write.
        return changed;
    });
    if (offset_reset) log()->info("Telegram bot changed to id {}; update offset reset", out.id);
    if (!out.username.empty()) log()->info("Telegram bot identity @{}", out.username);
    return out;
}

std::string TelegramInbox::refresh_bot_identity(const std::string& token) {
    return fetch_bot_identity(token).username;
}

Json TelegramInbox::_get_updates_payload(long long offset, int long_poll_timeout) {
    Json payload{{"timeout", long_poll_timeout}, {"limit", 100}};
    // An offset of 0 means that no update was seen yet, so it is left out and the Bot API starts
    // with the earliest update still waiting.
    if (offset != 0) payload["offset"] = offset;
    return payload;
}

bool TelegramInbox::_acquire_inbox_lock(bool quiet) {
    std::lock_guard lock(state_mutex_);
    // Makes the call repeatable: a poller started after an earlier one ended finds the lock still
    // held by this object and polls at once.
    if (lock_) return true;  // taken earlier by this object, and never given back
    if (!platform::create_private_dirs(data_dir_)) {
        std::error_code ec;
        std::filesystem::create_directories(data_dir_, ec);
    }
    const auto path = data_dir_ / TELEGRAM_INBOX_LOCK_FILE;
    // Does not wait, unlike the bind file's lock, because another process may hold this one for
    // its whole life.
    std::optional<platform::FileLock> taken = platform::FileLock::try_acquire(path);
    if (!taken) {
        if (!quiet) log()->info("Telegram inbox already running in another process");
        return false;
    }
    // The process id goes through the locking handle itself: on Windows another handle may not
    // write the locked first byte.
    taken->write_content(std::to_string(platform::current_process_id()));
    // Moved into the member so that the lock outlives this call.
    lock_ = std::move(taken);
    return true;
}

// A false result has two meanings: with an empty token no thread starts, while with the lock held
// elsewhere a thread does start and keeps trying. The token is copied into the thread, but `stop`
// is kept as a pointer.
bool TelegramInbox::start_inbox(const std::string& token, const ManualResetEvent& stop) {
    if (token.empty()) {
        log()->warn("Telegram inbox not started (missing bot token).");
        return false;
    }
    // Two callers of this process at once (the panel's start and a wait for a chat) start one
    // poller; the second must not try the lock again and report another process.
    std::lock_guard start(start_mutex_);
    // A running poller is left as it is, so a different token or stop signal passed now has no
    // effect.
    if (running_) return polling_;
    // Without the lock the thread still starts: it takes the lock over when the other process
    // ends, so polling moves to whichever process is left.
    {
        // A finished earlier poller: joined first, since its last step clears polling_.
        std::lock_guard lock(state_mutex_);
        if (poller_.joinable()) poller_.join();
    }
    // Called between the two state_mutex_ scopes, since it locks that mutex itself and std::mutex
    // cannot be locked twice by one thread.
    const bool polling = _acquire_inbox_lock();
    polling_ = polling;
    std::lock_guard lock(state_mutex_);
    // Set before the thread exists; set afterwards, it could overwrite the false that a quickly
    // ending thread had stored.
    running_ = true;
    poller_ = std::thread([this, token, stop_ptr = &stop] {
        platform::set_current_thread_name("TelegramInbox");
        poll_loop(token, stop_ptr);
        polling_ = false;
        running_ = false;
    });
    return polling;
}

// The test of running_ is only a shortcut without a lock; start_inbox repeats it under
// start_mutex_. The result can be ignored, because a thread runs even when another process polls.
void TelegramInbox::ensure_inbox(const std::string& token) {
    if (token.empty() || running_) return;
    start_inbox(token, ensure_stop_);
}

// Taking stop_mutex_ waits for any look at the caller's signal that is in progress. Once this
// returns, the signal may be destroyed.
void TelegramInbox::release_stop_signal() {
    std::lock_guard lock(stop_mutex_);
    released_.set();
}

bool TelegramInbox::stop_requested(const ManualResetEvent& stop) const {
    std::lock_guard lock(stop_mutex_);
    // The order matters: released_ is tested before `stop`, and the short circuit keeps an ended
    // signal from being touched.
    return abort_.is_set() || released_.is_set() || stop.is_set();
}

// Returns true when a stop was requested and false when the time ran out. Only one event can be
// waited on at a time, so the wait is cut into 50 ms slices: abort_ wakes it at once, the other
// two signals are noticed at the next slice.
bool TelegramInbox::wait_or_stop(std::chrono::milliseconds d, const ManualResetEvent& stop) const {
    const auto deadline = std::chrono::steady_clock::now() + d;
    const auto slice = std::chrono::milliseconds(50);
    while (true) {
        // Tested before the deadline, so a stop is reported even for a wait of zero length.
        if (stop_requested(stop)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        abort_.wait_for(std::min<std::chrono::steady_clock::duration>(slice, deadline - now));
    }
}

void TelegramInbox::poll_loop(std::string token, const ManualResetEvent* stop) {
    try {
        while (!polling_) {
            if (wait_or_stop(options_.lock_retry, *stop)) return;
            const bool acquired = _acquire_inbox_lock(/*quiet=*/true);
            ++lock_tries_;
            if (acquired) {
                polling_ = true;
                log()->info("Telegram inbox took over polling from another process");
            }
        }
        // The stored offset is only used once the bot's id says whose it is.
        for (bool warned = false;;) {
            const BotIdentity identity = fetch_bot_identity(token);
            if (identity.ok) break;
            if (!warned) log()->warn("Telegram inbox: {}", identity.error);
            warned = true;
            if (wait_or_stop(options_.retry_wait, *stop)) return;
        }
        try {
            _api(token, "deleteWebhook", Json{{"drop_pending_updates", false}}, 20);
        } catch (const std::exception&) {
            // The webhook call only clears a webhook left by another program; polling goes on.
        }
        long long offset = 0;
        const Json stored = load_bind().value("offset", Json());
        if (stored.is_number_integer()) offset = stored.get<long long>();
        log()->info("Telegram inbox listening for /start");

        const double poll_timeout = options_.get_updates_timeout.count() / 1000.0;
        while (!stop_requested(*stop)) {
            try {
                const Json answer =
                    _api(token, "getUpdates",
                         _get_updates_payload(offset, options_.long_poll_seconds), poll_timeout);
                if (!answer_ok(answer)) {
                    const std::string description = value_text(answer.value("description", Json()));
                    log()->warn("Telegram inbox: {}", description);
                    if (description.find("Conflict") != std::string::npos) {
                        // Another consumer of the bot polls; this pause ignores the stop signal.
                        const auto until =
                            std::chrono::steady_clock::now() + options_.conflict_pause;
                        while (std::chrono::steady_clock::now() < until && !abort_.is_set() &&
                               !released_.is_set()) {
                            abort_.wait_for(std::chrono::milliseconds(50));
                        }
                    }
                    if (wait_or_stop(options_.retry_wait, *stop)) break;
                    continue;
                }
                const auto result = answer.find("result");
                if (result != answer.end() && result->is_array()) {
                    for (const Json& update : *result) {
                        if (!update.is_object()) continue;
                        offset = std::max(offset, update_id_of(update) + 1);
                        _handle_update(update, token);
                    }
                }
                save_bind(Json{{"offset", offset}});
            } catch (...) {
                if (abort_.is_set() || released_.is_set()) break;
                log_with_trace(*log(), spdlog::level::err, "Telegram inbox poll error");
                if (wait_or_stop(options_.error_wait, *stop)) break;
            }
        }
    } catch (...) {
        log_with_trace(*log(), spdlog::level::err, "Telegram inbox poll error");
    }
}

// Takes the first listed member with a usable chat and moves on to the next one when a chat lacks
// an id or has another type, such as a channel. A missing type counts as private.
std::optional<CapturedChat> TelegramInbox::_extract_chat(const Json& update) {
    if (!update.is_object()) return std::nullopt;
    for (const char* member : {"message", "edited_message", "my_chat_member", "channel_post"}) {
        const auto m = update.find(member);
        if (m == update.end() || !m->is_object()) continue;
        const auto c = m->find("chat");
        if (c == m->end() || !c->is_object()) continue;
        const Json& chat = *c;
        const auto id_it = chat.find("id");
        if (id_it == chat.end() || id_it->is_null()) continue;
        std::string type = value_text(chat.value("type", Json()));
        if (type.empty()) type = "private";
        if (type != "private" && type != "group" && type != "supergroup") continue;

        CapturedChat out;
        out.id = value_text(*id_it);
        out.type = type;
        const std::string first = value_text(chat.value("first_name", Json()));
        const std::string last = value_text(chat.value("last_name", Json()));
        // The name is chosen in the order person's name, title, username, id, so it is not left
        // empty while the id has text. A first name "Ann" without a last name gives "Ann" with no
        // trailing space.
        if (!first.empty() || !last.empty()) {
            out.name = first.empty() ? last : (last.empty() ? first : first + " " + last);
        } else if (const std::string title = value_text(chat.value("title", Json()));
                   !title.empty()) {
            out.name = title;
        } else if (const std::string user = value_text(chat.value("username", Json()));
                   !user.empty()) {
            out.name = user;
        } else {
            out.name = out.id;
        }
        return out;
    }
    return std::nullopt;
}

// Looks at new messages only, so an edited message cannot deliver a code. A code that is returned
// is never empty, which take_link_code relies on.
std::optional<std::string> TelegramInbox::_start_code(const Json& update) {
    if (!update.is_object()) return std::nullopt;
    const auto m = update.find("message");
    if (m == update.end() || !m->is_object()) return std::nullopt;
    const auto t = m->find("text");
    if (t == m->end() || !t->is_string()) return std::nullopt;
    // "/start <code>", or "/start@BotName <code>" as clients write it in groups.
    std::istringstream words(t->get<std::string>());
    std::string command, code, extra;
    // A third word makes the message invalid: "/start abc" gives abc, "/start abc def" gives
    // nothing.
    words >> command >> code >> extra;
    const bool is_start = command == "/start" || command.starts_with("/start@");
    if (!is_start || code.empty() || !extra.empty()) return std::nullopt;
    return code;
}

std::optional<TelegramInbox::LinkClaim> TelegramInbox::take_link_code(const std::string& code,
                                                                      const CapturedChat& chat) {
    std::optional<LinkClaim> claim;
    update_bind([&](Json& bind) {
        if (live_link_code(bind) != code) return false;
        claim.emplace();
        if (const auto it = bind.find("link_contact_id"); it != bind.end() && it->is_number_integer())
            claim->contact_id = it->get<std::int64_t>();
        bind["chat_id"] = chat.id;
        bind["chat_name"] = chat.name;
        bind.erase("link_code");
        bind.erase("link_expires_ms");
        bind.erase("link_contact_id");
        return true;
    });
    return claim;
}

ChatLinker TelegramInbox::_linker_of(const Json& update) {
    ChatLinker out;
    const auto m = update.find("message");
    if (m == update.end() || !m->is_object()) return out;
    // The sender of the message; a private chat describes the same person.
    Json who = m->value("from", Json());
    if (!who.is_object()) who = m->value("chat", Json());
    if (!who.is_object()) return out;
    out.first_name = text::trim(value_text(who.value("first_name", Json())));
    out.username = text::trim(value_text(who.value("username", Json())));
    return out;
}

void TelegramInbox::_handle_update(const Json& update, const std::string& token) {
    // A user who blocks the bot, or a group that removes it, is logged and never bound.
    if (const auto m = update.find("my_chat_member"); m != update.end() && m->is_object()) {
        const Json member = m->value("new_chat_member", Json());
        const std::string status =
            member.is_object() ? value_text(member.value("status", Json())) : "";
        if (status == "left" || status == "kicked") {
            const Json chat = m->value("chat", Json());
            log()->info("Telegram chat {} left or blocked the bot (status {}); nothing bound",
                        chat.is_object() ? value_text(chat.value("id", Json())) : "", status);
            return;
        }
    }
    const auto chat = _extract_chat(update);
    if (!chat) return;
    const auto code = _start_code(update);
    if (chat->type != "private" || !code) {
        log()->info(
            "Telegram inbox ignored chat {} ({}): only a private /start with the code of a running "
            "link binds",
            chat->id, chat->name);
        return;
    }
    if (const auto claim = take_link_code(*code, *chat)) {
        log()->info("Telegram inbox captured chat {} ({})", chat->id, chat->name);
        _remember_chat(*chat, token, claim->contact_id, _linker_of(update));
        // Last, so that the waiting process (which may end this poller) finds the chat thanked,
        // saved and on the contacts.
        save_bind(Json{{"linked_code", *code}});
        return;
    }
    log()->info(
        "Telegram inbox ignored chat {} ({}): only a private /start with the code of a running "
        "link binds",
        chat->id, chat->name);
}

void TelegramInbox::_remember_chat(const CapturedChat& chat, const std::string& token,
                                   std::optional<std::int64_t> contact_id,
                                   const ChatLinker& linker) {
    // 1. Bind (the caller checked that the operator's link code came from this chat), and note
    //    who linked it, for the phone book.
    update_bind([&](Json& bind) {
        bind["chat_id"] = chat.id;
        bind["chat_name"] = chat.name;
        if (!bind.contains("linked_by") || !bind["linked_by"].is_object())
            bind["linked_by"] = Json::object();
        bind["linked_by"][chat.id] =
            Json{{"first_name", linker.first_name.empty() ? chat.name : linker.first_name},
                 {"username", linker.username}};
        return true;
    });
    // 2. Thank the chat.
    if (!token.empty() && !chat.id.empty()) {
        try {
            _api(token, "sendMessage", Json{{"chat_id", chat.id}, {"text", TELEGRAM_LINKED_TEXT}},
                 20);
        } catch (...) {
            log_with_trace(*log(), spdlog::level::err, "Could not send Telegram link confirmation");
        }
    }
    // 3. Saved chats: the newest last, once.
    std::vector<SavedChat> chats = _load_saved_chats(data_dir_);
    std::erase_if(chats, [&](const SavedChat& c) { return c.id == chat.id; });
    chats.push_back({chat.id, chat.name.empty() ? chat.id : chat.name});
    _save_chats(chats, data_dir_);
    // 4. The chat belongs to the contact the link was made for, and to no other.
    if (contact_id) link_contact(*contact_id, chat);
}

void TelegramInbox::link_contact(std::int64_t contact_id, const CapturedChat& chat) {
    try {
        ContactsDB db(options_.contacts_db_path);
        const auto contact = db.get_contact(contact_id);
        if (!contact) {
            log()->warn("Telegram chat {} not stored: contact #{} no longer exists", chat.id,
                        contact_id);
            return;
        }
        if (contact->telegram_chat_id == chat.id) return;
        db.update_contact(contact_id, ContactUpdate{.telegram_chat_id = chat.id});
        log()->info("Telegram linked {} -> chat {} ({})", contact->name, chat.id, chat.name);
    } catch (...) {
        log_with_trace(*log(), spdlog::level::err, "Could not store Telegram chat on contacts");
    }
}

std::string TelegramInbox::wait_for_chat(const std::string& token, double timeout_sec,
                                         bool open_telegram, const ChatWaitHooks& hooks) {
    const auto requested =
        std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout_sec) * 1000));
    const auto life = std::min(std::max(requested, options_.wait_floor), options_.max_code_life);
    const auto fail = [&](const std::string& reason) {
        if (hooks.on_failure) hooks.on_failure(reason);
        return std::string();
    };
    if (token.empty()) return fail(TELEGRAM_NOT_CONFIGURED);
    // The link must name the bot the token belongs to: a stored or built-in name may be another's.
    const BotIdentity identity = fetch_bot_identity(token);
    if (!identity.ok) return fail("Telegram bot could not be reached: " + identity.error);
    if (identity.username.empty()) return fail("The Telegram bot has no username to link with.");
    const std::string code = new_link_code();
    update_bind([&](Json& bind) {
        bind["link_code"] = code;
        bind["link_expires_ms"] = now_unix_ms() + life.count();
        if (hooks.contact_id)
            bind["link_contact_id"] = *hooks.contact_id;
        else
            bind.erase("link_contact_id");
        return true;
    });
    ensure_inbox(token);
    const std::string url =
        std::string(TELEGRAM_LINK_HOST) + "/" + identity.username + "?start=" + code;
    if (hooks.on_link) hooks.on_link(url);
    if (open_telegram) open_bot_for_link(url);

    const auto deadline = std::chrono::steady_clock::now() + life;
    std::string chat;
    while (true) {
        const Json bind = load_bind();
        if (value_text(bind.value("linked_code", Json())) == code) {
            chat = text::trim(value_text(bind.value("chat_id", Json())));
            break;
        }
        // Another wait took over (its own code is in the file now).
        const std::string live = value_text(bind.value("link_code", Json()));
        if (!live.empty() && live != code) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (hooks.cancel && hooks.cancel->is_set())) break;
        const auto slice =
            std::min<std::chrono::steady_clock::duration>(options_.wait_poll, deadline - now);
        if (hooks.cancel) {
            hooks.cancel->wait_for(slice);
        } else {
            std::this_thread::sleep_for(slice);
        }
    }
    if (chat.empty()) {
        // Withdraw the code, unless another wait replaced it meanwhile.
        update_bind([&](Json& bind) {
            if (value_text(bind.value("link_code", Json())) != code) return false;
            bind.erase("link_code");
            bind.erase("link_expires_ms");
            bind.erase("link_contact_id");
            return true;
        });
    } else if (hooks.contact_id) {
        // The poller (maybe another process's) stored it already; this covers a store that
        // failed there, and changes nothing otherwise.
        link_contact(*hooks.contact_id,
                     CapturedChat{chat, value_text(load_bind().value("chat_name", Json())), "private"});
    }
    // The page goes with its wait, unless a later wait wrote its own.
    const std::filesystem::path page = link_page();
    if (platform::read_whole_file(page).value_or("").find(code) != std::string::npos) {
        std::error_code ec;
        std::filesystem::remove(page, ec);
    }
    return chat;
}

// The local static is initialised once even if several threads call first. Because the object is
// allocated and not deleted, its destructor does not join the poller while the program exits.
TelegramInbox& telegram_inbox() {
    static TelegramInbox* instance = new TelegramInbox();
    return *instance;
}

}  // namespace zovik
