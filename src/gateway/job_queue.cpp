/*
 * Works through the rows of the jobs database on two threads: one sends converted files by
 * WhatsApp and Telegram, the other prints them on the office printer. The rows carry the progress,
 * so work can go on after a restart, and wake only shortens the pause between two passes. Delivery
 * writes its state around each sending step, which lets resume_pending_jobs tell a job that can go
 * on from one cut off in the middle of a send. That check has to run before start, or it would
 * mark a send in progress as interrupted.
 */
#include "gateway/job_queue.h"

#include <algorithm>
#include <utility>

#include "gateway/services.h"
#include "platform/thread_name.h"
#include "records/delivery_state.h"
#include "records/job_log.h"
#include "records/printer.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "senders/dispatcher.h"

namespace zovik::gateway {
namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("gateway.queue");
    return *logger;
}

// A step name not listed falls through to the Telegram PDF flag, so a new step needs its own line
// here.
const char* flag_column(const std::string& step) {
    if (step == "whatsapp_jpg") return "jpg_sent_whatsapp";
    if (step == "whatsapp_pdf") return "pdf_sent_whatsapp";
    if (step == "telegram_jpg") return "jpg_sent_telegram";
    return "pdf_sent_telegram";
}

// Rebuilds the conversion's result from the row, so a delivery after a restart needs no second
// conversion. An empty path leaves jpg or pdf unset.
ConversionResult conversion_of(const JobRecord& job) {
    ConversionResult r;
    r.status = "ok";
    r.message = job.message;
    r.patient_name = job.patient_name;
    r.patient_id = job.patient_id;
    r.study_date = job.study_date;
    r.study_time = job.study_time;
    if (!job.jpg_path.empty()) r.jpg = job.jpg_path;
    if (!job.pdf_path.empty()) r.pdf = job.pdf_path;
    r.source_file = job.source_file;
    return r;
}

// The settings file's latest edits reach the live map (a file that cannot be read keeps the
// settings in use).
void refresh_settings(const ConversionWiring& wiring) {
    // Read anew for each job, so an edit applies from the next job on.
    const ConfigManager fresh(wiring.settings_path);
    if (!fresh.load_failed) wiring.settings->merge(fresh.settings);
}

// A write that must not be lost (a send already happened): a few tries over about a minute.
bool write_with_retries(JobsDB& db, std::int64_t id, const JobFields& fields,
                        const ManualResetEvent* stop) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (db.update_job(id, fields)) return true;
        // The pause doubles: 2 << attempt gives 2, 4, 8 and 16 s. A set stop event ends the tries;
        // without an event they follow each other directly.
        if (stop && stop->wait_for(std::chrono::seconds(2 << attempt))) break;
    }
    return false;
}

}  // namespace

// Returns false when the pass should end because of a stop or a row that cannot be written. A
// dispatcher failure returns true: that job has its outcome, and later rows can go on.
bool deliver_job(const ConversionWiring& wiring, const JobRecord& job,
                 const ManualResetEvent* stop) {
    JobsDB db;
    DeliveryState state = DeliveryState::parse(job.delivery_state);
    // The run is counted and stored before anything is sent, so a process that dies midway leaves
    // its trace. If the row cannot be written, nothing is sent.
    ++state.runs;
    if (!db.update_job(job.id, {{"delivery_state", state.dump()}})) return false;
    refresh_settings(wiring);

    // The totals go on from the row, so a resumed job adds to what its earlier run sent.
    std::int64_t whatsapp_sent = job.whatsapp_sent;
    std::int64_t telegram_sent = job.telegram_sent;
    bool cut_short = false;
    DeliveryHooks hooks;
    hooks.done = state.done;
    hooks.before = [&](const std::string& step) {
        // Works on a copy: if the write fails or a stop is set, state still names no step in
        // progress, and the cut-short branch below stores a row that can be resumed.
        DeliveryState next = state;
        next.sending = step;
        if ((stop && stop->is_set()) || !db.update_job(job.id, {{"delivery_state", next.dump()}})) {
            cut_short = true;
            return false;
        }
        state = std::move(next);
        return true;
    };
    hooks.after = [&](const std::string& step, const DeliveryStepOutcome& outcome) {
        state.sending.clear();
        // A step counts as done even when nobody received the file, so a resume does not try it
        // again.
        state.done.push_back(step);
        state.recipients += outcome.recipients;
        // An error only if no recipient was reached: with two sent and one refused, the count
        // stays and just the reason is kept.
        if (outcome.sent == 0 && !outcome.reasons.empty()) ++state.errors;
        for (const std::string& reason : outcome.reasons) state.add_reason(reason);
        (step.starts_with("whatsapp") ? whatsapp_sent : telegram_sent) += outcome.sent;
        // Unwritten, the row keeps the step as started: the next start calls it interrupted
        // rather than sending the file again.
        if (!write_with_retries(db, job.id,
                                {{flag_column(step), std::int64_t{outcome.sent > 0 ? 1 : 0}},
                                 {"whatsapp_sent", whatsapp_sent},
                                 {"telegram_sent", telegram_sent},
                                 {"delivery_state", state.dump()}},
                                stop))
            log().error("Could not record the outcome of {} for job {}.", step, job.id);
    };

    const ConversionResult conversion = conversion_of(job);
    try {
        if (wiring.dispatcher) wiring.dispatcher->dispatch_conversion(conversion, hooks);
    } catch (const std::exception& e) {
        const std::string text = sanitize_text(std::string("Delivery failed: ") + e.what(), 500);
        log().error("Delivery of job {} failed: {}", job.id, e.what());
        db.update_job(job.id, {{"status", "send_failed"},
                               {"error_message", text},
                               {"message", text},
                               {"delivery_state", state.dump()}});
        return true;
    }
    if (cut_short) {
        // A stop or an unwritable row between two steps is no run that died: it does not count
        // against the one resume.
        --state.runs;
        db.update_job(job.id, {{"delivery_state", state.dump()}});
        return false;
    }

    std::string status = "converted";
    std::string message = job.message;
    // One successful send is enough for "sent", even if other steps failed; the reasons then still
    // show in the message.
    if (whatsapp_sent + telegram_sent > 0)
        status = "sent";
    else if (state.errors > 0)
        status = "send_failed";
    if (!state.reasons.empty())
        message = sanitize_text(state.reasons_text(), 500);
    else if (!state.done.empty() && state.recipients == 0)
        message = JOB_NO_CONTACTS_MESSAGE;
    return write_with_retries(db, job.id,
                              {{"status", status},
                               {"error_message", message},
                               {"message", message},
                               {"delivery_state", state.dump()}},
                              stop);
}

// Returns false if a stop comes between two tries; nothing is written then, so the row stays as it
// was for the next start.
bool print_office_job(const ConversionWiring& wiring, const JobRecord& job,
                      const QueueTimings& timings, const ManualResetEvent* stop) {
    refresh_settings(wiring);
    const Json printer_setting = wiring.settings->get("selected_printer", "");
    // The type is checked first because get<std::string> throws on a number or null.
    const std::string printer =
        printer_setting.is_string() ? printer_setting.get<std::string>() : "";
    PrintResult result;
    constexpr int kTries = 3;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        result = print_job_once(job.jpg_path, job.pdf_path, printer, timings.print_timeout);
        if (result.ok) break;
        log().warn("Office print of job {} failed (try {} of {}): {}", job.id, attempt, kTries,
                   result.error);
        if (attempt < kTries && stop && stop->wait_for(timings.print_retry)) return false;
    }
    // Opened only after the tries, so no database connection is held while the printer works.
    JobsDB db;
    const JobFields fields =
        result.ok ? JobFields{{"office_print", "printed"}, {"office_print_reason", ""}}
                  : JobFields{{"office_print", "failed"},
                              {"office_print_reason", sanitize_text(result.error, 500)}};
    return write_with_retries(db, job.id, fields, stop);
}

// Sends nothing itself: rows that can go on are only counted and stay pending for the delivery
// worker.
void resume_pending_jobs() {
    try {
        JobsDB db;
        int resumed = 0;
        int interrupted = 0;
        for (const JobRecord& job : db.pending_jobs(100000)) {
            const DeliveryState state = DeliveryState::parse(job.delivery_state);
            // A step in progress may already have reached its recipients, so such a row is not
            // sent again. The run limit allows one resume: a first run that died left runs at 1
            // and goes on, a second left 2 and is marked interrupted.
            if (!job.delivery_state.empty() && state.sending.empty() && state.runs < 2) {
                ++resumed;
                continue;
            }
            if (db.update_job(job.id, {{"status", JOB_STATUS_INTERRUPTED},
                                       {"error_message", JOB_INTERRUPTED_MESSAGE},
                                       {"message", JOB_INTERRUPTED_MESSAGE}}))
                ++interrupted;
        }
        if (resumed > 0)
            log().info("Resuming the delivery of {} job(s) left pending by the previous run.",
                       resumed);
        if (interrupted > 0)
            log().warn("Marked {} job(s) left pending by the previous run as interrupted.",
                       interrupted);
    } catch (const std::exception& e) {
        // An unreadable jobs file stops no print; the workers report it again.
        log().error("Could not check the jobs left pending by the previous run: {}", e.what());
    }
}

namespace {

// One pass of a worker over the rows `list` gives, `handle` taking each; returns the pause before
// the next pass: the poll interval, or a growing one while the database cannot be read.
template <class List, class Handle>
std::chrono::milliseconds work_pass(const char* what, const ManualResetEvent& stop,
                                    std::chrono::milliseconds& backoff, const QueueTimings& timings,
                                    List&& list, Handle&& handle) {
    try {
        JobsDB db;
        for (const JobRecord& job : list(db)) {
            if (stop.is_set()) break;
            if (!handle(job)) break;  // stopped, or its row cannot be written: later rows wait
        }
        backoff = std::chrono::milliseconds(0);
        return timings.poll;
    } catch (const std::exception& e) {
        // The first failure gives 1 s (0 doubled, raised to the minimum), then 2 s, 4 s and so on
        // up to max_backoff, which must be at least 1 s for clamp to be valid.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(1000), timings.max_backoff);
        log().error("The {} cannot read the jobs database (next try in {} s): {}", what,
                    backoff.count() / 1000, e.what());
    } catch (...) {
        backoff = timings.max_backoff;
        log().error("The {} failed with an unknown error.", what);
    }
    return backoff;
}

}  // namespace

// Shared by the queue and both threads, so a thread let go at shutdown still has valid state. The
// two ended events give stop a wait with a time limit, which join lacks.
struct JobQueue::State {
    std::shared_ptr<ConversionWiring> wiring;
    QueueTimings timings;
    ManualResetEvent stop;
    ManualResetEvent deliver_wake;
    ManualResetEvent print_wake;
    ManualResetEvent delivery_ended;
    ManualResetEvent printing_ended;

    void deliver_loop() {
        std::chrono::milliseconds backoff{0};
        while (!stop.is_set()) {
            // Cleared before the rows are read: a wake during the pass then stays set and ends the
            // pause below at once. Cleared afterwards, it would be lost.
            deliver_wake.clear();
            const auto pause = work_pass(
                "delivery worker", stop, backoff, timings,
                [](JobsDB& db) { return db.pending_jobs(); },
                [&](const JobRecord& job) { return deliver_job(*wiring, job, &stop); });
            deliver_wake.wait_for(pause);
        }
    }

    void print_loop() {
        std::chrono::milliseconds backoff{0};
        while (!stop.is_set()) {
            print_wake.clear();
            const auto pause = work_pass(
                "office print worker", stop, backoff, timings,
                [](JobsDB& db) { return db.office_prints_due(); },
                [&](const JobRecord& job) {
                    return print_office_job(*wiring, job, timings, &stop);
                });
            print_wake.wait_for(pause);
        }
    }
};

JobQueue::JobQueue(std::shared_ptr<ConversionWiring> wiring, QueueTimings timings)
    : state_(std::make_shared<State>()) {
    state_->wiring = std::move(wiring);
    state_->timings = timings;
}

// A std::thread destroyed while joinable would terminate the process.
JobQueue::~JobQueue() { stop(); }

// Both threads must have been stopped before, since assigning to a joinable one terminates the
// process. The events are cleared first, or a new worker would see the old stop and leave.
void JobQueue::start() {
    state_->stop.clear();
    state_->delivery_ended.clear();
    state_->printing_ended.clear();
    delivery_ = std::thread([state = state_] {
        platform::set_current_thread_name("DeliveryWorker");
        state->deliver_loop();
        state->delivery_ended.set();
    });
    printing_ = std::thread([state = state_] {
        platform::set_current_thread_name("OfficePrint");
        state->print_loop();
        state->printing_ended.set();
    });
}

void JobQueue::stop(std::chrono::milliseconds wait) {
    // Set before the wake, so that a worker woken by it finds the stop.
    state_->stop.set();
    wake();
    // One deadline covers both workers: with a wait of 5 s, a delivery that takes 3 s leaves 2 s
    // for printing.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto end = [&](std::thread& t, ManualResetEvent& ended, const char* name) {
        // Covers a queue never started and a second call, such as the destructor's after an
        // explicit stop.
        if (!t.joinable()) return;
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        if (ended.wait_for(left)) {
            t.join();
        } else {
            log().warn("The {} is still busy at shutdown; it is let go.", name);
            t.detach();  // it holds its own state
        }
    };
    end(delivery_, state_->delivery_ended, "delivery worker");
    end(printing_, state_->printing_ended, "office print worker");
}

void JobQueue::wake() {
    state_->deliver_wake.set();
    state_->print_wake.set();
}

}  // namespace zovik::gateway
