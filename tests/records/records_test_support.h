#pragma once
// Small helpers for the records tests: a private temporary folder, a settable clock, a capture
// of one module's log lines, and running a command for its output.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/logger.h"

namespace zovik::test {

class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zovik_records_XXXXXX";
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

class FixedClock final : public Clock {
  public:
    explicit FixedClock(TimePoint t) : t_(t) {}
    TimePoint now() const override { return t_; }
    void set(TimePoint t) { t_ = t; }

  private:
    TimePoint t_;
};

inline TimePoint utc_time(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros = 0) {
    using namespace std::chrono;
    const sys_days date = year{y} / month{m} / day{d};
    return TimePoint(date) + hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};
}

// Collects what one module logs while it lives.
class LogCapture {
  public:
    explicit LogCapture(const std::string& module)
        : logger_(get_logger(module)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200)) {
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(logger_->sinks(), sink_); }
    std::string text() const {
        std::string out;
        for (const auto& line : sink_->last_formatted()) out += line;
        return out;
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Standard output of a command built from fixed test arguments (never outside input).
inline std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

}  // namespace zovik::test
