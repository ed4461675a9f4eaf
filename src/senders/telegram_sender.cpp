#include "senders/telegram_sender.h"

#include <charconv>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/replace_file.h"
#include "platform/thread_name.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/rate_limit.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "runtime/json_limit.h"

namespace zovik {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("telegram_sender"); }

std::filesystem::path data_dir_or_default(const std::filesystem::path& data_dir) {
    return data_dir.empty() ? paths().DATA_DIR : data_dir;
}

// What one upload ended with: true, false (its file was missing) or an error.
struct UploadOutcome {
    // Stays false when the upload threw, so send() looks at the error first and reads this flag
    // only when there is none.
    bool ok = false;
    std::exception_ptr error;
};

struct UploadJob {
    std::string token;
    ChatTarget target;
    std::filesystem::path file;
    std::string caption;
    bool as_document = false;
    HttpTimeouts timeouts;
    BotApiOptions api;
};

// Runs on the "TelegramSend" thread. Throws BotApiError when the Bot API refused the file or did
// not answer.
bool run_upload(const UploadJob& job) {
    const char* kind = job.as_document ? "document" : "photo";
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as not found instead of
    // throwing, so it ends as a plain false.
    if (!std::filesystem::is_regular_file(job.file, ec)) {
        log()->error("Telegram {} not found: {}", kind, text::path_text(job.file));
        return false;
    }
    // A numeric target goes out as decimal text here, since form fields are strings.
    std::vector<std::pair<std::string, std::string>> fields{{"chat_id", job.target.text()}};
    // The Bot API measures captions in UTF-16 code units.
    const std::string caption = text::first_utf16_units(job.caption, 1024);
    // An empty caption is left out of the form rather than sent as an empty field.
    if (!caption.empty()) fields.emplace_back("caption", caption);

    const BotApiClient client(job.token, job.api);
    const FilePart part{kind, job.file, text::path_text(job.file.filename())};
    const Json answer =
        client.upload(job.as_document ? "sendDocument" : "sendPhoto", fields, part, job.timeouts);
    // The presence check has to come first: on a const Json, operator[] with a missing key is
    // undefined behaviour. An answer that is not an object fails contains() and counts as a
    // refusal too.
    if (!(answer.contains("ok") && answer["ok"] == true)) {
        const auto d = answer.find("description");
        // The description travels in the exception because send() later picks the error code by
        // searching its text. A missing or non-text description becomes an empty string.
        throw BotApiError(d != answer.end() && d->is_string() ? d->get<std::string>()
                                                              : std::string());
    }
    log()->info("Telegram {} sent to {}: {}", kind, job.target.text(), text::path_text(job.file));
    return true;
}

}  // namespace

std::string ChatTarget::text() const {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
    return std::get<std::string>(value);
}

Json ChatTarget::to_json() const {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
    return std::get<std::string>(value);
}

// Sorts an address by its form, first match wins: empty, "@" name, phone number, numeric id, and
// any remaining text is passed on unchanged. The order matters, because a phone number written
// with a leading 0 is all digits and would otherwise become a numeric id.
ChatResolution _telegram_chat_id(std::string_view address) {
    const std::string s = text::trim(address);
    if (s.empty()) return {std::nullopt, "empty"};
    if (s.front() == '@') return {ChatTarget{s}, ""};

    // Decoded to code points so that a digit of any script counts as one character; the length
    // comparison below would fail on UTF-8 bytes.
    const std::u32string cps = text::decode(s);
    std::size_t digits = 0;
    for (char32_t c : cps) {
        if (text::is_decimal_digit(c)) ++digits;
    }
    // Digits are counted wherever they stand, so separators do not hide a phone number: "+1 202
    // 555 0143" has 11 and is refused. "+123" has only 3 and goes on to become a text target.
    // Digits without a leading "+" or "0" are taken as an id.
    if ((s.front() == '+' || s.front() == '0') && digits >= 10 && digits <= 15)
        return {std::nullopt, "phone"};

    // An optional single "-" and digits of any script: a numeric id when it fits 64 bits.
    const std::size_t start = (cps.front() == U'-') ? 1 : 0;
    // True only when everything after the optional sign is a digit. "-1001234567890" has 14 code
    // points and 13 digits, and 14 - 1 = 13, so it qualifies; a lone "-" fails the size check and
    // stays text.
    if (cps.size() > start && digits == cps.size() - start) {
        std::string ascii = start == 1 ? "-" : "";
        // Rewritten in ASCII because std::from_chars does not read digits of other scripts.
        for (std::size_t i = start; i < cps.size(); ++i)
            ascii += static_cast<char>('0' + text::digit_value(cps[i]));
        std::int64_t id = 0;
        const auto [ptr, err] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), id);
        // A number too large for 64 bits sets an error here and falls through to the text target,
        // so its digits reach the Bot API as they were typed.
        if (err == std::errc() && ptr == ascii.data() + ascii.size()) return {ChatTarget{id}, ""};
    }
    return {ChatTarget{s}, ""};
}

std::vector<SavedChat> _load_saved_chats(const std::filesystem::path& data_dir) {
    std::vector<SavedChat> chats;
    std::ifstream in(data_dir_or_default(data_dir) / TELEGRAM_CHATS_FILE, std::ios::binary);
    if (!in) return chats;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const Json parsed = parse_json_bounded<Json>(buffer.str());
    if (parsed.is_discarded() || !parsed.is_array()) return chats;
    for (const auto& item : parsed) {
        if (!item.is_object()) continue;
        const std::string id = value_text(item.value("id", Json()));
        if (id.empty()) continue;
        std::string name = value_text(item.value("name", Json()));
        if (name.empty()) name = id;
        chats.push_back({id, name});
    }
    return chats;
}

void _save_chats(const std::vector<SavedChat>& chats, const std::filesystem::path& data_dir) {
    Json arr = Json::array();
    for (const auto& c : chats) arr.push_back(Json{{"id", c.id}, {"name", c.name}});
    std::string error;
    // With the replace handler, invalid UTF-8 in a name becomes the replacement character; the
    // default handler would throw.
    const auto content = arr.dump(2, ' ', false, Json::error_handler_t::replace);
    // A failed write is only logged, so callers get no sign of it.
    if (!platform::write_file_atomic(data_dir_or_default(data_dir) / TELEGRAM_CHATS_FILE, content,
                                     &error)) {
        log()->warn("Could not save Telegram chat ids");
    }
}

// A null settings pointer is replaced with a fresh LiveSettings, so the methods can use it without
// a check. It must be in place before the body runs, because the token is read through it.
TelegramSender::TelegramSender(std::shared_ptr<LiveSettings> s, TelegramSenderOptions options)
    : settings(s ? std::move(s) : std::make_shared<LiveSettings>()), options_(std::move(options)) {
    _refresh_token();
}

std::string TelegramSender::_refresh_token() {
    token = sanitize_telegram_token(settings->get("telegram_bot_token", ""));
    return token;
}

// Rereads the settings on each call, so a token changed while the program runs takes effect
// without a new sender. send() relies on this side effect to have the current token for its job.
bool TelegramSender::is_configured() { return !_refresh_token().empty(); }

bool TelegramSender::send_photo(const std::string& address, const std::filesystem::path& photo,
                                const std::string& caption, SendKind kind) {
    return send(address, photo, caption, false, kind);
}

bool TelegramSender::send_document(const std::string& address,
                                   const std::filesystem::path& document,
                                   const std::string& caption, SendKind kind) {
    return send(address, document, caption, true, kind);
}

void TelegramSender::set_error(std::string code, std::string message) {
    last_error_code = std::move(code);
    last_error = std::move(message);
}

// Checks run from cheap to costly, and the rate limiter comes after address and token, so a send
// that could not start anyway does not use up one of the permitted calls.
bool TelegramSender::send(const std::string& address, const std::filesystem::path& file,
                          const std::string& caption, bool as_document, SendKind kind) {
    const ChatResolution resolved = _telegram_chat_id(address);
    if (!resolved.target) {
        if (resolved.reason == "phone") {
            set_error("tg_phone", "Telegram needs a numeric Chat ID, not a phone number.");
        } else {
            set_error("tg_empty", "Telegram chat id is empty.");
        }
        log()->error("{} (address='{}')", last_error, address);
        return false;
    }
    if (!is_configured()) {
        set_error("tg_token", "Telegram bot token is missing.");
        log()->error("{}", last_error);
        return false;
    }
    bool allowed = false;
    // Both kinds count under the same key, with 12 calls per 60 seconds. An automatic delivery
    // waits for its turn, while an operator's request is refused at once.
    if (kind == SendKind::automatic) {
        allowed = options_.allow_waiting ? options_.allow_waiting("telegram:send", 12, 60)
                                         : allow_waiting("telegram:send", 12, 60);
    } else {
        allowed = options_.allow ? options_.allow("telegram:send", 12, 60)
                                 : allow("telegram:send", 12, 60);
    }
    if (!allowed) {
        set_error("rate", "Too many Telegram sends. Wait a moment.");
        return false;
    }

    // The upload runs on its own thread so that a caller never waits longer than send_wait; an
    // upload still running then goes on in the background and its outcome is dropped. The thread
    // owns everything it uses (its job by value, the transport and the result slot by shared
    // pointer) and borrows nothing from this sender, which may be gone by then. It ends when the
    // Bot API answers or one of the upload's time-outs strikes (15 s to connect, 60 s without
    // sending progress, 45 s without an answer byte, 70 s in all however the server trickles),
    // or with the process.
    UploadJob job{token,       *resolved.target,         file,        caption,
                  as_document, options_.upload_timeouts, options_.api};
    // The default goes into the job's copy, so the options of this sender stay as they were given.
    if (!job.api.transport) job.api.transport = curl_transport();
    job.api.cancel.clear();  // events owned elsewhere could be gone before the upload ends
    auto promise = std::make_shared<std::promise<UploadOutcome>>();
    std::future<UploadOutcome> future = promise->get_future();
    // The lambda takes the job by move but the promise by copy, so the handler below still holds a
    // usable promise if the thread cannot start.
    try {
        std::thread([job = std::move(job), promise] {
            platform::set_current_thread_name("TelegramSend");
            UploadOutcome outcome;
            try {
                outcome.ok = run_upload(job);
            } catch (...) {
                // An exception leaving a thread function would end the process, so it is carried
                // to the waiting caller instead.
                outcome.error = std::current_exception();
            }
            promise->set_value(std::move(outcome));
        }).detach();
    } catch (...) {
        // No thread could be made: a failed send like any other, never an escaping failure.
        promise->set_value(UploadOutcome{false, std::current_exception()});
    }

    // A time-out says nothing about delivery: the upload may still succeed afterwards, so
    // repeating the send can deliver the file twice.
    if (future.wait_for(options_.send_wait) != std::future_status::ready) {
        set_error("tg_timeout", "Telegram send timed out.");
        log()->error("{}", last_error);
        return false;
    }
    const UploadOutcome outcome = future.get();
    if (outcome.error) {
        std::string error_text;
        try {
            std::rethrow_exception(outcome.error);
        } catch (const std::exception& e) {
            error_text = e.what();
        } catch (...) {
        }
        // Lower case makes the search independent of how the answer is capitalised: "Forbidden:
        // bot was blocked by the user" gives tg_chat. Text that matches nothing is shown as it is
        // under tg_fail.
        const std::string lower = text::to_lower(error_text);
        if (lower.find("unauthorized") != std::string::npos) {
            set_error("tg_token", "Invalid Telegram bot token.");
        } else if (lower.find("chat not found") != std::string::npos ||
                   lower.find("forbidden") != std::string::npos) {
            set_error("tg_chat",
                      "Telegram chat not found. The contact must start the bot and you must save "
                      "their numeric "
                      "Chat ID.");
        } else {
            set_error("tg_fail", error_text.empty() ? "Telegram send failed." : error_text);
        }
        try {
            // Thrown a second time so that the log call runs while the exception is being handled.
            std::rethrow_exception(outcome.error);
        } catch (...) {
            log_with_trace(*log(), spdlog::level::err,
                           fmt::format("Telegram send failed: {}", error_text));
        }
        return false;
    }
    if (!outcome.ok) {
        if (last_error_code.empty()) set_error("tg_fail", "Telegram send failed.");
        return false;
    }
    // Success clears both fields, so an error from an earlier send does not linger.
    set_error("", "");
    return true;
}

}  // namespace zovik
