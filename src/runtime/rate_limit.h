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
    explicit RateLimiter(MonotonicNow now = {});
    bool allow(std::string_view key, int max_calls, double window_sec);

private:
    MonotonicNow now_;
    std::mutex mutex_;
    std::map<std::string, std::deque<double>, std::less<>> events_;
};

// The process-wide limiter; ZOVIK_SKIP_RATE_LIMIT set to any non-empty value allows everything.
bool allow(std::string_view key, int max_calls, double window_sec);

}  // namespace zovik
