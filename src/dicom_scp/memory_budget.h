#pragma once
// The memory the associations of one server may hold at once for the data sets they are parsing
// and serving. A request whose share does not fit waits until others have given theirs back, so
// many large prints at once queue up instead of exhausting the machine.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zovik::scp {

class MemoryBudget {
  public:
    explicit MemoryBudget(std::uint64_t bytes) : total_(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Holds a share until it is destroyed.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
            other.budget_ = nullptr;
        }
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = other.budget_;
                bytes_ = other.bytes_;
                other.budget_ = nullptr;
            }
            return *this;
        }
        ~Lease() { release(); }
        void release() {
            if (budget_ != nullptr) budget_->give_back(bytes_);
            budget_ = nullptr;
        }

      private:
        friend class MemoryBudget;
        Lease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Takes `bytes` (at most the whole budget), waiting while they do not fit; `on_wait` is
    // called once before a wait.
    Lease take(std::uint64_t bytes, const std::function<void()>& on_wait = {}) {
        if (bytes > total_) bytes = total_;
        std::unique_lock lock(mutex_);
        if (used_ + bytes > total_) {
            if (on_wait) on_wait();
            freed_.wait(lock, [&] { return used_ + bytes <= total_; });
        }
        used_ += bytes;
        return Lease(this, bytes);
    }

    std::uint64_t total() const { return total_; }
    std::uint64_t used() const {
        std::lock_guard lock(mutex_);
        return used_;
    }

  private:
    void give_back(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            used_ -= bytes;
        }
        freed_.notify_all();
    }

    const std::uint64_t total_;
    std::uint64_t used_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
};

}  // namespace zovik::scp
