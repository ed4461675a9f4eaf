#pragma once
// The jobs database as the gateway's durable queue. The watcher writes each converted film's
// `pending` row and goes on; the delivery worker takes the pending rows oldest first and sends
// their files, writing each file's outcome onto the row as it happens; the office print worker
// prints the rows whose print is due, with its outcome in its own column. Neither ever holds up a
// conversion, and a restart resumes from the rows.
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "runtime/event.h"

namespace zovik {
struct JobRecord;
}

namespace zovik::gateway {

struct ConversionWiring;

struct QueueTimings {
    using ms = std::chrono::milliseconds;
    ms poll{2000};            // how often the queue is looked at when nothing woke a worker
    ms print_timeout{30000};  // one print command
    ms print_retry{60000};    // between the three tries of a failed office print
    ms max_backoff{60000};  // a jobs database that cannot be read is tried again at most this late
};

// Delivers one pending row (already read). False when it stopped part-way, because `stop` was
// set or the row could not be written; the row stays pending then. A send never starts before the
// row says it does.
bool deliver_job(const ConversionWiring& wiring, const JobRecord& job,
                 const ManualResetEvent* stop = nullptr);

// Prints one row whose office print is due: up to three tries, `timings.print_retry` apart, then
// the row says "printed", or "failed" with the printer's message. False when `stop` ended the
// tries (the print stays due).
bool print_office_job(const ConversionWiring& wiring, const JobRecord& job,
                      const QueueTimings& timings, const ManualResetEvent* stop = nullptr);

// At start-up: a row the previous run left `pending` is resumed by the delivery worker, unless
// a send of it had started (its outcome cannot be confirmed), it was resumed once already or it
// carries no delivery record (written by a version that kept none); those are marked
// interrupted.
void resume_pending_jobs();

class JobQueue {
  public:
    JobQueue(std::shared_ptr<ConversionWiring> wiring, QueueTimings timings = {});
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    void start();
    // Ends both workers after their current send or print try. A worker still inside a send
    // after `wait` is let go: it ends with the process (its row says the send had started).
    void stop(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // A new row was written: look at the queue now.
    void wake();

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread delivery_;
    std::thread printing_;
};

}  // namespace zovik::gateway
