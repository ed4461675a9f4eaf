#include "ui/views/job_log_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/opener.h"
#include "records/printer.h"
#include "runtime/config.h"
#include "runtime/sanitize.h"
#include "senders/whatsapp_sender.h"
#include "ui/views/job_text.h"

namespace zovik::views {
namespace fs = std::filesystem;

namespace {


// Turns an exception into a failed result, so the completion still has something to report and a
// send can still clear its busy flag. An action that was never set also ends here, because calling
// an empty std::function throws.
JobActionResult run_guarded(const std::function<JobActionResult()>& action) {
    try {
        return action();
    } catch (const std::exception& e) {
        return {false, e.what(), std::nullopt, std::nullopt};
    } catch (...) {
        return {false, "Unknown error", std::nullopt, std::nullopt};
    }
}

}  // namespace

// What outlives the page: the busy flag of its sends and whether the page still exists. Read and
// written on the UI loop only; the mutex guards the destructor against a posted completion.
struct JobLogModel::Shared {
    std::mutex mutex;
    bool alive = true;
    bool busy = false;
    bool linking = false;
    std::string link_url;
    ManualResetEvent cancel_link;
    // A send whose chat was linked while another send ran: it starts when that one ends.
    std::optional<std::pair<std::int64_t, std::string>> queued_tg;
};

JobLogActions default_job_actions(const JobActionContext& ctx,
                                  std::function<std::shared_ptr<WhatsAppSender>()> whatsapp) {
    JobLogActions a;
    a.reprint = [ctx](std::int64_t id, const std::string& printer) {
        return reprint_job(id, printer, ctx);
    };
    a.send_whatsapp = [ctx, whatsapp](std::int64_t id, const std::string& address,
                                      const Json& settings) {
        return send_job_whatsapp(id, address, settings, whatsapp ? whatsapp() : nullptr, ctx);
    };
    JobActionContext send_ctx = ctx;
    send_ctx.chat_wait_sec = 0;  // the page waits for a link itself, with a Cancel
    a.send_telegram = [send_ctx](std::int64_t id, const std::string& address, const Json& settings) {
        return send_job_telegram(id, address, settings, send_ctx);
    };
    a.link_telegram = [ctx](const std::string& address, const ChatWaitHooks& hooks) {
        return link_telegram_for_send(address, hooks, ctx);
    };
    a.convert_again = [ctx](std::int64_t id) { return convert_job_again(id, ctx); };
    return a;
}

ContactChoices contact_choices(const std::vector<Contact>& contacts, bool telegram) {
    ContactChoices out;
    std::string first_default;
    for (const Contact& c : contacts) {
        std::string key = c.address;
        std::string shown = c.address;
        if (telegram) {
            const std::string target = c.telegram_target();
            if (!target.empty()) key = shown = target;
        }
        // Name and number isolated: a right-to-left name never reorders the number's "+".
        out.options.push_back({key, fmt::format("{} ({})", isolate(c.name), isolate_ltr(shown))});
        if (c.is_default && first_default.empty()) first_default = key;
    }
    if (!first_default.empty())
        out.preselected = first_default;
    else if (!out.options.empty())
        out.preselected = out.options.front().key;
    return out;
}

const std::vector<std::string>& job_statuses() {
    static const std::vector<std::string> statuses = {"pending", "converted",   "sent",
                                                      "printed", "send_failed", "print_failed",
                                                      "error",   "interrupted", "skipped"};
    return statuses;
}

// Writing the parsed date out again gives fixed-width, zero-padded text, so refresh() can compare
// two dates as plain strings.
std::string date_or(const std::string& text, const std::string& fallback) {
    const auto ymd = parse_iso_date(text);
    if (!ymd) return fallback;
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd->year()),
                       static_cast<unsigned>(ymd->month()), static_cast<unsigned>(ymd->day()));
}

std::string add_days(const std::string& date, int days) {
    const auto ymd = parse_iso_date(date);
    if (!ymd) return date;
    // Going through sys_days lets the calendar carry over months and years: 2024-03-01 moved by -1
    // becomes 2024-02-29.
    const std::chrono::year_month_day moved{std::chrono::sys_days{*ymd} + std::chrono::days{days}};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(moved.year()),
                       static_cast<unsigned>(moved.month()), static_cast<unsigned>(moved.day()));
}

JobLogModel::JobLogModel(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    // Defaults are filled in before anything uses them: `today` needs local_today, and the printer
    // list below needs its function.
    if (!options_.local_today) {
        options_.local_today = [] { return timefmt::local_date(system_clock().now()); };
    }
    if (options_.today.empty()) options_.today = options_.local_today();
    if (!options_.t) options_.t = page_translator("en");
    if (!options_.open) options_.open = platform::open_with_system;
    if (!options_.printers) options_.printers = [] { return list_printers(); };
    from_text = to_text = options_.today;
    printers_ = options_.printers();
    const std::string stored =
        ConfigManager(options_.settings_path).get("selected_printer", "").get<std::string>();
    // A stored printer that is no longer in the list is replaced by the first one for this page,
    // without rewriting the setting. With no printers the name stays empty.
    if (std::find(printers_.begin(), printers_.end(), stored) != printers_.end())
        printer_ = stored;
    else if (!printers_.empty())
        printer_ = printers_.front();
}

JobLogModel::~JobLogModel() {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
    shared_->cancel_link.set();  // a link wait of the page ends with it
}

std::string JobLogModel::tr(const std::string& key, const TextArgs& args) const {
    return options_.t(key, args);
}

void JobLogModel::notify(const std::string& text, bool error) const {
    if (options_.notify) options_.notify({text, error});
}

bool JobLogModel::busy() const { return shared_->busy; }
bool JobLogModel::linking() const { return shared_->linking; }
const std::string& JobLogModel::link_url() const { return shared_->link_url; }
void JobLogModel::cancel_link() { shared_->cancel_link.set(); }

void JobLogModel::choose_printer(const std::string& name) {
    printer_ = name;
    ConfigManager config(options_.settings_path);
    config.set("selected_printer", name);
}

JobCard JobLogModel::card(const JobRecord& job) const {
    std::vector<std::string> kinds;
    if (!job.jpg_path.empty()) kinds.push_back("JPG");
    if (!job.pdf_path.empty()) kinds.push_back("PDF");
    const std::string files = kinds.empty() ? "-" : fmt::format("{}", fmt::join(kinds, ", "));
    const auto yes_no = [&](std::int64_t v) { return tr(v != 0 ? "logs.yes" : "logs.no"); };
    std::string office = "-";
    if (job.office_print == "printed" || job.office_print == "off" ||
        job.office_print == "pending") {
        office = tr("logs.office_" + job.office_print);
    } else if (job.office_print == "failed") {
        office = tr("logs.office_failed", {{"reason", job.office_print_reason}});
    }
    const bool went_through = job.status == "sent" || job.status == "pending" ||
                              job.status == "printed" || job.error_message.empty() ||
                              job.error_message == "Conversion completed";
    return {job,
            fmt::format("{}  {}", isolate_ltr(fmt::format("#{}", job.id)),
                        isolate(job.display_patient())),
            local_time(job.created_at),
            tr("logs.files", {{"files", files},
                              {"office", office},
                              {"wa", yes_no(job.whatsapp_sent)},
                              {"tg", yes_no(job.telegram_sent)}}),
            status_word(job.status, options_.t),
            went_through ? std::string() : tr("logs.reason", {{"reason", job.error_message}})};
}

void JobLogModel::refresh() {
    std::string start = date_or(from_text, options_.today);
    std::string end = date_or(to_text, options_.today);
    if (start > end) std::swap(start, end);
    from_text = start;
    to_text = end;
    filter_ = JobFilter{start, end, status_filter, patient_filter};

    cards_.clear();
    total_ = std::max<std::int64_t>(options_.jobs->count_jobs(filter_), 0);
    fetch_more();
    wa_ = contact_choices(options_.contacts->list_contacts("whatsapp"), false);
    tg_ = contact_choices(options_.contacts->list_contacts("telegram"), true);
    summary_ = total_ == 0
                   ? tr("logs.empty")
                   : tr("logs.showing",
                        {{"count", std::to_string(total_)},
                         {"start", isolate_ltr(start)},
                         {"end", isolate_ltr(end)}});
    summary_parts_ =
        total_ == 0
            ? line_parts(tr("logs.empty"), {})
            : line_parts(tr("logs.showing"),
                         {{"count", std::to_string(total_)}, {"start", start}, {"end", end}});
    if (options_.changed) options_.changed();
}

bool JobLogModel::fetch_more() {
    // The last card's id marks where the next page starts; 0 asks for the first page.
    const std::int64_t before = cards_.empty() ? 0 : cards_.back().job.id;
    // An empty list skips the end test, so the first page is requested even when the count was 0.
    if (!cards_.empty() && at_end()) return false;
    const auto page = options_.jobs->list_jobs_page(filter_, before, options_.page_size);
    for (const JobRecord& job : page) cards_.push_back(card(job));
    // Rows added or removed since the count keep the list and the count in step.
    if (page.size() < static_cast<std::size_t>(options_.page_size))
        total_ = static_cast<std::int64_t>(cards_.size());
    else
        total_ = std::max<std::int64_t>(total_, static_cast<std::int64_t>(cards_.size()));
    return !page.empty();
}

void JobLogModel::apply_preset(int days) {
    const std::string end = options_.local_today();
    // Both ends are included, so 7 days goes back 6 from today; 1 or less means today alone.
    from_text = days <= 1 ? end : add_days(end, -(days - 1));
    to_text = end;
    refresh();
}

std::string result_text(const JobActionResult& result, const Translate& t) {
    const std::string code = result.code.value_or("");
    if (code == "rate") return t("logs.rate", {});
    if (code.starts_with("tg_")) {
        const std::string key = "logs." + code;
        // A text naming the bot needs the name getMe gave; without it the result's own message.
        if (code == "tg_phone" && !result.bot) return result.message;
        const std::string text = t(key, {{"bot", result.bot.value_or("")}});
        if (text != key) return text;
    }
    // The job actions' own texts are English; the ones the table has are shown in the page's
    // language (an unknown text, such as a peer's error, comes as it is).
    const std::string& m = result.message;
    const auto after = [&](const std::string& marker) {
        const auto at = m.rfind(marker);
        return at == std::string::npos ? std::string() : m.substr(at + marker.size());
    };
    const std::string address = after(" to ");
    const auto known = [&](const char* key, const TextArgs& args = {}) -> std::optional<std::string> {
        const std::string text = t(key, args);
        if (text == key) return std::nullopt;
        return text;
    };
    std::optional<std::string> mapped;
    if (m.starts_with("WhatsApp send failed. Link WhatsApp"))
        mapped = known("logs.wa_link_first");
    else if (result.ok && m.starts_with("WhatsApp sent") && !address.empty())
        mapped = known("logs.wa_sent", {{"address", isolate_ltr(address)}});
    else if (result.ok && m.starts_with("Telegram sent") && !address.empty())
        mapped = known("logs.tg_sent", {{"address", isolate_ltr(address)}});
    else if (result.ok && m.starts_with("Reprinted job"))
        mapped = known("logs.reprinted");
    else if (m.starts_with("Reprint failed"))
        mapped = known("logs.reprint_failed");
    else if (m.starts_with("Output files missing"))
        mapped = known("logs.output_missing");
    return mapped.value_or(m);
}

std::string JobLogModel::result_text(const JobActionResult& result) const {
    return views::result_text(result, options_.t);
}

void JobLogModel::finish(const JobActionResult& result) {
    notify(result_text(result), !result.ok);
    refresh();
}

void JobLogModel::handle_convert_again(std::int64_t job_id) {
    auto convert_again = options_.actions.convert_again;
    if (!convert_again) return;
    finish(run_guarded([&] { return convert_again(job_id); }));
}

void JobLogModel::handle_reprint(std::int64_t job_id) {
    std::string printer = printer_;
    if (printer.empty()) {
        printer =
            ConfigManager(options_.settings_path).get("selected_printer", "").get<std::string>();
    }
    // Shared by worker and completion: the worker fills it, and the completion reads it
    // afterwards.
    auto result = std::make_shared<JobActionResult>();
    // Copied to a local so the worker's lambda captures no pointer to the model, which may be
    // destroyed while the print runs.
    auto reprint = options_.actions.reprint;
    notify(tr("logs.printing"), false);
    run_in_background(
        "job-reprint", [=] { *result = run_guarded([&] { return reprint(job_id, printer); }); },
        options_.post,
        [this, shared = shared_, result, notify = options_.notify, t = options_.t] {
            // Held over both the check and finish(), so the model cannot be destroyed between
            // them. The other branch uses only the captured copies of the notifier and translator.
            std::lock_guard lock(shared->mutex);
            if (shared->alive)
                finish(*result);
            else if (notify)
                notify({views::result_text(*result, t), !result->ok});
        });
}

void JobLogModel::handle_wa(std::int64_t job_id, const std::string& address) {
    send(job_id, address, false);
}

void JobLogModel::handle_tg(std::int64_t job_id, const std::string& address) {
    send(job_id, address, true);
}

void JobLogModel::send(std::int64_t job_id, const std::string& address, bool telegram) {
    if (address.empty()) {
        notify(tr(telegram ? "logs.select_tg" : "logs.select_wa"), true);
        return;
    }
    if (shared_->busy) {
        notify(tr("logs.busy"), true);
        return;
    }
    const SendFn action =
        telegram ? options_.actions.send_telegram : options_.actions.send_whatsapp;
    if (!action) {
        notify(tr("logs.channel_unavailable"), true);
        return;
    }
    shared_->busy = true;
    if (options_.changed) options_.changed();
    notify(tr(telegram ? "logs.sending_tg" : "logs.sending_wa"), false);
    // The worker reads only this copy, never the live settings.
    const Json settings = ConfigManager(options_.settings_path).settings;
    auto result = std::make_shared<JobActionResult>();
    run_in_background(
        telegram ? "job-send-tg" : "job-send-wa",
        [=] { *result = run_guarded([&] { return action(job_id, address, settings); }); },
        options_.post,
        [this, shared = shared_, result, notify = options_.notify, t = options_.t, job_id,
         address, telegram] {
            std::unique_lock lock(shared->mutex);
            if (shared->alive) {
                shared->busy = false;
                if (telegram && result->code == "tg_link" && options_.actions.link_telegram) {
                    lock.unlock();
                    start_link(job_id, address);
                    return;
                }
                finish(*result);
                if (auto queued = std::exchange(shared->queued_tg, std::nullopt)) {
                    lock.unlock();
                    send(queued->first, queued->second, true);
                }
            } else if (notify) {
                // The page was left: the window still tells the operator how the send ended.
                notify({views::result_text(*result, t), !result->ok});
            }
        });
}

void JobLogModel::start_link(std::int64_t job_id, const std::string& address) {
    // One link at a time: a second would withdraw the first one's code.
    if (shared_->linking) {
        notify(tr("logs.busy"), true);
        return;
    }
    shared_->linking = true;
    shared_->link_url.clear();
    shared_->cancel_link.clear();
    if (options_.changed) options_.changed();
    notify(tr("logs.tg_wait"), false);
    auto result = std::make_shared<JobActionResult>();
    const LinkFn link = options_.actions.link_telegram;
    const Post post = options_.post;
    auto shared = shared_;
    run_in_background(
        "job-tg-link",
        [link, address, shared, result, post, changed = options_.changed] {
            ChatWaitHooks hooks;
            hooks.cancel = &shared->cancel_link;
            // The link is shown on the page too, for a phone that is not this PC.
            hooks.on_link = [post, shared, changed](const std::string& url) {
                post([shared, url, changed] {
                    std::lock_guard lock(shared->mutex);
                    if (!shared->alive || !shared->linking) return;
                    shared->link_url = url;
                    if (changed) changed();
                });
            };
            *result = run_guarded([&] { return link(address, hooks); });
        },
        post,
        [this, shared, result, notify = options_.notify, t = options_.t, job_id] {
            std::unique_lock lock(shared->mutex);
            if (!shared->alive) {
                if (notify && !result->ok) notify({views::result_text(*result, t), true});
                return;
            }
            shared->linking = false;
            shared->link_url.clear();
            if (!result->ok) {
                lock.unlock();
                finish(*result);
                return;
            }
            // Linked: send to the chat now, or as soon as the send that runs has ended.
            if (shared->busy) {
                shared->queued_tg.emplace(job_id, result->message);
                if (options_.changed) options_.changed();
                return;
            }
            lock.unlock();
            send(job_id, result->message, true);
        });
}

void JobLogModel::open_job_file(std::int64_t job_id, const std::string& what) {
    const auto job = options_.jobs->get_job(job_id);
    std::string path;
    if (job) {
        const std::string jpg = resolve_output_file(job->jpg_path, "jpg", options_.settings_path);
        const std::string pdf = resolve_output_file(job->pdf_path, "pdf", options_.settings_path);
        if (what == "jpg")
            path = jpg;
        else if (what == "pdf")
            path = pdf;
        else if (!pdf.empty() || !jpg.empty())
            path = fs::path(pdf.empty() ? jpg : pdf).parent_path().string();
    }
    if (path.empty()) {
        notify(tr("logs.file_missing"), true);
        return;
    }
    const bool opened = options_.open ? options_.open(path) : false;
    if (!opened)
        notify(tr("logs.open_failed", {{"path", ltr_value_in(tr("logs.open_failed"), path)}}),
               true);
}

}  // namespace zovik::views
