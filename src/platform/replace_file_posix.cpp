// POSIX whole-file replacement: temporary file in the target's folder, fsync, rename.
#include "platform/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

namespace zovik::platform {

namespace {

// Takes the error number as an argument because cleanup calls such as close and unlink may change
// errno before the message is built.
void set_error(std::string* error, const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
}

// Makes a rename inside `dir` durable; failures are harmless (the rename itself happened).
void sync_dir(const std::filesystem::path& dir) {
    // A bare file name has an empty parent path, which stands for the current folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                  std::string* error) {
    // rename swaps the name in one step but works only within one file system, which is why the
    // temporary file is made beside the target.
    if (::rename(source.c_str(), target.c_str()) != 0) {
        set_error(error, "cannot rename " + source.string() + " to " + target.string(), errno);
        return false;
    }
    sync_dir(target.parent_path());
    return true;
}

bool write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::string* error) {
    const auto dir = target.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // An error is ignored if the folder is there after all.
        if (ec && !std::filesystem::is_directory(dir)) {
            if (error) *error = "cannot create folder " + dir.string() + ": " + ec.message();
            return false;
        }
    }
    // A fresh name beside the target; O_EXCL refuses a clash and the kernel applies the umask as
    // for any new file.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::string tmpl;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // For target conf/a.json, process 42 and counter 0 the name is conf/.a.json.tmp42.0. plus
        // a random number. The counter separates threads and the process id separates processes.
        tmpl = (dir.empty() ? std::filesystem::path(".") : dir).string() + "/." +
               target.filename().string() + ".tmp" + std::to_string(::getpid()) + "." +
               std::to_string(counter.fetch_add(1)) + "." + std::to_string(rd());
        fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name clash is worth another try; other errors would just repeat.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        set_error(error, "cannot create temporary file in " + dir.string(), errno);
        return false;
    }
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop moves on by `n`; an interrupted call
        // is repeated with the same data.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            set_error(error, "cannot write " + tmpl, err);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The content must reach the disk before the rename. Otherwise a crash could leave the
    // target's name on an empty or partial file.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        set_error(error, "cannot flush " + tmpl, err);
        return false;
    }
    // Some file systems report a failed write only at close, so the old target is kept unless this
    // succeeds too.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        set_error(error, "cannot close " + tmpl, err);
        return false;
    }
    // replace_file has already filled `error`; only the temporary file is left to remove.
    if (!replace_file(tmpl, target, error)) {
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

}  // namespace zovik::platform
