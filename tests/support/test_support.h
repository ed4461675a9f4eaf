#pragma once
// Helpers shared by the test folders: a private temporary folder, a private HOME and TMPDIR for
// the whole test process, a clock the test sets, a pinned time zone, polling for a condition,
// whole-file reads and a capture of what some modules log.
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/logger.h"

namespace zovik::test {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "zovik_test") {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "_XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Points HOME and TMPDIR at fresh folders before any test runs (register it with
// AddGlobalTestEnvironment), so nothing touches the developer's own folders.
class PrivateHomeEnvironment : public ::testing::Environment {
  public:
    explicit PrivateHomeEnvironment(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / (prefix_ + "_XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) FAIL() << "cannot create a temporary folder";
        root_ = pattern;
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tmp");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

  private:
    std::string prefix_;
    std::filesystem::path root_;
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
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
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
