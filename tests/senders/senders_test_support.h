#pragma once
// Helpers for the senders tests: a private temporary folder, a capture of modules' log lines,
// small file helpers, and waiting for a condition.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logger.h"

namespace zovik::test {

class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zovik_senders_XXXXXX";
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

// Collects what the given modules log while it lives. Attach it before starting threads that log.
class LogCapture {
  public:
    explicit LogCapture(std::vector<std::string> modules = {"bot_api", "telegram_sender",
                                                            "telegram_inbox", "dispatcher"})
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500)) {
        sink_->set_pattern("%l|%v");
        for (const auto& m : modules) {
            auto logger = get_logger(m);
            logger->sinks().push_back(sink_);
            loggers_.push_back(logger);
        }
    }
    ~LogCapture() {
        for (auto& l : loggers_) std::erase(l->sinks(), sink_);
    }
    std::string text() const {
        std::string out;
        for (const auto& line : sink_->last_formatted()) out += line;
        return out;
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

  private:
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when a thread of this process carries `name`; where the system lists no threads by name
// (no /proc), true as well.
inline bool has_thread_named(const std::string& name) {
    std::error_code ec;
    if (!std::filesystem::is_directory("/proc/self/task", ec)) return true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) return true;
    }
    return false;
}

// Polls `done` every 20 ms for at most `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace zovik::test
