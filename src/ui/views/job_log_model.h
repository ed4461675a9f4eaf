#pragma once
// The job log page's logic: the date range and filters, the jobs fetched page by page (the id
// index, never the whole table), the contact choices, the row actions on worker threads with the
// one-send-at-a-time busy flag, the texts for their results, and opening a job's files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/actions/job_actions.h"
#include "records/contacts_db.h"
#include "records/jobs_db.h"
#include "ui/views/line_parts.h"
#include "ui/views/translate.h"
#include "ui/views/ui_tasks.h"

namespace zovik::views {

using SendFn =
    std::function<JobActionResult(std::int64_t job_id, const std::string& address, const Json&)>;

// Waits for the chat that links a Telegram address (ok: the chat id is the message).
using LinkFn = std::function<JobActionResult(const std::string& address, const ChatWaitHooks&)>;

struct JobLogActions {
    std::function<JobActionResult(std::int64_t job_id, const std::string& printer)> reprint;
    SendFn send_whatsapp;
    // Never waits for a link: an unlinked contact ends with the code "tg_link".
    SendFn send_telegram;
    LinkFn link_telegram;
    std::function<JobActionResult(std::int64_t job_id)> convert_again;
};

// The real operations on `ctx` (its databases must outlive every task started with them). A
// WhatsApp send that the gateway does not take goes through `whatsapp()` when it gives a sender
// (the panel's own, e.g. the one a QR link started), so no second worker fights over the session.
JobLogActions default_job_actions(
    const JobActionContext& ctx,
    std::function<std::shared_ptr<WhatsAppSender>()> whatsapp = nullptr);

struct Notice {
    std::string text;
    bool error = false;
    bool operator==(const Notice&) const = default;
};

struct ContactChoice {
    std::string key;
    std::string text;
    bool operator==(const ContactChoice&) const = default;
};

struct ContactChoices {
    std::vector<ContactChoice> options;
    std::string preselected;  // the key of the first default contact, else of the first, else ""
};

// The choices of a contact list: WhatsApp keys are addresses; Telegram keys are the contact's
// Telegram target, or its address when it has none.
ContactChoices contact_choices(const std::vector<Contact>& contacts, bool telegram);

// What a job card shows, in the model's language.
struct JobCard {
    JobRecord job;
    std::string title;   // "#12  patient", number and name each kept in place
    std::string time;    // local time, "YYYY-MM-DD HH:MM:SS" (the row holds UTC)
    std::string files;   // the translated "Files: ... · Office print: ..." line
    std::string status;  // the status word in the model's language
    // The translated "Reason: ..." line: why the job failed or sent nothing; "" when it went
    // through.
    std::string reason;
};

// The stored statuses the status filter offers (after "any").
const std::vector<std::string>& job_statuses();

class JobLogModel {
  public:
    struct Options {
        std::shared_ptr<JobsDB> jobs;
        std::shared_ptr<ContactsDB> contacts;
        std::filesystem::path settings_path;       // where the output folder and printer are set
        std::string today;                         // the local date when the page was built
        std::function<std::string()> local_today;  // the local date at the moment (presets)
        Translate t;
        JobLogActions actions;
        Post post;
        // Shows a message; it must outlive the model (the window's snack bar), because a send
        // that ends after the page was left still reports through it.
        std::function<void(const Notice&)> notify;
        std::function<void()> changed;                 // cards, summary or busy changed
        std::function<bool(const std::string&)> open;  // opens a file or folder
        std::function<std::vector<std::string>()> printers;
        int page_size = 200;
    };

    explicit JobLogModel(Options options);
    ~JobLogModel();
    JobLogModel(const JobLogModel&) = delete;
    JobLogModel& operator=(const JobLogModel&) = delete;

    // The filter fields as the operator typed them; refresh() normalises the dates.
    std::string from_text;
    std::string to_text;
    std::string status_filter;   // "" = any
    std::string patient_filter;  // part of a name or id, "" = any

    void refresh();
    // Appends the next page; false when nothing was left.
    bool fetch_more();
    void apply_preset(int days);

    const std::vector<JobCard>& cards() const { return cards_; }
    std::int64_t total() const { return total_; }
    bool at_end() const { return static_cast<std::int64_t>(cards_.size()) >= total_; }
    const std::string& summary() const { return summary_; }
    // The summary cut into its words, the count and the two dates (laid out side by side).
    const LineParts& summary_parts() const { return summary_parts_; }
    const ContactChoices& wa_choices() const { return wa_; }
    const ContactChoices& tg_choices() const { return tg_; }
    bool busy() const;
    // A Telegram resend waits for its contact to press Start (the page stays usable meanwhile).
    bool linking() const;
    const std::string& link_url() const;  // the start link of that wait, once known
    void cancel_link();

    const std::vector<std::string>& printers() const { return printers_; }
    const std::string& printer() const { return printer_; }
    // Stores the choice as selected_printer at once.
    void choose_printer(const std::string& name);

    std::string result_text(const JobActionResult& result) const;

    void handle_reprint(std::int64_t job_id);
    // A failed conversion's file goes back to the temp folder (a quick move, done at once).
    void handle_convert_again(std::int64_t job_id);
    void handle_wa(std::int64_t job_id, const std::string& address);
    void handle_tg(std::int64_t job_id, const std::string& address);
    // `what` is "jpg", "pdf" or "folder" (the folder of the job's files).
    void open_job_file(std::int64_t job_id, const std::string& what);

  private:
    struct Shared;
    void send(std::int64_t job_id, const std::string& address, bool telegram);
    void start_link(std::int64_t job_id, const std::string& address);
    void finish(const JobActionResult& result);
    JobCard card(const JobRecord& job) const;
    std::string tr(const std::string& key, const TextArgs& args = {}) const;
    void notify(const std::string& text, bool error) const;

    Options options_;
    std::shared_ptr<Shared> shared_;
    JobFilter filter_;
    std::vector<JobCard> cards_;
    std::int64_t total_ = 0;
    std::string summary_;
    LineParts summary_parts_;
    ContactChoices wa_;
    ContactChoices tg_;
    std::vector<std::string> printers_;
    std::string printer_;
};

// The operator's text for an action's result: the rate-limit text for "rate", the table's text
// for a "tg_" code it has (naming the bot), else the result's own message.
std::string result_text(const JobActionResult& result, const Translate& t);

// The date of a filter field: the text when it is a date (as YYYY-MM-DD), else `fallback`.
std::string date_or(const std::string& text, const std::string& fallback);

// `date` (YYYY-MM-DD) moved by `days`.
std::string add_days(const std::string& date, int days);

}  // namespace zovik::views
