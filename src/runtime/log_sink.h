#pragma once
// The log file sink: appends every record to one fixed file name with a single write, and at local
// midnight renames the file to "<name>.YYYY-MM-DD" (the day it covers), keeping the newest 30.
// Several processes append to the same file. The day the current file covers is kept in a small
// state file beside it, read and written only under a lock file, so exactly one process renames a
// given day and the others, seeing the new day recorded, just reopen the new file.
#include "runtime/clock.h"
#include "runtime/log_file.h"

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace zovik {

class DailyRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr int DEFAULT_KEEP = 30;

    // `clock` must outlive the sink.
    explicit DailyRotatingFileSink(std::filesystem::path path, const Clock& clock = system_clock(),
                                   int keep = DEFAULT_KEEP);

    const std::filesystem::path& path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void open_current(const std::string& today);
    void rotate(const std::string& today);
    void archive_current(const std::string& day);
    void prune();
    std::optional<std::string> recorded_day() const;
    void record_day(const std::string& day) const;

    std::filesystem::path path_;
    std::filesystem::path lock_path_;
    std::filesystem::path day_path_;
    const Clock& clock_;
    int keep_;
    detail::AppendFile file_;
    std::string current_day_;  // the local day the open file covers
};

}  // namespace zovik
