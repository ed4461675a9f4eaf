#pragma once
// Helpers shared by the test folders: a private temporary folder, a private HOME and TMPDIR for
// the whole test process, a clock the test sets, a pinned time zone, polling for a condition,
// whole-file reads and a capture of what some modules log.
// clang-format off
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, so that ports.h can follow.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#endif
// clang-format on
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "runtime/clock.h"
#include "runtime/logger.h"

namespace zovik::test {

// Removes a folder and everything in it as far as it can, ignoring what cannot be removed. On
// Windows a file that is still open (a process-long log, say) is only marked for deletion, and
// std::filesystem::remove_all keeps going round its folder there; this walk ends.
inline void remove_tree(const std::filesystem::path& root) {
    std::error_code ec;
#ifdef _WIN32
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
        entries.push_back(it->path());
    }
    // Children follow their folder in the walk: remove them first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) std::filesystem::remove(*it, ec);
    std::filesystem::remove(root, ec);
#else
    std::filesystem::remove_all(root, ec);
#endif
}

// A fresh folder under the system's temporary folder (TMPDIR, or TEMP on Windows), removed with
// everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "zovik_test") {
        static std::atomic<unsigned> counter{0};
        const std::filesystem::path base = platform::system_temp_dir();
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const std::filesystem::path candidate =
                base / (prefix + "_" + std::to_string(platform::current_process_id()) + "_" +
                        std::to_string(counter++) + "_" + std::to_string(random() % 1000000));
            std::error_code ec;
            // create_directory is false for a folder that exists already: never share one.
            if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
        }
        if (path_.empty())
            throw std::runtime_error("cannot create a temporary folder under " + base.string());
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Points the process at a private home, temporary folder and per-user data folder: HOME and
// TMPDIR, and on Windows USERPROFILE, TEMP, TMP and LOCALAPPDATA too.
inline void use_private_home(const std::filesystem::path& home, const std::filesystem::path& tmp) {
    platform::set_env("HOME", home.string());
    platform::set_env("TMPDIR", tmp.string());
    if (platform::is_windows()) {
        platform::set_env("USERPROFILE", home.string());
        platform::set_env("TEMP", tmp.string());
        platform::set_env("TMP", tmp.string());
        platform::set_env("LOCALAPPDATA", (home / "AppData" / "Local").string());
    }
}

// Points the process at a fresh home and temporary folder before any test runs (register it with
// AddGlobalTestEnvironment), so nothing touches the developer's own folders.
class PrivateHomeEnvironment : public ::testing::Environment {
  public:
    explicit PrivateHomeEnvironment(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        namespace fs = std::filesystem;
        root_ = std::make_unique<TempDir>(prefix_);
        fs::create_directories(root_->path() / "home");
        fs::create_directories(root_->path() / "tmp");
        use_private_home(root_->path() / "home", root_->path() / "tmp");
    }
    void TearDown() override { root_.reset(); }

  private:
    std::string prefix_;
    std::unique_ptr<TempDir> root_;
};

// A clock that stands still until the test sets it; safe to read from other threads.
class SettableClock final : public Clock {
  public:
    explicit SettableClock(TimePoint t) : t_(t) {}
    TimePoint now() const override { return t_.load(); }
    void set(TimePoint t) { t_.store(t); }

  private:
    std::atomic<TimePoint> t_;
};

// Sets the process's time zone while it lives (TZ, then tzset so the C library reads it again)
// and restores the previous one. Tests of local-time behaviour run under both zones below, so
// they cannot pass by accident on a machine whose zone is UTC.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        previous_ = platform::get_env("TZ");
        platform::set_env("TZ", tz);
        reload();
    }
    ~ScopedTimeZone() {
        if (previous_)
            platform::set_env("TZ", *previous_);
        else
            platform::unset_env("TZ");
        reload();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    static void reload() {
#ifdef _WIN32
        _tzset();
#else
        ::tzset();
#endif
    }
    std::optional<std::string> previous_;
};

// One zone west and one east of UTC, as POSIX TZ strings (no time zone database needed).
inline constexpr const char* ZONE_WEST = "EST5";   // UTC-5
inline constexpr const char* ZONE_EAST = "JST-9";  // UTC+9
inline constexpr const char* ZONES_AROUND_UTC[] = {ZONE_WEST, ZONE_EAST};

// Polls `done` every `poll` for at most `limit`; true once it holds.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

// The names of this process's threads, each cut to the 15 bytes Linux keeps (so a name reads the
// same on every system): /proc on Linux, the thread descriptions on Windows.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    auto add = [&](std::string name) {
        if (name.size() > 15) name.resize(15);
        names.push_back(std::move(name));
    };
#ifdef _WIN32
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (get_description == nullptr || snapshot == INVALID_HANDLE_VALUE) return names;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        const HANDLE thread =
            OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
            const int n =
                WideCharToMultiByte(CP_UTF8, 0, description, -1, nullptr, 0, nullptr, nullptr);
            std::string name(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
            if (n > 1)
                WideCharToMultiByte(CP_UTF8, 0, description, -1, name.data(), n, nullptr, nullptr);
            LocalFree(description);
            add(name);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
#else
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) add(name);
    }
#endif
    return names;
}

// True when a thread of this process carries `name` (compared as thread_names() gives them).
inline bool has_thread_named(std::string name) {
    if (name.size() > 15) name.resize(15);
    for (const auto& n : thread_names()) {
        if (n == name) return true;
    }
    return false;
}

// The whole content of a file (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the last `capacity` lines the given modules log while it lives, formatted with
// `pattern`. Attach it before starting threads that log.
class ModuleLogCapture {
  public:
    ModuleLogCapture(const std::vector<std::string>& modules, const std::string& pattern,
                     std::size_t capacity)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
        sink_->set_pattern(pattern);
        for (const auto& m : modules) {
            auto logger = get_logger(m);
            logger->sinks().push_back(sink_);
            loggers_.push_back(logger);
        }
    }
    ~ModuleLogCapture() {
        for (auto& l : loggers_) std::erase(l->sinks(), sink_);
    }
    ModuleLogCapture(const ModuleLogCapture&) = delete;
    ModuleLogCapture& operator=(const ModuleLogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // All kept lines, each with its line end.
    std::string text() const {
        std::string out;
        for (const auto& line : lines()) out += line;
        return out;
    }
    bool contains(const std::string& part) const {
        for (const auto& line : lines()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // For lines logged after the peer already has its answer.
    bool wait_for(const std::string& part,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return wait_until([&] { return contains(part); }, timeout, std::chrono::milliseconds(10));
    }
    // The kept lines for a failure message.
    std::string dump() const {
        std::string out;
        for (const auto& line : lines()) out += line + "\n";
        return out;
    }

  private:
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace zovik::test
