// Windows file lock: LockFileEx on the first byte through a handle kept open (not inheritable).
#include "platform/file_lock.h"

#include "platform/win_util.h"

namespace zovik::platform {

struct FileLock::Handle {
    win::Handle h;  // closing the handle releases the lock
};

FileLock::FileLock(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

bool FileLock::write_content(std::string_view text) {
    if (!handle_ || !handle_->h) return false;
    HANDLE h = handle_->h.get();
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return false;
    DWORD written = 0;
    if (!text.empty() &&
        (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
         written != text.size()))
        return false;
    return FlushFileBuffers(h) != 0;
}

namespace {

// A handle holding the lock of the first byte (`flags` add LOCKFILE_FAIL_IMMEDIATELY for a try);
// empty when not held.
win::Handle lock_file(const std::filesystem::path& path, DWORD flags) {
    win::Handle h(CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return h;
    OVERLAPPED ov{};  // offset 0: the first byte
    if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &ov)) h.reset();
    return h;
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    auto h = std::make_unique<Handle>();
    h->h = lock_file(path, LOCKFILE_FAIL_IMMEDIATELY);
    if (!h->h) return std::nullopt;
    return FileLock(std::move(h));
}

std::optional<FileLock> FileLock::acquire_blocking(const std::filesystem::path& path) {
    auto h = std::make_unique<Handle>();
    h->h = lock_file(path, 0);  // a synchronous handle: LockFileEx waits until it is granted
    if (!h->h) return std::nullopt;
    return FileLock(std::move(h));
}

}  // namespace zovik::platform
