#pragma once
// Operations on a past job from the job log: print it again, or send its file to one chosen
// WhatsApp number or Telegram chat, and record the outcome in the job's row.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "records/contacts_db.h"
#include "records/jobs_db.h"
#include "runtime/config.h"
#include "senders/telegram_inbox.h"
#include "senders/telegram_sender.h"
#include "senders/wa_ipc.h"
#include "senders/whatsapp_sender.h"

namespace zovik {

// The result of every operation: "ok", a sentence for the operator, and on some failures a code
// ("rate", "tg_phone", "tg_fail" or the Telegram sender's own code) and the bot's user name.
struct JobActionResult {
    bool ok = false;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> bot;

    Json to_json() const;
    bool operator==(const JobActionResult&) const = default;
};

// Where the operations find their records and peers; every member has the default of the
// running program (the default databases and settings file, the process-wide inbox, limiter and
// Telegram client settings).
struct JobActionContext {
    JobsDB* jobs = nullptr;
    ContactsDB* contacts = nullptr;
    std::filesystem::path settings_path;
    TelegramInbox* inbox = nullptr;
    TelegramSenderOptions telegram{};
    AllowFn allow;
    // How long a send waits for a chat linked through the bot; 0: no wait inside the send, which
    // then fails with "tg_link" for the caller to link (link_telegram_for_send) and send again.
    double chat_wait_sec = 90;
    // The running gateway's request files, and how long it has to answer.
    WaIpcOptions wa_ipc{};
    std::chrono::milliseconds gateway_status_wait{2500};
    std::chrono::milliseconds gateway_send_wait{120000};
    // A WhatsApp sender of this process's own, when no gateway answers.
    WhatsAppSenderOptions whatsapp{};
    std::chrono::milliseconds whatsapp_start{45000};
    // Where "Convert again" takes a failed file from and puts it; empty: the failed folder in the
    // data folder and the temp folder the watcher reads.
    std::filesystem::path failed_dir;
    std::filesystem::path temp_dir;
};

// A readable path for a stored output path: the stored file, else a file of the same name (or
// stem with an accepted extension) in the output folder the settings name now; "" when none.
// `kind` is "jpg" or "pdf" (anything else counts as "pdf").
std::string resolve_output_file(const std::string& stored, const std::string& kind,
                                const std::filesystem::path& settings_path = {});

JobActionResult reprint_job(std::int64_t job_id, const std::string& printer = "",
                            const JobActionContext& ctx = {});

// Puts the file of a job whose conversion failed (status `error`) back into the temp folder under
// a new name, so the watcher converts it again as a new job; only a file in the failed folder is
// moved. The job's row says so.
JobActionResult convert_job_again(std::int64_t job_id, const JobActionContext& ctx = {});

// Sends the job's file (the PDF, else the JPG) to one WhatsApp number: through the running
// gateway's WhatsApp when it answers, else through `whatsapp` (when ready) or a sender started for
// this call.
JobActionResult send_job_whatsapp(std::int64_t job_id, const std::string& address,
                                  const Json& settings = Json::object(),
                                  std::shared_ptr<WhatsAppSender> whatsapp = nullptr,
                                  const JobActionContext& ctx = {});

JobActionResult send_job_telegram(std::int64_t job_id, const std::string& address,
                                  const Json& settings = Json::object(),
                                  const JobActionContext& ctx = {});

// Links a Telegram chat for a send to `address`: waits (as TelegramInbox::wait_for_chat, with
// `hooks`' cancel and link callbacks) for the chat that presses Start in the bot, which then goes
// onto the contact with that address only. "ok" with the chat id as the message; otherwise
// "tg_token" (no bot token), "tg_bot" (getMe failed: the reason), "tg_cancel" or "tg_phone" (no
// chat in time, with the bot's name). Blocks: run it off the UI thread.
JobActionResult link_telegram_for_send(const std::string& address, const ChatWaitHooks& hooks,
                                       const JobActionContext& ctx = {});

// The chat a Telegram address stands for: the address itself when it is a usable chat, else the
// chat of the contact with that address (or its digits), else a chat linked through the bot while
// this call waits; the address unchanged when none is found.
std::string _resolve_telegram_chat(const std::string& address, TelegramSender& sender,
                                   const JobActionContext& ctx = {});

}  // namespace zovik
