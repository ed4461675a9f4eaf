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

// The path with `suffix` added to its file name. Added to the path itself, not to its string: on
// Windows a std::string made into a path is read in the ANSI code page, which garbles a folder
// with other letters (an Arabic user name in LOCALAPPDATA).
fs::path with_suffix(const fs::path& p, const std::string& suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

std::optional<platform::FileLock> acquire_rotation_lock(const fs::path& lock_path) {
    const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    for (;;) {
        if (auto lock = platform::FileLock::try_acquire(lock_path)) return lock;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(LOCK_POLL);
    }
}

bool has_content(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return !ec && size > 0;
}

// The local day of the file's last write; absent for a missing or empty file.
std::optional<std::string> last_written_day(const fs::path& p) {
    if (!has_content(p)) return std::nullopt;
    std::error_code ec;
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
    : path_(std::move(path)),
      lock_path_(with_suffix(path_, ".lock")),
      day_path_(with_suffix(path_, ".day")),
      clock_(clock),
      keep_(std::max(1, keep)) {}

void DailyRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string today = timefmt::local_date(clock_.now());
    if (!file_.is_open()) open_current(today);
    if (file_.is_open() && current_day_ < today) rotate(today);
    file_.write(std::string_view(line.data(), line.size()));
}

void DailyRotatingFileSink::open_current(const std::string& today) {
    const auto lock = acquire_rotation_lock(lock_path_);
    // The day of an existing file: as recorded, else the day of its last write. A missing or
    // empty file starts today.
    std::optional<std::string> day;
    if (has_content(path_)) day = recorded_day();
    if (!day) day = last_written_day(path_).value_or(today);
    if (!file_.open(path_)) return;
    if (lock) record_day(*day);
    current_day_ = *day;
}

void DailyRotatingFileSink::rotate(const std::string& today) {
    const auto lock = acquire_rotation_lock(lock_path_);
    if (lock) {
        // Look again under the lock: another process may have rotated this day already.
        const auto recorded = recorded_day();
        if (!recorded || *recorded < today) {
            file_.close();
            if (has_content(path_)) {
                archive_current(recorded.value_or(current_day_));
                prune();
            }
            record_day(today);
        }
    }
    file_.open(path_);
    current_day_ = today;
}

std::optional<std::string> DailyRotatingFileSink::recorded_day() const {
    std::ifstream in(day_path_, std::ios::binary);
    std::string day;
    if (!(in >> day) || !is_day_suffix(day)) return std::nullopt;
    return day;
}

void DailyRotatingFileSink::record_day(const std::string& day) const {
    std::ofstream out(day_path_, std::ios::binary | std::ios::trunc);
    out << day;
}

void DailyRotatingFileSink::archive_current(const std::string& day) {
    const fs::path target = with_suffix(path_, "." + day);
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
