#pragma once
// Non-blocking exclusive lock between processes, held by an open handle: the first byte with
// LockFileEx on Windows, flock on the whole file elsewhere. Released when the object is destroyed
// or the process ends.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace zovik::platform {

class FileLock {
public:
    // Creates the file when missing; absent when another process (or handle) holds the lock.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    // Replaces the file's whole content through the held handle and flushes it; the lock stays.
    bool write_content(std::string_view text);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

private:
    struct Handle;
    explicit FileLock(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle_;
};

}  // namespace zovik::platform
