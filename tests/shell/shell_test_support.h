#pragma once
// Shared pieces of the shell tests (both lanes): log capture on a module's logger and the record
// written by the shell_record_args helper.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "runtime/logger.h"
#include "test_support.h"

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
