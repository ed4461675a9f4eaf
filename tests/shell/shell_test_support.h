#pragma once
// Shared pieces of the shell tests (both lanes): log capture on a module's logger and the record
// written by the shell_record_args helper.
#include <fcntl.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "runtime/logger.h"
#include "test_support.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace zovik::shell::test {

// The "level|message" lines a module logged while this object lived.
class LogCapture {
  public:
    explicit LogCapture(const std::string& module) : log_(get_logger(module)) {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
        sink_->set_pattern("%l|%v");
        log_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = log_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto& l : lines)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return lines;
    }

  private:
    std::shared_ptr<spdlog::logger> log_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Standard error of this process goes to `file` while this object lives; text() reads it back.
// (GoogleTest's own capture names its file in the ANSI code page, which fails on Windows when the
// temporary folder has letters outside it.)
class StderrCapture {
  public:
    explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
#ifdef _WIN32
        const int fd = _wopen(file_.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY,
                              _S_IREAD | _S_IWRITE);
        saved_ = _dup(2);
        if (fd >= 0) {
            _dup2(fd, 2);
            _close(fd);
        }
#else
        const int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        saved_ = ::dup(2);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
#endif
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
#ifdef _WIN32
        _dup2(saved_, 2);
        _close(saved_);
#else
        ::dup2(saved_, 2);
        ::close(saved_);
#endif
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

struct Record {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
};

// Waits up to `timeout` for the helper's record file and reads it.
inline std::optional<Record> wait_for_record(const std::filesystem::path& file,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::error_code ec;
    while (!std::filesystem::exists(file, ec)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Record r;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq), value = from_hex(line.substr(eq + 1));
        if (key == "arg")
            r.args.push_back(value);
        else
            r.values[key] = value;
    }
    return r;
}

}  // namespace zovik::shell::test
