#pragma once
// Polls the temp folder that the print handlers fill, converts every new DICOM file once its size
// is stable, deletes it after a successful conversion and hands the result to a callback. The
// folder is held open and checked at every scan: a folder that is not this user's private one
// (or a link put in its place) is never read, and no file is read through a link.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "converter/conversion_result.h"
#include "converter/failed_folder.h"
#include "runtime/config.h"

namespace zovik {

class TempFolderWatcher {
  public:
    using Callback = std::function<void(const ConversionResult&)>;

    struct Options {
        std::filesystem::path watch_dir;  // empty: TEMP_FOLDER
        double poll_interval = 2.0;       // seconds, raised to at least 0.5
        std::chrono::milliseconds stability_wait{200};
        // A file that failed this many times (or once, when the failure is permanent) is moved
        // to the failed folder.
        int max_attempts = 3;
        // A file whose output could not be written for a cause that may pass (no space left, an
        // I/O error, a locked file) waits instead, and is tried again after a wait that doubles
        // from the first to the longest; it goes to the failed folder only when it has failed so
        // for `retry_give_up`.
        std::chrono::milliseconds retry_first_wait{std::chrono::seconds(5)};
        std::chrono::milliseconds retry_longest_wait{std::chrono::minutes(10)};
        std::chrono::milliseconds retry_give_up{std::chrono::hours(24)};
        // Names the films waiting so, for the panel's Home page; empty: "output_waiting.json" in
        // the data folder. Removed when none waits.
        std::filesystem::path waiting_record;
        std::filesystem::path failed_dir;  // empty: failed_folder()
        FailedRecorder on_failed;          // records each file moved there
        // Called with every "ok" result before its temp file is deleted (the gateway writes the
        // job row there). When it throws the file stays in the folder and nothing is handed on:
        // the call is repeated with a growing pause (1 s, doubling, at most 60 s) until the row
        // is written, and only then the temp file goes and on_converted runs. A stop in between
        // leaves the file for the next start.
        Callback before_delete;
        // Names the file being converted while it is; empty: "converting.json" in the data
        // folder. A file still named there at start() is converted again once; named there by
        // two runs that died, it is moved to the failed folder.
        std::filesystem::path converting_record;
        // How long stop() waits for the file in progress before it lets the thread go.
        std::chrono::milliseconds stop_wait{std::chrono::seconds(120)};
    };

    // Copies the settings and builds the first converter; starts nothing.
    TempFolderWatcher(Json settings, Callback on_converted);
    TempFolderWatcher(Json settings, Callback on_converted, Options options);
    ~TempFolderWatcher();
    TempFolderWatcher(const TempFolderWatcher&) = delete;
    TempFolderWatcher& operator=(const TempFolderWatcher&) = delete;

    // Starts the poll thread; throws std::runtime_error when it is already running.
    void start();
    // Signals the thread and lets the conversion in progress finish (waiting at most
    // Options::stop_wait), so an ordered stop leaves no record of a file being converted.
    void stop();
    bool is_running() const;
    // Converts one file now: remembers it on "ok"/"skipped", deletes it and calls back on "ok";
    // on "error" counts the attempt and moves the file to the failed folder when no attempt is
    // left.
    ConversionResult process_file(const std::filesystem::path& path);

    const std::filesystem::path& watch_dir() const;
    double poll_interval() const;
    // Scans of the folder finished since construction (failed ones included), so callers can
    // wait for "the watcher has looked again" instead of sleeping.
    std::uint64_t scan_count() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::mutex start_mutex_;
};

}  // namespace zovik
