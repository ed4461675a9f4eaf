// POSIX sources of the environment helpers.
#include "platform/env.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace zovik::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

bool set_env(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

std::filesystem::path executable_path() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    if (argc <= 1 || !argv) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::filesystem::path home_dir() {
    if (auto h = get_env("HOME"); h && !h->empty()) return *h;
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

std::filesystem::path system_temp_dir() {
    if (auto t = get_env("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

std::optional<std::filesystem::path> local_app_data() {
    if (auto v = get_env("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
    auto home = home_dir();
    if (home.empty()) return std::nullopt;
    return home / "AppData" / "Local";
}

bool drive_d_exists() { return false; }

bool is_windows() { return false; }

// A folder that already exists is private only when this user owns it; a folder someone else
// made (under a shared /tmp, say) is refused, since its owner could read what is put there, and
// so is a link, which its owner could point elsewhere at any time. Group and other permissions
// are removed from a folder of ours.
static std::string why_not_private(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "it is a link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    return {};
}

// A link is followed only when it is this user's own (made in the user's home to put the data on
// another disk, say): another user's link, in a shared folder, could be pointed elsewhere later.
static bool make_private(const std::filesystem::path& dir) {
    struct stat link {};
    if (::lstat(dir.c_str(), &link) != 0) return false;
    const bool own_link = S_ISLNK(link.st_mode) && link.st_uid == ::geteuid();
    if (S_ISLNK(link.st_mode) && !own_link) return false;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (own_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && why_not_private(st).empty();
    if (ok && (st.st_mode & 0777) != 0700) ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

std::string foreign_folder_reason(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {};
    return why_not_private(st);
}

bool create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) return make_private(dir);
    // Parents get the usual permissions; the folder itself is private to the user.
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec && !std::filesystem::is_directory(parent)) return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return make_private(dir);
}

std::filesystem::path private_temp_folder(const std::filesystem::path& base, const std::string& name,
                                          std::string* taken) {
    if (taken) taken->clear();
    const std::string own = name + "-" + std::to_string(::geteuid());
    const std::filesystem::path preferred = base / own;
    // The temp folder is never a link, not even one of this user's.
    struct stat st {};
    const bool link = ::lstat(preferred.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!link && create_private_dirs(preferred)) return preferred;
    if (taken) {
        const std::string why = link ? "it is a link" : foreign_folder_reason(preferred);
        *taken = "the folder " + preferred.string() + " is not used (" +
                 (why.empty() ? std::string("it cannot be made private to this user") : why) + ")";
    }
    // Taken: a fresh folder that only this process can have made.
    std::string pattern = (base / (own + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

std::unique_ptr<HeldFolder> HeldFolder::open(const std::filesystem::path& dir, std::string* error) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (error) *error = err == ELOOP || err == ENOTDIR ? "it is a link or not a folder" : std::strerror(err);
        return nullptr;
    }
    struct stat st {};
    std::string why = ::fstat(fd, &st) == 0 ? why_not_private(st) : std::strerror(errno);
    if (why.empty() && (st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) why = std::strerror(errno);
    if (!why.empty()) {
        ::close(fd);
        if (error) *error = why;
        return nullptr;
    }
    std::unique_ptr<HeldFolder> held(new HeldFolder());
    held->path_ = dir;
    held->handle_ = fd;
    held->id_[0] = static_cast<unsigned long long>(st.st_dev);
    held->id_[1] = static_cast<unsigned long long>(st.st_ino);
    return held;
}

HeldFolder::~HeldFolder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool HeldFolder::still_sound(std::string* error) const {
    struct stat held {};
    if (::fstat(static_cast<int>(handle_), &held) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    std::string why = why_not_private(held);
    if (why.empty() && (held.st_mode & 0777) != 0700) why = "others may read it";
    struct stat named {};
    if (why.empty() && ::lstat(path_.c_str(), &named) != 0) why = "it is gone";
    if (why.empty() && (named.st_dev != held.st_dev || named.st_ino != held.st_ino))
        why = "another folder or a link was put in its place";
    if (!why.empty() && error) *error = why;
    return why.empty();
}

std::unique_ptr<OpenedFile> OpenedFile::open(const std::filesystem::path& file, std::string* error) {
    // O_NONBLOCK: a FIFO put there answers at once instead of blocking the reader.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno == ELOOP ? "it is a link" : std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) *error = "it is not a regular file";
        return nullptr;
    }
    std::unique_ptr<OpenedFile> opened(new OpenedFile());
    opened->fd_ = fd;
    const std::filesystem::path by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    std::error_code ec;
    opened->read_path_ = std::filesystem::exists(by_descriptor, ec) ? by_descriptor : file;
    return opened;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zovik::platform
