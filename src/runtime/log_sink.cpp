#include "runtime/log_sink.h"

#include "platform/file_lock.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

namespace zovik {
namespace fs = std::filesystem;
namespace {

// The holder of the rotation lock only renames a file, so a short bounded wait is enough.
constexpr auto LOCK_WAIT = std::chrono::seconds(2);
constexpr auto LOCK_POLL = std::chrono::milliseconds(5);

std::optional<platform::FileLock> acquire_rotation_lock(const fs::path& lock_path) {
    const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    for (;;) {
        if (auto lock = platform::FileLock::try_acquire(lock_path)) return lock;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(LOCK_POLL);
    }
}

// The local day of the file's last write; absent for a missing or empty file.
std::optional<std::string> last_written_day(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec || size == 0) return std::nullopt;
    const auto mtime = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(mtime);
    return timefmt::local_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

bool is_day_suffix(const std::string& s) {
    if (s.size() != 10) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
}

}  // namespace

DailyRotatingFileSink::DailyRotatingFileSink(fs::path path, const Clock& clock, int keep)
    : path_(std::move(path)), lock_path_(path_.string() + ".lock"), clock_(clock), keep_(std::max(1, keep)) {}

void DailyRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string today = timefmt::local_date(clock_.now());
    if (!file_.is_open()) open_current(today);
    if (file_.is_open() && current_day_ < today) rotate(today);
    file_.write(std::string_view(line.data(), line.size()));
}

void DailyRotatingFileSink::open_current(const std::string& today) {
    if (!file_.open(path_)) return;
    // A file last written on an earlier day is rotated by the first record of this process.
    current_day_ = last_written_day(path_).value_or(today);
}

void DailyRotatingFileSink::rotate(const std::string& today) {
    const auto lock = acquire_rotation_lock(lock_path_);
    if (lock) {
        // Under the lock, look again: when the name no longer points at our file, another process
        // has rotated it already and we only follow it to the new file. A file that another
        // process already wrote to today also stays.
        const auto on_disk = detail::file_id(path_);
        const auto mine = file_.id();
        const auto written = last_written_day(path_);
        if (on_disk && mine && *on_disk == *mine && !(written && *written >= today)) {
            file_.close();
            archive_current(current_day_);
            prune();
        }
    }
    file_.open(path_);
    current_day_ = today;
}

void DailyRotatingFileSink::archive_current(const std::string& day) {
    const fs::path target = path_.string() + "." + day;
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        fs::rename(path_, target, ec);
        return;
    }
    // The day's file exists already (the clock went back): add this file's lines to it.
    {
        std::ifstream in(path_, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::app);
        out << in.rdbuf();
        if (!out) return;
    }
    fs::remove(path_, ec);
}

void DailyRotatingFileSink::prune() {
    const std::string prefix = path_.filename().string() + ".";
    std::vector<fs::path> rotated;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            is_day_suffix(name.substr(prefix.size()))) {
            rotated.push_back(entry.path());
        }
    }
    if (rotated.size() <= static_cast<std::size_t>(keep_)) return;
    std::sort(rotated.begin(), rotated.end());
    for (std::size_t i = 0; i + keep_ < rotated.size(); ++i) fs::remove(rotated[i], ec);
}

}  // namespace zovik
