/*
 * Limits calls per key by keeping the times of the accepted ones in a queue and counting those
 * still inside the window. try_allow does the checking and recording in one step under the mutex;
 * allow calls it once, and allow_waiting repeats it with sleeps in between until a deadline. The
 * free functions apply the same operations to one limiter per process, after looking at the switch
 * that turns limiting off.
 */
#include "runtime/rate_limit.h"

#include <algorithm>
#include <thread>

#include "platform/env.h"
#include "runtime/text.h"

namespace zovik {
namespace {

double monotonic_seconds() {
    using namespace std::chrono;
    // A steady clock, so setting the system time neither frees nor blocks calls.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A waiting caller sleeps this much past the moment the oldest event leaves, so that it is
// surely gone when the caller looks again.
constexpr double kSlack = 0.001;

bool skip_switch_on() {
    // Looked up on every call and not cached.
    const auto skip = platform::get_env("ZOVIK_SKIP_RATE_LIMIT");
    if (!skip) return false;
    const std::string value = text::trim(*skip);  // these lower-case spellings only
    return value == "1" || value == "yes" || value == "true";
}

RateLimiter& process_limiter() {
    static RateLimiter limiter;
    return limiter;
}

}  // namespace

RateLimiter::RateLimiter(MonotonicNow now, Sleep sleep)
    : now_(now ? std::move(now) : MonotonicNow(monotonic_seconds)),
      sleep_(sleep ? std::move(sleep) : Sleep(sleep_seconds)) {}

// The queue is in time order, so expired events leave from the front; one exactly window_sec old
// has expired. Use the same window for a key each time, since a short window discards events that
// a longer one would still count.
bool RateLimiter::try_allow(std::string_view key, int max_calls, double window_sec, double* wait) {
    std::lock_guard lock(mutex_);
    const double now = now_();
    const double cutoff = now - window_sec;
    auto it = events_.find(key);
    if (it == events_.end()) it = events_.emplace(std::string(key), std::deque<double>{}).first;
    std::deque<double>& events = it->second;
    while (!events.empty() && events.front() <= cutoff) events.pop_front();
    // A limit of zero or less acts as 1. This also ensures that the queue is not empty when
    // front() is read below.
    if (events.size() >= static_cast<std::size_t>(std::max(1, max_calls))) {
        // With a window of 60, an oldest event at 100 and now at 130, the cutoff is 70 and the
        // wait is 30.
        if (wait) *wait = events.front() - cutoff;
        return false;
    }
    events.push_back(now);
    return true;
}

double RateLimiter::seconds_until_room(std::string_view key, int max_calls, double window_sec) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(key);
    if (it == events_.end()) return 0;
    const double cutoff = now_() - window_sec;
    std::size_t live = 0;
    double oldest = 0;
    for (double t : it->second) {
        if (t <= cutoff) continue;
        // Expired events are skipped, not removed, so the first live one met is the oldest.
        if (live++ == 0) oldest = t;
    }
    if (live < static_cast<std::size_t>(std::max(1, max_calls))) return 0;
    return oldest - cutoff;
}

bool RateLimiter::allow(std::string_view key, int max_calls, double window_sec) {
    return try_allow(key, max_calls, window_sec, nullptr);
}

bool RateLimiter::allow_waiting(std::string_view key, int max_calls, double window_sec) {
    // The slack is part of the deadline, so even a wait of the full window plus slack fits. The
    // clock is read here without the mutex, so a supplied one must cope with concurrent calls.
    const double deadline = now_() + window_sec + kSlack;
    for (;;) {
        double wait = 0;
        if (try_allow(key, max_calls, window_sec, &wait)) return true;
        // Another caller may take the room first; then this one waits for the next.
        const double left = deadline - now_();
        if (left <= 0) return false;
        // Sleeps with the mutex released, so other keys and callers carry on. The sleep is cut to
        // the time left, after which one last attempt is made.
        sleep_(std::min(wait + kSlack, left));
    }
}

bool allow(std::string_view key, int max_calls, double window_sec) {
    // Returns before the limiter is touched, so calls made with the switch on do not count once it
    // is off.
    if (skip_switch_on()) return true;
    return process_limiter().allow(key, max_calls, window_sec);
}

double seconds_until_room(std::string_view key, int max_calls, double window_sec) {
    if (skip_switch_on()) return 0;
    return process_limiter().seconds_until_room(key, max_calls, window_sec);
}

bool allow_waiting(std::string_view key, int max_calls, double window_sec) {
    if (skip_switch_on()) return true;
    return process_limiter().allow_waiting(key, max_calls, window_sec);
}

}  // namespace zovik
