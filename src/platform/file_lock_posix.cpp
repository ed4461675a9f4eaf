// POSIX file lock: flock on the whole file through a descriptor kept open.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace zovik::platform {

// Owns the descriptor, with -1 for none. Moving a FileLock moves the pointer to this struct, so
// the descriptor is closed once, by the last owner.
struct FileLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);  // closing the descriptor releases the lock
    }
};

FileLock::FileLock(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

bool FileLock::write_content(std::string_view text) {
    if (!handle_ || handle_->fd < 0) return false;
    // The content is rewritten in place because the lock belongs to this open file; a new file
    // renamed over it would not be locked.
    if (::ftruncate(handle_->fd, 0) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        // A short write continues where it stopped: after 4 of 10 bytes, the next pwrite puts 6
        // bytes at offset 4.
        ssize_t n = ::pwrite(handle_->fd, text.data() + done, text.size() - done,
                             static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::fdatasync(handle_->fd) == 0;
}

namespace {

// The descriptor holding the lock (`how` is LOCK_EX, with LOCK_NB for a try); -1 when not held.
int lock_file(const std::filesystem::path& path, int how) {
    int fd;
    do {
        // Read-write access is what write_content needs later. O_CLOEXEC keeps the descriptor, and
        // the lock with it, out of programs started by exec.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int rc;
    do {
        // Only an interrupted call is repeated; with LOCK_NB a lock held elsewhere fails at once
        // and ends as -1.
        rc = ::flock(fd, how);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    auto h = std::make_unique<Handle>();
    h->fd = lock_file(path, LOCK_EX | LOCK_NB);
    if (h->fd < 0) return std::nullopt;
    return FileLock(std::move(h));
}

std::optional<FileLock> FileLock::acquire_blocking(const std::filesystem::path& path) {
    auto h = std::make_unique<Handle>();
    h->fd = lock_file(path, LOCK_EX);
    if (h->fd < 0) return std::nullopt;
    return FileLock(std::move(h));
}

}  // namespace zovik::platform
