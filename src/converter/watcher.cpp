/*
 * Drives the temp folder from one background thread: a pass checks the folder, retries results
 * whose job row is still owed, then takes candidate files oldest first, waits for a stable size
 * and converts them one at a time. State holds what the thread needs and is shared through a
 * shared_ptr, so a run that outlives its watcher still has valid data. process_file decides what
 * becomes of a file: deleted and handed on, left for another try, put on a growing wait, or moved
 * to the failed folder. The maps and the set in State are keyed by resolved path, which is how
 * later passes recognise a file still lying in the folder. stop() only sets an event, which the
 * thread checks between files and during its waits.
 */
#include "converter/watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "converter/converting_record.h"
#include "converter/dicom_converter.h"
#include "converter/path_text.h"
#include "platform/env.h"
#include "platform/replace_file.h"
#include "platform/thread_name.h"
#include "runtime/constants.h"
#include "runtime/event.h"
#include "runtime/logger.h"
#include "runtime/text.h"

namespace zovik {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("watcher"); }

constexpr auto kFirstRecordRetry = std::chrono::seconds(1);
constexpr auto kLastRecordRetry = std::chrono::seconds(60);

// Compares in lower case, so "SCAN.DCM" passes. A name without a dot passes too ("IM0001"), while
// "IM.0001" or "a.dcm.part" does not.
bool is_candidate_name(const fs::path& file) {
    const std::string name = text::to_lower(path_utf8(file.filename()));
    return name.ends_with(".dcm") || name.ends_with(".dicom") || name.ends_with(".img") ||
           name.find('.') == std::string::npos;
}

// Gives one key per file however its path is spelled: "temp/../temp/a.dcm" and "temp/a.dcm" yield
// the same text. weakly_canonical also accepts a path whose last part no longer exists, and an
// error falls back to the absolute or the given path instead of throwing.
std::string resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path canon = fs::weakly_canonical(abs, ec);
    return path_utf8(ec ? abs : canon);
}

}  // namespace

struct TempFolderWatcher::State {
    fs::path watch_dir;
    double poll_interval = 2.0;
    std::chrono::milliseconds stability_wait{200};
    std::chrono::milliseconds stop_wait{120000};
    Json settings;
    std::unique_ptr<DicomConverter> converter;
    Callback on_converted;
    int max_attempts = 3;
    fs::path failed_dir;
    FailedRecorder on_failed;
    Callback before_delete;
    std::chrono::milliseconds retry_first_wait{5000};
    std::chrono::milliseconds retry_longest_wait{600000};
    std::chrono::milliseconds retry_give_up{86400000};
    fs::path waiting_record;
    std::set<std::string> processed;      // touched by the watcher thread only
    std::map<std::string, int> attempts;  // failed conversions per file still in the folder
    // Files whose output could not be written for a cause that may pass.
    struct Waiting {
        // Zero marks an entry that wait_again has just inserted, which is when `since` is set.
        int tries = 0;
        // Steady clock times, so a change of the system clock neither shortens nor prolongs a
        // wait.
        std::chrono::steady_clock::time_point since, next;
        std::string reason;
    };
    std::map<std::string, Waiting> waiting;
    std::unique_ptr<platform::HeldFolder> folder;  // the watch folder, held open
    std::string folder_problem;                    // the last one logged, to log each once
    // Converted files whose job row could not be written yet: their temp file stays and nothing
    // is handed on until the row exists (tried again with a growing pause).
    struct Unrecorded {
        fs::path file;
        ConversionResult result;
        std::chrono::steady_clock::time_point next_try;
        std::chrono::seconds pause{kFirstRecordRetry};
    };
    std::map<std::string, Unrecorded> unrecorded;
    std::atomic<std::uint64_t> scans{0};
    std::unique_ptr<ConvertingRecord> converting;

    // Does double duty: the loops test it, and the pauses wait on it, so setting it also ends a
    // pause early.
    ManualResetEvent stop;
    std::shared_ptr<ManualResetEvent> finished;  // set when the current thread has ended
    std::thread thread;

    void run();
    void scan_once();
    void reload();
    void recover_interrupted();
    bool folder_sound();
    void write_waiting_record() const;
    void wait_again(const fs::path& path, const std::string& key, const ConversionResult& result);
    bool record(const fs::path& path, const ConversionResult& result);
    void hand_on(const fs::path& path, const ConversionResult& result);
    void retry_unrecorded();
    // The folder holds patient images: private to the user (0700 on POSIX).
    void create_watch_dir() const {
        if (!platform::create_private_dirs(watch_dir))
            throw std::runtime_error("cannot create the folder " + path_utf8(watch_dir) +
                                     " private to this user");
    }
    ConversionResult process_file(const fs::path& path);
};

void TempFolderWatcher::State::run() {
    while (!stop.is_set()) {
        // An exception ends only this pass. Without the two handlers it would leave the thread
        // function and terminate the process.
        try {
            scan_once();
        } catch (const std::exception& e) {
            log_with_trace(*logger(), spdlog::level::err,
                           fmt::format("Temp folder scan failed: {}", e.what()));
        } catch (...) {
            log_with_trace(*logger(), spdlog::level::err, "Temp folder scan failed: unknown error");
        }
        ++scans;
        stop.wait_for(std::chrono::duration<double>(poll_interval));
    }
}

// The folder is read only while the path names the folder held open and that folder is this
// user's private one. A folder that went missing is made again (ours); anything else put in its
// place is logged once and left alone.
bool TempFolderWatcher::State::folder_sound() {
    // `why` steers the steps below: empty means that nothing unsound is known to stand at the
    // path, so the folder may be created there.
    std::string why;
    if (folder && folder->still_sound(&why)) return true;
    if (folder) {
        folder.reset();
        std::error_code ec;
        // symlink_status looks at the entry itself, so a dangling link counts as present and no
        // folder is made in its place. Only a path that is really gone clears the reason and lets
        // the folder be made again.
        if (!fs::exists(fs::symlink_status(watch_dir, ec))) why.clear();
    }
    if (why.empty() && !fs::exists(fs::symlink_status(watch_dir))) create_watch_dir();
    folder = platform::HeldFolder::open(watch_dir, &why);
    if (folder) {
        // Forgetting the last problem makes the same one be logged again if it returns after a
        // sound spell.
        folder_problem.clear();
        return true;
    }
    if (why != folder_problem) {
        logger()->error("The temp folder {} is not read: {}", path_utf8(watch_dir), why);
        folder_problem = why;
    }
    return false;
}

void TempFolderWatcher::State::scan_once() {
    if (!folder_sound()) return;
    // Runs before the new files are looked at, so results already converted get their job row and
    // are handed on first.
    retry_unrecorded();
    // The names are gathered before anything is moved or deleted, because changing a directory
    // during its iteration leaves it open whether changed entries are still seen.
    std::vector<fs::path> files, links;
    for (const fs::directory_entry& entry : fs::directory_iterator(watch_dir)) {
        if (!is_candidate_name(entry.path())) continue;
        const fs::file_type type = entry.symlink_status().type();
        if (type == fs::file_type::regular) files.push_back(entry.path());
        if (type == fs::file_type::symlink) links.push_back(entry.path());
    }
    // A link is never followed (only the folder's own files are read): it goes as it is.
    for (const fs::path& link : links) {
        ConversionResult known;
        known.source_file = path_utf8(link);
        move_to_failed(link, "it is a link, not a file", on_failed, known, failed_dir);
    }
    // A file that vanishes here makes the whole scan fail; the next scan starts afresh.
    std::vector<std::pair<fs::file_time_type, fs::path>> by_time;
    // std::move is only a cast here: the path is moved from when the pair is built, after
    // last_write_time has returned.
    for (auto& f : files) by_time.emplace_back(fs::last_write_time(f), std::move(f));
    // Oldest first, so films are converted in the order they were written; equal times keep the
    // order of the directory listing.
    std::stable_sort(by_time.begin(), by_time.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& [mtime, file] : by_time) {
        if (stop.is_set()) return;  // the remaining files wait for the next start
        const std::string key = resolved(file);
        if (processed.contains(key)) continue;
        // A file on a growing wait is passed over until its time has come, without delaying the
        // files behind it.
        if (const auto w = waiting.find(key);
            w != waiting.end() && std::chrono::steady_clock::now() < w->second.next)
            continue;
        std::error_code ec;
        const auto size1 = fs::file_size(file, ec);
        if (ec) continue;
        // The pause is taken per file, so five new files add at least 1 s to a pass at the default
        // 200 ms. A true result means that stop was requested.
        if (stop.wait_for(stability_wait)) return;
        const auto size2 = fs::file_size(file, ec);
        // A size that changed means the writer is still busy; the file is simply looked at again
        // in the next pass.
        if (ec || size1 != size2) continue;
        if (size2 == 0) {
            // Empty through a whole window and unchanged since before it: nothing will come.
            const auto changed = fs::last_write_time(file, ec);
            // An empty file may have been created a moment ago by a writer about to fill it. One
            // written less than a stability window ago is therefore left for a later pass.
            if (!ec && fs::file_time_type::clock::now() - changed >= stability_wait) {
                ConversionResult known;
                known.source_file = path_utf8(file);
                move_to_failed(file, "the file is empty", on_failed, known, failed_dir);
            }
            continue;
        }
        logger()->info("New DICOM detected in temp: {}", path_utf8(file.filename()));
        // Done before each file, so changed settings apply from the next film on without a
        // restart.
        reload();
        process_file(file);
    }
}

void TempFolderWatcher::State::reload() {
    try {
        ConfigManager fresh;
        if (fresh.load_failed) {
            logger()->warn("Settings could not be read; the last good settings stay in use");
            return;
        }
        // The converter is built before anything is replaced: if its constructor throws, the old
        // settings and the old converter both stay in use. It must also come before the move
        // below, which empties fresh.settings.
        auto next = std::make_unique<DicomConverter>(fresh.settings);
        settings = std::move(fresh.settings);
        converter = std::move(next);
    } catch (...) {
        log_with_trace(*logger(), spdlog::level::err, "Could not reload converter settings");
    }
}

// What the Home page shows while films wait for their output to be writable.
void TempFolderWatcher::State::write_waiting_record() const {
    const fs::path record =
        waiting_record.empty() ? paths().DATA_DIR / "output_waiting.json" : waiting_record;
    std::error_code ec;
    if (waiting.empty()) {
        fs::remove(record, ec);
        return;
    }
    // The film waiting longest supplies both the reason and the start time of the record.
    const auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
        return a.second.since < b.second.since;
    });
    const auto since_steady = oldest->second.since;
    // A steady time has no calendar meaning, so the age is measured on the steady clock and taken
    // off the wall clock. An entry that began 90 s ago gives the present Unix time minus 90.
    const auto since = std::chrono::system_clock::now() -
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::steady_clock::now() - since_steady);
    Json body = {{"count", waiting.size()},
                 {"reason", oldest->second.reason},
                 {"since", std::chrono::duration_cast<std::chrono::seconds>(
                               since.time_since_epoch())
                               .count()}};
    std::string error;
    // The replace handler swaps invalid UTF-8 in the reason for a replacement character, where the
    // default would throw. A failed write is only logged and does not affect the retries.
    if (!platform::write_file_atomic(record, body.dump(-1, ' ', false, Json::error_handler_t::replace),
                                     &error))
        logger()->debug("Could not write {}: {}", path_utf8(record), error);
}

// The output could not be written for a cause that may pass: the file stays, and is tried again
// after a wait that doubles up to the longest; given up only after `retry_give_up`.
void TempFolderWatcher::State::wait_again(const fs::path& path, const std::string& key,
                                          const ConversionResult& result) {
    const auto now = std::chrono::steady_clock::now();
    // operator[] creates the entry on the first failure; later failures find it again and keep its
    // `since`.
    Waiting& w = waiting[key];
    if (w.tries == 0) w.since = now;
    ++w.tries;
    w.reason = result.message;
    // Judged only when a try has just failed, and counted from the first failure. A file whose
    // limit passes during a wait therefore still gets one more try.
    if (now - w.since >= retry_give_up) {
        // Built before the erase, since `w` refers into the map entry that goes away. The hours
        // are cut off, not rounded: 24 h 50 min reads as 24.
        const std::string reason =
            fmt::format("{} (still failing after {} attempts over {} hours)", result.message,
                        w.tries,
                        std::chrono::duration_cast<std::chrono::hours>(now - w.since).count());
        waiting.erase(key);
        move_to_failed(path, reason, on_failed, result, failed_dir);
        write_waiting_record();
        return;
    }
    auto wait = retry_first_wait;
    // With the defaults the waits are 5, 10, 20, 40, 80, 160 and 320 s; the eighth would be 640 s
    // and is cut to 600. Leaving the loop at the longest wait also keeps the value from
    // overflowing after many tries.
    for (int i = 1; i < w.tries && wait < retry_longest_wait; ++i) wait *= 2;
    wait = std::min(wait, retry_longest_wait);
    w.next = now + wait;
    logger()->warn("{} could not be written ({}); it will be tried again in {} s",
                   path_utf8(path.filename()), result.message,
                   std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    write_waiting_record();
}

// A record left by a run that died names the file it was converting. It is converted once more
// (the run may have died of something else); a file named there by two runs that died may be
// what killed them and goes to the failed folder instead.
void TempFolderWatcher::State::recover_interrupted() {
    // Read before the clear below, which would otherwise take the name away.
    const std::optional<ConvertingRecord::LeftOver> left = converting->left_over();
    converting->clear();  // also a broken one
    if (!left) return;
    std::error_code ec;
    // The record is acted on only if it names a regular file directly inside the watch folder, so
    // a record pointing elsewhere never gets a file moved.
    const bool ours = fs::is_regular_file(left->file, ec) &&
                      fs::equivalent(left->file.parent_path(), watch_dir, ec) && !ec;
    if (!ours) return;
    if (left->interrupted_runs < 2) {
        logger()->warn("The previous run died while converting {}; it is converted again.",
                       path_utf8(left->file));
        converting->carry(*left);
        return;
    }
    ConversionResult known;
    known.source_file = path_utf8(left->file);
    move_to_failed(
        left->file,
        fmt::format("the gateway died while converting it, in {} runs", left->interrupted_runs),
        on_failed, known, failed_dir);
}

// Writes the job row through before_delete; false when it could not be written.
bool TempFolderWatcher::State::record(const fs::path& path, const ConversionResult& result) {
    // Without a callback there is no row to wait for, and the file may go at once.
    if (!before_delete) return true;
    try {
        before_delete(result);
        return true;
    } catch (const std::exception& e) {
        const std::string key = resolved(path);
        // try_emplace leaves an existing entry alone, so a repeated failure keeps the file and
        // result of the first one.
        auto [it, added] = unrecorded.try_emplace(key, Unrecorded{path, result, {}, {}});
        if (!added)
            it->second.pause =
                std::min(it->second.pause * 2, std::chrono::seconds(kLastRecordRetry));
        it->second.next_try = std::chrono::steady_clock::now() + it->second.pause;
        logger()->error(
            "Could not record {}; it stays in the temp folder and waits for its job row (next try "
            "in {} s): {}",
            path_utf8(path), it->second.pause.count(), e.what());
        return false;
    }
}

void TempFolderWatcher::State::retry_unrecorded() {
    const auto now = std::chrono::steady_clock::now();
    // The keys are copied out first, because the loop below erases entries from the map while it
    // works.
    std::vector<std::string> due;
    for (const auto& [key, u] : unrecorded)
        if (u.next_try <= now) due.push_back(key);
    for (const std::string& key : due) {
        if (stop.is_set()) return;
        // A copy, because the entry is erased before its file and result are used for the last
        // time.
        const Unrecorded u = unrecorded.at(key);
        if (!record(u.file, u.result)) continue;
        unrecorded.erase(key);
        logger()->info("Recorded {} after waiting for its job row.", path_utf8(u.file));
        hand_on(u.file, u.result);
    }
}

// The row exists: the temp file goes and the result is handed on.
void TempFolderWatcher::State::hand_on(const fs::path& path, const ConversionResult& result) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // Failing to delete does not stop the hand-over: the row is already written, and
        // `processed` keeps later passes from converting the leftover file again.
        if (fs::remove(path, ec) && !ec)
            logger()->info("Removed processed temp file: {}", path_utf8(path));
        else
            logger()->warn("Could not delete temp file {}: {}", path_utf8(path),
                           ec ? ec.message() : "not removed");
    }
    if (on_converted) {
        // The callback's exceptions end here, since the row is written by now and there is nothing
        // to take back or repeat.
        try {
            on_converted(result);
        } catch (const std::exception& e) {
            log_with_trace(*logger(), spdlog::level::err,
                           fmt::format("on_converted callback failed: {}", e.what()));
        } catch (...) {
            log_with_trace(*logger(), spdlog::level::err,
                           "on_converted callback failed: unknown error");
        }
    }
}

// Works on the file as it stands: the stability check, the waits, the `processed` test and the
// settings reload belong to scan_once, not to this method.
ConversionResult TempFolderWatcher::State::process_file(const fs::path& path) {
    const std::string key = resolved(path);
    // The file itself, never what a link of that name points to.
    std::string refused;
    // Kept in a local until the method returns, because convert reads through the path this object
    // provides.
    const std::unique_ptr<platform::OpenedFile> opened = platform::OpenedFile::open(path, &refused);
    if (!opened) {
        ConversionResult result;
        result.source_file = path_utf8(path);
        result.message = fmt::format("Refused {}: {}", path_utf8(path.filename()), refused);
        result.permanent_failure = true;
        std::error_code ec;
        // Checks the entry itself, so a refused link is still moved away, while a file that has
        // vanished leaves no failed entry.
        if (fs::exists(fs::symlink_status(path, ec)))
            move_to_failed(path, result.message, on_failed, result, failed_dir);
        return result;
    }
    // Set and cleared around the conversion alone. If the process dies in between, the name stays
    // behind and recover_interrupted finds it at the next start.
    converting->set(path);
    ConversionResult result = converter->convert(path, opened->read_path());
    converting->clear();
    // Callbacks and failure records name the file in the watch folder, whatever path its bytes
    // were read through.
    result.source_file = path_utf8(path);
    if (result.status == "ok" || result.status == "skipped") {
        // Entered before the job row is tried: a file whose row cannot be written stays in the
        // folder, and without this mark the next pass would convert it a second time. A skipped
        // file also stays and is passed over from now on.
        processed.insert(key);
        attempts.erase(key);
    }
    // Any outcome other than another passing failure ends the wait, so the record shown to the
    // user is brought up to date before the result is dealt with.
    if (waiting.contains(key) && !(result.status == "error" && result.transient_failure)) {
        waiting.erase(key);
        write_waiting_record();
    }
    // Handled before the attempt count, so a full disk or a locked file does not use up
    // max_attempts.
    if (result.status == "error" && result.transient_failure) {
        wait_again(path, key, result);
        return result;
    }
    if (result.status == "error") {
        // With max_attempts at 3, the first two failures leave the file for the next pass and the
        // third moves it; a permanent failure moves it at once.
        const int tried = ++attempts[key];
        if (result.permanent_failure || tried >= max_attempts) {
            // Lets a file put back under the same name start again from zero attempts.
            attempts.erase(key);
            const std::string reason =
                result.permanent_failure
                    ? result.message
                    : fmt::format("{} (after {} attempts)", result.message, tried);
            move_to_failed(path, reason, on_failed, result, failed_dir);
        }
        return result;
    }
    if (result.status != "ok") return result;
    // When the row cannot be written, record() has queued the result, and retry_unrecorded hands
    // it on later.
    if (record(path, result)) hand_on(path, result);
    return result;
}

TempFolderWatcher::TempFolderWatcher(Json settings, Callback on_converted)
    : TempFolderWatcher(std::move(settings), std::move(on_converted), Options{}) {}

TempFolderWatcher::TempFolderWatcher(Json settings, Callback on_converted, Options options)
    : state_(std::make_shared<State>()) {
    state_->watch_dir = options.watch_dir.empty() ? paths().TEMP_FOLDER : options.watch_dir;
    // Out-of-range options are raised rather than refused: a poll interval of 0.1 becomes 0.5 s,
    // zero attempts become one, and a longest wait of 1 s with a first wait of 5 s becomes 5 s.
    state_->poll_interval = std::max(0.5, options.poll_interval);
    state_->stability_wait = options.stability_wait;
    state_->stop_wait = options.stop_wait;
    state_->settings = std::move(settings);
    state_->converter = std::make_unique<DicomConverter>(state_->settings);
    state_->on_converted = std::move(on_converted);
    state_->max_attempts = std::max(1, options.max_attempts);
    state_->failed_dir = std::move(options.failed_dir);
    state_->on_failed = std::move(options.on_failed);
    state_->before_delete = std::move(options.before_delete);
    state_->retry_first_wait = std::max(std::chrono::milliseconds(1), options.retry_first_wait);
    state_->retry_longest_wait = std::max(state_->retry_first_wait, options.retry_longest_wait);
    state_->retry_give_up = options.retry_give_up;
    state_->waiting_record = std::move(options.waiting_record);
    state_->converting = std::make_unique<ConvertingRecord>(std::move(options.converting_record));
}

TempFolderWatcher::~TempFolderWatcher() {
    // Destroying a std::thread that is still joinable terminates the process; stop() leaves it
    // either joined or detached.
    if (state_->thread.joinable()) stop();
}

void TempFolderWatcher::start() {
    std::lock_guard lock(start_mutex_);
    // `finished` is null before the first start. Set but not signalled means a run is still alive,
    // including one that stop() has detached, so two threads never work on the same State.
    if (state_->finished && !state_->finished->is_set())
        throw std::runtime_error("Temp folder watcher is already running.");
    if (state_->thread.joinable()) state_->thread.join();  // a finished earlier run
    state_->create_watch_dir();
    std::string why;
    state_->folder = platform::HeldFolder::open(state_->watch_dir, &why);
    if (!state_->folder)
        throw std::runtime_error("cannot use the folder " + path_utf8(state_->watch_dir) + ": " + why);
    fs::create_directories(utf8_path(state_->converter->images_dir()));
    fs::create_directories(utf8_path(state_->converter->pdfs_dir()));
    // Comes before the thread exists, so the leftover record is settled before the first pass can
    // overwrite it.
    state_->recover_interrupted();
    // Has to follow the running check, or a detached run still on its way out would carry on. It
    // has to precede the new thread, which would otherwise end at once after an earlier stop().
    state_->stop.clear();
    // A fresh event for each run, so the signal of an earlier run cannot be taken for the end of
    // this one.
    auto finished = std::make_shared<ManualResetEvent>();
    state_->finished = finished;
    state_->thread = std::thread([state = state_, finished] {
        platform::set_current_thread_name("TempFolderWatcher");
        state->run();
        finished->set();
    });
    logger()->info("Temp folder watcher started on {} (interval={:.1f}s)",
                   path_utf8(state_->watch_dir), state_->poll_interval);
}

void TempFolderWatcher::stop() {
    std::lock_guard lock(start_mutex_);
    state_->stop.set();
    if (state_->thread.joinable()) {
        // The thread signals as its last step, so the join after a successful wait returns almost
        // at once.
        if (state_->finished->wait_for(state_->stop_wait))
            state_->thread.join();
        else
            state_->thread.detach();  // it ends after its current file; it holds its own state
    }
    logger()->info("Temp folder watcher stopped.");
}

bool TempFolderWatcher::is_running() const {
    // Turns false as soon as a stop is requested, even while the thread finishes its file; start()
    // can still throw during that time.
    return state_->finished && !state_->finished->is_set() && !state_->stop.is_set();
}

ConversionResult TempFolderWatcher::process_file(const fs::path& path) {
    return state_->process_file(path);
}

const fs::path& TempFolderWatcher::watch_dir() const { return state_->watch_dir; }
double TempFolderWatcher::poll_interval() const { return state_->poll_interval; }
std::uint64_t TempFolderWatcher::scan_count() const { return state_->scans.load(); }

}  // namespace zovik
