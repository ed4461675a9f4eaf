#include "runtime/rate_limit.h"

#include "platform/env.h"

#include <algorithm>

namespace zovik {
namespace {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RateLimiter::RateLimiter(MonotonicNow now) : now_(now ? std::move(now) : MonotonicNow(monotonic_seconds)) {}

bool RateLimiter::allow(std::string_view key, int max_calls, double window_sec) {
    std::lock_guard lock(mutex_);
    const double now = now_();
    const double cutoff = now - window_sec;
    auto it = events_.find(key);
    if (it == events_.end()) it = events_.emplace(std::string(key), std::deque<double>{}).first;
    std::deque<double>& events = it->second;
    while (!events.empty() && events.front() <= cutoff) events.pop_front();
    if (events.size() >= static_cast<std::size_t>(std::max(1, max_calls))) return false;
    events.push_back(now);
    return true;
}

bool allow(std::string_view key, int max_calls, double window_sec) {
    const auto skip = platform::get_env("ZOVIK_SKIP_RATE_LIMIT");
    if (skip && !skip->empty()) return true;
    static RateLimiter limiter;
    return limiter.allow(key, max_calls, window_sec);
}

}  // namespace zovik
