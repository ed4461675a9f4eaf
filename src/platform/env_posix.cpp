// POSIX sources of the environment helpers.
#include "platform/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
// made (under a shared /tmp, say) is refused, since its owner could read what is put there.
// Group and other permissions are removed from a folder of ours.
static bool make_private(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) return false;
    return true;
}

bool create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return make_private(dir);
    // Parents get the usual permissions; the folder itself is private to the user.
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        std::filesystem::create_directories(parent, ec);
        if (ec && !std::filesystem::is_directory(parent)) return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return make_private(dir);
}

}  // namespace zovik::platform
