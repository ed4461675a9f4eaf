#pragma once
// The running gateway's look at its settings file: when the file changes, its fresh values go
// into the live map, and a changed port or AE title moves the DICOM listener there at once. A
// port that cannot be had leaves the listener where it was; the reason goes into the log and into
// the listener status file that the panel reads, and the move is tried again.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/config.h"
#include "runtime/event.h"
#include "runtime/listener_status.h"

namespace zovik::scp {
class DicomPrintSCP;
}

namespace zovik::gateway {

struct SettingsWatchOptions {
    std::filesystem::path settings_path;
    std::filesystem::path status_path;  // the listener status file for the panel
    std::chrono::milliseconds poll{1000};
    std::chrono::milliseconds retry{10000};  // a move that failed is tried again after this
};

class SettingsWatch {
  public:
    SettingsWatch(std::shared_ptr<LiveSettings> settings, scp::DicomPrintSCP& scp,
                  SettingsWatchOptions options);
    ~SettingsWatch();
    SettingsWatch(const SettingsWatch&) = delete;
    SettingsWatch& operator=(const SettingsWatch&) = delete;

    // Writes the listener status and looks at the file every `poll` on a thread of its own
    // until stop(), which removes the status.
    void start();
    void stop();

  private:
    void check();
    void apply(int port, const std::string& ae_title, bool retry);
    // The status as the listener is now, with the move that failed when there is one.
    void write_status() const;

    std::shared_ptr<LiveSettings> settings_;
    scp::DicomPrintSCP& scp_;
    SettingsWatchOptions options_;
    ManualResetEvent stop_;
    std::jthread thread_;
    std::optional<std::string> last_content_;
    // The move that failed last, while it is still wanted.
    int wanted_port_ = 0;
    std::string wanted_ae_title_;
    std::string failed_reason_;
    std::chrono::steady_clock::time_point retry_at_;
};

}  // namespace zovik::gateway
