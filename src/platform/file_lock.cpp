// The bounded, queued wait for a file lock, shared by both systems.
#include "platform/file_lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zovik::platform {

namespace {

std::filesystem::path wait_path_of(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    out += ".wait";
    return out;
}

}  // namespace

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait) {
    const std::filesystem::path turn = wait_path_of(path);
    // Nobody waiting and nobody holding: no thread needed. Whoever holds the queue lock is the
    // only one waiting for the main lock, so the holder, coming back for it, waits behind.
    std::optional<FileLock> queue = try_acquire(turn);
    if (queue)
        if (auto lock = try_acquire(path)) return lock;
    // The system's own blocking wait, on a helper thread so that it can be given up: first the
    // place at the head of the queue (unless already held), then the lock itself.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        bool given_up = false;
        std::optional<FileLock> lock;
    };
    auto shared = std::make_shared<Shared>();
    std::thread waiter([shared, path, turn, queue = std::move(queue)]() mutable {
        std::optional<FileLock> lock;
        if (!queue) queue = acquire_blocking(turn);
        if (queue) lock = acquire_blocking(path);
        queue.reset();  // the next waiter moves to the head
        std::lock_guard guard(shared->mutex);
        if (!shared->given_up) shared->lock = std::move(lock);  // else released right here
        shared->done = true;
        shared->changed.notify_all();
    });
    std::unique_lock guard(shared->mutex);
    if (shared->changed.wait_for(guard, wait, [&] { return shared->done; })) {
        guard.unlock();
        waiter.join();
        return std::move(shared->lock);
    }
    // Still held: the thread lets the lock go as soon as it gets it, or ends with the process.
    shared->given_up = true;
    waiter.detach();
    return std::nullopt;
}

}  // namespace zovik::platform
