#include "records/actions/job_actions.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "records/printer.h"
#include "runtime/clock.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/rate_limit.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"
#include "senders/dispatcher.h"

namespace zovik {
namespace fs = std::filesystem;
namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("records.job_actions");
    return *logger;
}

constexpr const char* TG_OPEN_BOT = "Open the Telegram bot, send /start, then retry send.";
constexpr const char* WA_LINK_FIRST = "WhatsApp send failed. Link WhatsApp from Settings first.";

JobActionResult failure(std::string message, std::optional<std::string> code = std::nullopt) {
    return {false, std::move(message), std::move(code), std::nullopt};
}

// A limiter in the context replaces the process-wide one. The keys name an action and not a job,
// so reprints of different jobs draw on the same allowance.
bool allowed(const JobActionContext& ctx, const char* key, int max_calls, double window_sec) {
    return ctx.allow ? ctx.allow(key, max_calls, window_sec) : allow(key, max_calls, window_sec);
}

std::string not_found(std::int64_t job_id) { return fmt::format("Job #{} not found", job_id); }

// The settings file with the caller's map laid over it key by key.
Json merged_settings(const fs::path& settings_path, const Json& overlay) {
    // The overlay is shallow and stays in memory: a nested object replaces the stored one whole,
    // so {"a":{"x":1,"y":2}} overlaid with {"a":{"x":5}} gives {"a":{"x":5}}. An overlay that is
    // not an object is ignored.
    Json merged = ConfigManager(settings_path).settings;
    if (overlay.is_object()) {
        for (const auto& [key, value] : overlay.items()) merged[key] = value;
    }
    return merged;
}

// Runs `fn` on the context's jobs database, or on the default one opened for the call.
template <typename Fn>
auto with_jobs(const JobActionContext& ctx, Fn&& fn) {
    // A database opened here ends with this call, so `fn` must return values and not references
    // into it.
    if (ctx.jobs) return fn(*ctx.jobs);
    JobsDB jobs;
    return fn(jobs);
}

// The one file a one-off send delivers: the PDF when it resolves, else the JPG.
std::string file_to_send(const JobRecord& job, const fs::path& settings_path) {
    // The folders searched come from the settings file itself, so an overlay passed to a send does
    // not change where files are looked for.
    std::string pdf = resolve_output_file(job.pdf_path, "pdf", settings_path);
    if (!pdf.empty()) return pdf;
    return resolve_output_file(job.jpg_path, "jpg", settings_path);
}

std::string job_caption(const JobRecord& job, const MessageDispatcher& dispatcher) {
    // Each blank falls back one step: a job with id "17" and no name is captioned with "17" twice,
    // and one with neither is captioned with "UNKNOWN" twice.
    const std::string patient_id = job.patient_id.empty() ? "UNKNOWN" : job.patient_id;
    const std::string patient_name = job.patient_name.empty() ? patient_id : job.patient_name;
    return dispatcher._build_caption(patient_id, patient_name);
}

// The decimal digits of a text, of any script, as ASCII.
std::string digits_of(const std::string& s) {
    // Signs, spaces and letters drop out, so "+49 (30) 12" becomes "493012". A text without digits
    // gives an empty string, which callers must not treat as a match.
    std::string out;
    for (char32_t c : text::decode(s)) {
        const int v = text::digit_value(c);
        if (v >= 0) out.push_back(static_cast<char>('0' + v));
    }
    return out;
}

bool usable_chat(const std::string& address) {
    return _telegram_chat_id(address).target.has_value();
}

// A missing or non-string message gives "", and the caller then puts its own sentence in its
// place.
std::string answer_message(const Json& answer) {
    const auto it = answer.find("message");
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The contacts database of the context, or the default one opened for the call.
std::shared_ptr<ContactsDB> contacts_of(const JobActionContext& ctx) {
    // The empty deleter leaves ownership with the context: the shared pointer merely lends the
    // database, which has to outlive every user of it.
    if (ctx.contacts) return std::shared_ptr<ContactsDB>(ctx.contacts, [](ContactsDB*) {});
    return std::make_shared<ContactsDB>();
}

}  // namespace

// An unset code or bot is left out of the object instead of being written as null.
Json JobActionResult::to_json() const {
    Json j = {{"ok", ok}, {"message", message}};
    if (code) j["code"] = *code;
    if (bot) j["bot"] = *bot;
    return j;
}

std::string resolve_output_file(const std::string& stored, const std::string& kind,
                                const fs::path& settings_path) {
    // The error_code overloads turn an unreachable path into "not found" here instead of an
    // exception.
    std::error_code ec;
    const fs::path stored_path = text::to_path(stored);
    // An existing stored file is returned as it stands, without comparing its extension with
    // `kind`.
    if (!stored.empty() && fs::is_regular_file(stored_path, ec)) return stored;
    if (stored.empty()) return {};
    const bool jpg = kind == "jpg";
    const Json settings = ConfigManager(settings_path).settings;
    const auto it = settings.find(jpg ? "images_directory" : "pdfs_directory");
    if (it == settings.end() || !it->is_string() || it->get<std::string>().empty()) return {};
    const fs::path folder = text::to_path(it->get<std::string>());
    if (!fs::is_directory(folder, ec)) return {};
    // Covers an output folder that has moved: the stored directory is dropped and the file name is
    // looked up in the configured one.
    const fs::path same_name = folder / stored_path.filename();
    if (fs::is_regular_file(same_name, ec)) return text::path_text(same_name);
    // Last resort, for a file whose extension differs. A stored "A1.jpg" finds "A1.PNG", since the
    // extension is compared in lower case while the stem must match exactly. If several accepted
    // files share the stem, the first one the directory yields wins, because the order of
    // `accepted` is no ranking.
    const fs::path stem = stored_path.stem();
    const std::vector<std::string> accepted =
        jpg ? std::vector<std::string>{".jpg", ".png", ".jpeg"} : std::vector<std::string>{".pdf"};
    fs::directory_iterator it_dir(folder, ec);
    if (ec) return {};
    for (const auto& entry : it_dir) {
        if (!entry.is_regular_file(ec) || entry.path().stem() != stem) continue;
        const std::string ext = text::to_lower(text::path_text(entry.path().extension()));
        for (const auto& a : accepted) {
            if (ext == a) return text::path_text(entry.path());
        }
    }
    return {};
}

JobActionResult reprint_job(std::int64_t job_id, const std::string& printer,
                            const JobActionContext& ctx) {
    if (!allowed(ctx, "job:reprint", 8, 30))
        return failure("Too many reprints. Wait a moment.", "rate");
    return with_jobs(ctx, [&](JobsDB& jobs) -> JobActionResult {
        const auto job = jobs.get_job(job_id);
        if (!job) return failure(not_found(job_id));
        std::string chosen = sanitize_printer(printer);
        if (chosen.empty())
            chosen = sanitize_printer(ConfigManager(ctx.settings_path).get("selected_printer", ""));
        const std::string jpg = resolve_output_file(job->jpg_path, "jpg", ctx.settings_path);
        const std::string pdf = resolve_output_file(job->pdf_path, "pdf", ctx.settings_path);
        if (print_job_files(jpg, pdf, chosen)) {
            jobs.update_job(job_id, {{"printed", std::int64_t{1}},
                                     {"status", std::string("printed")},
                                     {"error_message", std::string()},
                                     {"office_print", std::string("printed")},
                                     {"office_print_reason", std::string()}});
            log().info("Reprinted job #{}", job_id);
            return {true, fmt::format("Reprinted job #{}", job_id), std::nullopt, std::nullopt};
        }
        jobs.update_job(job_id,
                        {{"status", std::string("print_failed")},
                         {"error_message",
                          std::string("Reprint failed: output file missing or printer error")}});
        return failure("Reprint failed (file missing or printer error)");
    });
}

JobActionResult convert_job_again(std::int64_t job_id, const JobActionContext& ctx) {
    return with_jobs(ctx, [&](JobsDB& jobs) -> JobActionResult {
        const auto job = jobs.get_job(job_id);
        if (!job) return failure(not_found(job_id));
        if (job->status != "error")
            return failure(fmt::format(
                "Job #{} was converted; only a failed conversion can be converted again", job_id));
        const fs::path failed_dir =
            ctx.failed_dir.empty() ? paths().DATA_DIR / "failed" : ctx.failed_dir;
        const fs::path temp_dir = ctx.temp_dir.empty() ? paths().TEMP_FOLDER : ctx.temp_dir;
        const fs::path file = text::to_path(job->source_file);
        std::error_code ec;
        // Only a plain file of the failed folder itself: the row names the path, never a link.
        const bool in_failed = fs::is_regular_file(fs::symlink_status(file, ec)) &&
                               fs::equivalent(file.parent_path(), failed_dir, ec) && !ec;
        if (!in_failed)
            return failure(
                fmt::format("The file of job #{} is no longer in the failed folder", job_id));
        const std::string stamp = timefmt::local(system_clock().now(), "%Y%m%d%H%M%S");
        fs::path target;
        for (int n = 0; target.empty() || fs::exists(target, ec); ++n) {
            const std::string suffix = n == 0 ? "" : fmt::format("-{}", n);
            target = temp_dir / text::to_path(text::path_text(file.stem()) + "-again-" + stamp +
                                              suffix + text::path_text(file.extension()));
        }
        fs::rename(file, target, ec);
        if (ec) {
            log().error("Could not move {} back for conversion: {}", text::path_text(file),
                        ec.message());
            return failure(
                fmt::format("Job #{} could not be converted again: {}", job_id, ec.message()));
        }
        const std::string note =
            sanitize_text("Sent back for conversion as a new job. " + job->error_message, 500);
        jobs.update_job(job_id, {{"error_message", note}, {"message", note}});
        log().info("Job #{}: {} moved back to the temp folder as {}", job_id, text::path_text(file),
                   text::path_text(target.filename()));
        return {true, fmt::format("Job #{} is converted again", job_id), std::nullopt,
                std::nullopt};
    });
}

JobActionResult send_job_whatsapp(std::int64_t job_id, const std::string& address_in, const Json& settings,
                                  std::shared_ptr<WhatsAppSender> whatsapp, const JobActionContext& ctx) {
    if (!allowed(ctx, "job:wa", 12, 60)) return failure("Too many WhatsApp sends. Wait a moment.", "rate");
    const std::string address = sanitize_text(address_in, 32);
    return with_jobs(ctx, [&](JobsDB& jobs) -> JobActionResult {
        const auto job = jobs.get_job(job_id);
        if (!job) return failure(not_found(job_id));
        const Json merged = merged_settings(ctx.settings_path, settings);
        const std::string file = file_to_send(*job, ctx.settings_path);
        if (file.empty()) return failure("Output files missing; cannot send");
        auto live = std::make_shared<LiveSettings>(merged);
        const auto contacts = contacts_of(ctx);
        // This dispatcher has no WhatsApp sender and serves just to build the caption, so the
        // gateway and the local path send the same text.
        const std::string caption =
            job_caption(*job, MessageDispatcher(live, nullptr, std::make_shared<TelegramSender>(live, ctx.telegram),
                                                contacts, DispatcherOptions{ctx.settings_path}));
        // Shared by both success paths, so the row looks the same whichever process did the
        // sending.
        const auto mark_sent = [&] {
            jobs.update_job(job_id, {{"whatsapp_sent", std::int64_t{1}}, {"status", std::string("sent")}});
        };

        // The running gateway holds the WhatsApp session: ask it first.
        if (query_status(ctx.gateway_status_wait, ctx.wa_ipc)) {
            const auto answer = send_files(address, {file}, caption, ctx.gateway_send_wait, ctx.wa_ipc);
            if (answer) {
                const std::string message = answer_message(*answer);
                // Once the gateway has answered, its verdict is final: a refusal is returned with
                // its message and no local sender is tried.
                if (answer->value("ok", false)) {
                    mark_sent();
                    return {true, message.empty() ? "WhatsApp sent to " + address : message, std::nullopt,
                            std::nullopt};
                }
                return failure(message.empty() ? WA_LINK_FIRST : message);
            }
        }

        // No gateway answered: this process sends itself, through the caller's sender when it is
        // ready, else through one of its own for this call.
        std::shared_ptr<WhatsAppSender> own;
        // A caller's sender that is not ready is set aside, not started or stopped here; `own`
        // stays null when the caller's is used, which later tells whether there is anything to
        // stop.
        if (!whatsapp || !whatsapp->is_ready()) {
            own = std::make_shared<WhatsAppSender>(merged, ctx.whatsapp);
            if (!own->start(ctx.whatsapp_start)) {
                own->stop();
                return failure(WA_LINK_FIRST);
            }
            whatsapp = own;
        }
        // Built after the sender has been chosen, because the dispatcher made for the caption
        // holds none.
        MessageDispatcher dispatcher(live, whatsapp, std::make_shared<TelegramSender>(live, ctx.telegram), contacts,
                                     DispatcherOptions{ctx.settings_path});
        const int sent = dispatcher.send_whatsapp_to(address, text::to_path(file), caption) ? 1 : 0;
        if (own) {
            // An exception while stopping is swallowed, since the send is already decided and its
            // success still has to be recorded and reported below.
            try {
                own->stop();
            } catch (...) {
            }
        }
        if (sent > 0) {
            mark_sent();
            return {true, fmt::format("WhatsApp sent ({} file(s)) to {}", sent, address), std::nullopt, std::nullopt};
        }
        return failure(WA_LINK_FIRST);
    });
}

namespace {

// The Telegram contact an address names: the same address, or the same digits.
std::optional<Contact> contact_for_address(const std::string& address, ContactsDB& contacts) {
    const std::string wanted_digits = digits_of(address);
    for (const Contact& c : contacts.list_contacts("telegram", false)) {
        if (c.address == address ||
            (!wanted_digits.empty() && digits_of(c.address) == wanted_digits)) {
            return c;
        }
    }
    return std::nullopt;
}

// The bot's name for a result, when getMe has told it.
std::optional<std::string> known_bot(TelegramInbox& inbox) {
    std::string name = inbox.bot_username();
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

std::string _resolve_telegram_chat(const std::string& address, TelegramSender& sender,
                                   const JobActionContext& ctx) {
    if (usable_chat(address)) return address;
    TelegramInbox& inbox = ctx.inbox ? *ctx.inbox : telegram_inbox();

    std::optional<Contact> matched;
    {
        std::optional<ContactsDB> own;
        matched = contact_for_address(address, ctx.contacts ? *ctx.contacts : own.emplace());
    }
    if (matched && usable_chat(matched->telegram_target())) return matched->telegram_target();
    if (ctx.chat_wait_sec <= 0) return address;

    // A chat bound to the bot earlier belongs to whoever linked it then: a chat linked during this
    // wait goes onto the matched contact only.
    const std::string token = sender._refresh_token();
    if (!token.empty()) {
        ChatWaitHooks hooks;
        if (matched) hooks.contact_id = matched->id;
        const std::string chat = inbox.wait_for_chat(token, ctx.chat_wait_sec, true, hooks);
        if (!chat.empty()) {
            log().info("Telegram linked during send: chat {}", chat);
            return chat;
        }
    }
    log().error("Telegram not linked for {}.", address);
    return address;
}

JobActionResult link_telegram_for_send(const std::string& address_in, const ChatWaitHooks& hooks_in,
                                       const JobActionContext& ctx) {
    const std::string address = sanitize_text(address_in, 40);
    TelegramInbox& inbox = ctx.inbox ? *ctx.inbox : telegram_inbox();
    const std::string token =
        sanitize_telegram_token(ConfigManager(ctx.settings_path).get("telegram_bot_token", ""));
    if (token.empty()) return failure(TELEGRAM_NOT_CONFIGURED, "tg_token");
    ChatWaitHooks hooks = hooks_in;
    {
        std::optional<ContactsDB> own;
        if (const auto c = contact_for_address(address, ctx.contacts ? *ctx.contacts : own.emplace()))
            hooks.contact_id = c->id;
    }
    std::string reason;
    hooks.on_failure = [&](const std::string& r) {
        reason = r;
        if (hooks_in.on_failure) hooks_in.on_failure(r);
    };
    const std::string chat = inbox.wait_for_chat(
        token, ctx.chat_wait_sec > 0 ? ctx.chat_wait_sec : 90, true, hooks);
    if (!chat.empty()) return {true, chat, std::nullopt, std::nullopt};
    if (!reason.empty()) return failure(reason, "tg_bot");
    if (hooks.cancel && hooks.cancel->is_set()) return failure("Telegram link cancelled.", "tg_cancel");
    JobActionResult r = failure(TG_OPEN_BOT, "tg_phone");
    r.bot = known_bot(inbox);
    return r;
}

JobActionResult send_job_telegram(std::int64_t job_id, const std::string& address_in,
                                  const Json& settings, const JobActionContext& ctx) {
    if (!allowed(ctx, "job:tg", 12, 60))
        return failure("Too many Telegram sends. Wait a moment.", "rate");
    const std::string address = sanitize_text(address_in, 40);
    return with_jobs(ctx, [&](JobsDB& jobs) -> JobActionResult {
        const auto job = jobs.get_job(job_id);
        if (!job) return failure(not_found(job_id));
        auto live = std::make_shared<LiveSettings>(merged_settings(ctx.settings_path, settings));
        auto telegram = std::make_shared<TelegramSender>(live, ctx.telegram);
        // Nothing can be linked or sent without a bot: never point the operator at one.
        if (telegram->_refresh_token().empty()) return failure(TELEGRAM_NOT_CONFIGURED, "tg_token");
        std::shared_ptr<ContactsDB> contacts;
        if (ctx.contacts)
            contacts = std::shared_ptr<ContactsDB>(ctx.contacts, [](ContactsDB*) {});
        else
            contacts = std::make_shared<ContactsDB>();
        JobActionContext resolve_ctx = ctx;
        resolve_ctx.contacts = contacts.get();
        const std::string chat = _resolve_telegram_chat(address, *telegram, resolve_ctx);
        if (!usable_chat(chat)) {
            TelegramInbox& inbox = ctx.inbox ? *ctx.inbox : telegram_inbox();
            // Without a wait of its own the caller links the contact (link_telegram_for_send).
            JobActionResult r = ctx.chat_wait_sec > 0
                                    ? failure(TG_OPEN_BOT, "tg_phone")
                                    : failure("Telegram is not linked for this contact.", "tg_link");
            r.bot = known_bot(inbox);
            return r;
        }
        MessageDispatcher dispatcher(live, nullptr, telegram, contacts,
                                     DispatcherOptions{ctx.settings_path});
        const std::string caption = job_caption(*job, dispatcher);
        const std::string file = file_to_send(*job, ctx.settings_path);
        if (file.empty()) return failure("Output files missing; cannot send", "tg_fail");
        const int sent = dispatcher.send_telegram_to(chat, text::to_path(file), caption) ? 1 : 0;
        if (sent > 0) {
            jobs.update_job(job_id,
                            {{"telegram_sent", std::int64_t{1}}, {"status", std::string("sent")}});
            return {true, fmt::format("Telegram sent ({} file(s)) to {}", sent, chat), std::nullopt,
                    std::nullopt};
        }
        return failure(telegram->last_error.empty()
                           ? "Telegram send failed. Check bot token and chat id."
                           : telegram->last_error,
                       telegram->last_error_code.empty() ? "tg_fail" : telegram->last_error_code);
    });
}

}  // namespace zovik
