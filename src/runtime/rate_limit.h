#pragma once
// Process-local sliding-window rate limiter.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zovik {

class RateLimiter {
public:
    using MonotonicNow = std::function<double()>;  // seconds
    using Sleep = std::function<void(double seconds)>;
    explicit RateLimiter(MonotonicNow now = {}, Sleep sleep = {});
    bool allow(std::string_view key, int max_calls, double window_sec);
    // Like allow, but a refused call waits until the window has room for it, at most
    // window_sec in all (so a full window always clears in time); false only when it did not.
    bool allow_waiting(std::string_view key, int max_calls, double window_sec);
    // Seconds until a call would be allowed (0 when it would be now); records nothing.
    double seconds_until_room(std::string_view key, int max_calls, double window_sec);

  private:
    // allow under the lock; when refused, *wait is the time until the oldest event leaves.
    bool try_allow(std::string_view key, int max_calls, double window_sec, double* wait);

    MonotonicNow now_;
    Sleep sleep_;
    std::mutex mutex_;
    std::map<std::string, std::deque<double>, std::less<>> events_;
};

// The process-wide limiter; ZOVIK_SKIP_RATE_LIMIT set to "1", "yes" or "true" (trimmed, these
// lower-case spellings only, like every switch) allows everything and records nothing.
bool allow(std::string_view key, int max_calls, double window_sec);
// allow_waiting on the process-wide limiter, for automatic deliveries that must not be dropped.
bool allow_waiting(std::string_view key, int max_calls, double window_sec);
// seconds_until_room on the process-wide limiter.
double seconds_until_room(std::string_view key, int max_calls, double window_sec);

}  // namespace zovik
