#pragma once
// Exclusive lock between processes, held by an open handle: the first byte with LockFileEx on
// Windows, flock on the whole file elsewhere. Released when the object is destroyed or the process
// ends.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace zovik::platform {

class FileLock {
public:
    // Creates the file when missing; absent when another process (or handle) holds the lock.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    // Waits up to `wait` for the lock; absent when it is still held then. For locks that every
    // party takes through this call: waiters queue on a second lock file ("<path>.wait"), so a
    // waiter gets the lock when its holder lets go, even a holder that takes it again at once
    // (polling would miss those short gaps, and a blocked waiter alone can lose every race).
    static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                           std::chrono::milliseconds wait);

    // Replaces the file's whole content through the held handle and flushes it; the lock stays.
    bool write_content(std::string_view text);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

private:
    // Blocks until this handle holds the lock; absent only when the file cannot be opened.
    static std::optional<FileLock> acquire_blocking(const std::filesystem::path& path);

    struct Handle;
    explicit FileLock(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle_;
};

}  // namespace zovik::platform
