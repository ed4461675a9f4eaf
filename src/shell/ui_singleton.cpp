#include "shell/ui_singleton.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/desktop.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "runtime/constants.h"
#include "runtime/json_limit.h"
#include "runtime/logger.h"
#include "runtime/text.h"

namespace zovik::shell {

namespace fs = std::filesystem;

namespace {

// The held lock handles, process-wide. A release takes the handle out under the mutex first and
// closes it afterwards.
std::mutex locks_mutex;
std::optional<platform::FileLock> gateway_lock;
std::optional<platform::FileLock> ui_lock;

// Creates the folder, takes the lock and writes this process's id into the locked file. An error
// from create_directories is not looked at, since a missing folder shows up as a lock that cannot
// be taken. When the id cannot be written the function fails as well, and the local lock goes away
// with the return.
std::optional<platform::FileLock> take_lock(const fs::path& data_dir, const char* name) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    auto lock = platform::FileLock::try_acquire(data_dir / name);
    if (!lock || !lock->write_content(std::to_string(platform::current_process_id())))
        return std::nullopt;
    return lock;
}

std::string normalized_page(const std::string& page) { return text::to_lower(text::trim(page)); }

double now_unix() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool _acquire_gateway_lock(const fs::path& data_dir) {
    auto lock = take_lock(data_dir, "gateway.singleton");
    if (!lock) return false;
    std::lock_guard lk(locks_mutex);
    gateway_lock = std::move(lock);
    return true;
}

void _release_gateway_lock() {
    std::optional<platform::FileLock> held;
    {
        std::lock_guard lk(locks_mutex);
        held.swap(gateway_lock);
    }
}

bool _acquire_ui_lock(const fs::path& data_dir) {
    auto lock = take_lock(data_dir, "ui.singleton");
    if (!lock) return false;
    // Written only once the lock is held, so a process that loses the race leaves the holder's id
    // in place.
    if (!platform::write_file_atomic(data_dir / "ui.pid",
                                     std::to_string(platform::current_process_id())))
        return false;  // the lock is closed again with `lock`
    std::lock_guard lk(locks_mutex);
    ui_lock = std::move(lock);
    return true;
}

void release_ui_lock() {
    std::optional<platform::FileLock> held;
    {
        std::lock_guard lk(locks_mutex);
        held.swap(ui_lock);
    }
    // `held` closes here, outside the mutex.
}

bool acquire_gateway_lock() { return _acquire_gateway_lock(paths().DATA_DIR); }
bool acquire_ui_lock() { return _acquire_ui_lock(paths().DATA_DIR); }

bool focus_existing_window() { return platform::focus_window_with_title_containing(APP_NAME); }
bool bring_ui_to_front() { return platform::focus_window_titled(UI_WINDOW_TITLE); }

std::string _navigate_request_json(const std::string& page, double unix_time) {
    // The separators ", " and ": " and ASCII escapes; dump() checks the text is UTF-8.
    const nlohmann::json page_value = page;
    const nlohmann::json ts_value = unix_time;
    // The frame is put together by hand because a compact dump() leaves no space after its
    // separators. Page "logs" at time 12.5 gives {"page": "logs", "ts": 12.5}. The replace handler
    // puts a substitute character for invalid UTF-8, where the default would throw.
    return "{\"page\": " +
           page_value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
           ", \"ts\": " + ts_value.dump() + "}";
}

void _request_navigate(const fs::path& data_dir, const std::string& page, double unix_time) {
    // "  Logs " becomes "logs", and a page of blanks becomes "dashboard".
    std::string name = normalized_page(page);
    if (name.empty()) name = "dashboard";
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    std::string error;
    if (!platform::write_file_atomic(data_dir / "ui_navigate.json",
                                     _navigate_request_json(name, unix_time), &error))
        get_logger("ui_singleton")->warn("Could not write UI navigate command: {}", error);
}

void request_navigate(const std::string& page) {
    _request_navigate(paths().DATA_DIR, page, now_unix());
}

std::optional<std::string> _consume_navigate(const fs::path& data_dir) {
    const fs::path file = data_dir / "ui_navigate.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    const auto content = platform::read_whole_file(file);
    const nlohmann::json request =
        content ? parse_json_bounded<nlohmann::json>(*content) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (request.is_discarded()) {
        // Set aside, so it is read once: not JSON, or nested far deeper than any request.
        const fs::path aside = data_dir / "ui_navigate.json.unreadable";
        std::error_code moved;
        if (content) fs::rename(file, aside, moved);
        get_logger("ui_singleton")
            ->warn("Could not read UI navigate command {}: {}", file.string(),
                   !content ? std::string("cannot be read")
                   : moved  ? "not a request; it could not be set aside: " + moved.message()
                            : "not a request; set aside as " + aside.filename().string());
        return std::nullopt;
    }
    fs::remove(file, ec);
    if (!request.is_object()) return std::nullopt;
    const auto it = request.find("page");
    if (it == request.end() || it->is_null()) return std::nullopt;
    const std::string page = normalized_page(it->is_string() ? it->get<std::string>() : it->dump());
    if (page.empty()) return std::nullopt;
    return page;
}

std::optional<std::string> consume_navigate() { return _consume_navigate(paths().DATA_DIR); }

long _read_ui_pid(const fs::path& data_dir) {
    const auto content = platform::read_whole_file(data_dir / "ui.pid");
    if (!content) return 0;
    const std::string digits = text::trim(*content);
    long pid = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole trimmed text must be one number: "412" with a line break gives 412, while "12a",
    // an empty file or a number too large for long gives 0.
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    return pid;
}

bool _ui_lock_held_elsewhere(const fs::path& data_dir) {
    // Taken and let go at once through a handle of its own: it is refused while any other
    // handle (another process's, or this one's own panel lock) holds it.
    return !platform::FileLock::try_acquire(data_dir / "ui.singleton");
}

bool _activate_existing_ui(const fs::path& data_dir, const std::string& page) {
    // The pid alone is not enough: a panel whose window has closed lets go of its lock but may
    // take a while to end (or never end, as seen under Wine), and a pid of an ended panel may
    // already name another process. Only a panel that holds its lock can show a page.
    if (!platform::process_alive(_read_ui_pid(data_dir))) return false;
    if (!_ui_lock_held_elsewhere(data_dir)) return false;
    _request_navigate(data_dir, page, now_unix());
    bring_ui_to_front();
    return true;
}

bool activate_existing_ui(const std::string& page) {
    return _activate_existing_ui(paths().DATA_DIR, page);
}

}  // namespace zovik::shell
