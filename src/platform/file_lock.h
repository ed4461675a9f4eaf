#pragma once
// Non-blocking exclusive lock between processes, held by an open handle: the first byte with
// LockFileEx on Windows, flock on the whole file elsewhere. Released when the object is destroyed
// or the process ends.
#include <filesystem>
#include <memory>
#include <optional>

namespace zovik::platform {

class FileLock {
public:
    // Creates the file when missing; absent when another process (or handle) holds the lock.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

private:
    struct Handle;
    explicit FileLock(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle_;
};

}  // namespace zovik::platform
