/*
 * Polls the settings file on a thread of its own and carries each change into the live map and the
 * DICOM listener. A pass compares the file's text with the last text seen; new text is loaded,
 * merged and handed to apply, which moves the listener when port or AE title differ. A failed move
 * is kept in the wanted fields and repeated by later passes until it succeeds or the settings name
 * another target. Between start and stop only the polling thread uses those fields, so they need
 * no lock.
 */
#include "gateway/settings_watch.h"

#include <utility>

#include "dicom_scp/scp.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/thread_name.h"
#include "runtime/console.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "runtime/sanitize.h"
#include "runtime/text.h"

namespace zovik::gateway {
namespace {

spdlog::logger& log() {
    static const auto logger = get_logger("gateway.settings");
    return *logger;
}

}  // namespace

SettingsWatch::SettingsWatch(std::shared_ptr<LiveSettings> settings, scp::DicomPrintSCP& scp,
                             SettingsWatchOptions options)
    : settings_(std::move(settings)), scp_(scp), options_(std::move(options)) {}

// The loop watches stop_, not the jthread's stop token, so the join in the jthread's own
// destructor would wait forever without this call.
SettingsWatch::~SettingsWatch() { stop(); }

void SettingsWatch::start() {
    // Written before the thread exists, so two status writes cannot overlap.
    write_status();
    stop_.clear();
    thread_ = std::jthread([this] {
        platform::set_current_thread_name("SettingsWatch");
        do {
            try {
                check();
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the process; caught here,
                // it costs one pass and polling goes on.
                log_with_trace(log(), spdlog::level::err,
                               fmt::format("Could not apply the settings: {}", e.what()));
            }
        } while (!stop_.wait_for(options_.poll));
    });
}

void SettingsWatch::stop() {
    stop_.set();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    // Removed after the join, since a pass still running could write the file again. The
    // error_code form does not throw, which matters when the destructor calls stop.
    std::filesystem::remove(options_.status_path, ec);
}

void SettingsWatch::check() {
    const std::optional<std::string> content = platform::read_whole_file(options_.settings_path);
    // A missing file is made again by whoever writes settings next; until then nothing changes.
    if (content && content != last_content_) {
        // Remembered before loading, so a broken file is warned about once and not at every poll.
        last_content_ = content;
        const ConfigManager fresh(options_.settings_path);
        if (fresh.load_failed) {
            log().warn(
                "Settings could not be read; the last good settings stay in use (DICOM "
                "port {}, AE title {})",
                scp_.listening_port(), scp_.listening_ae_title());
            return;
        }
        // Merged before the move, so the other settings take effect even when the new port cannot
        // be had.
        settings_->merge(fresh.settings);
        // The same rules as at start-up: a restarted gateway would listen there too.
        const int port = sanitize_port(fresh.get("scp_port", DEFAULT_SCP_PORT), DEFAULT_SCP_PORT)
                             .value_or(DEFAULT_SCP_PORT);
        // DICOM allows an AE title at most 16 characters, so a longer setting is cut before apply
        // compares it.
        const std::string ae_title =
            text::first(value_text(fresh.get("ae_title", DEFAULT_AE_TITLE)), 16);
        apply(port, ae_title, false);
    } else if (!failed_reason_.empty() && std::chrono::steady_clock::now() >= retry_at_) {
        apply(wanted_port_, wanted_ae_title_, true);
    }
}

void SettingsWatch::apply(int port, const std::string& ae_title, bool retry) {
    if (port == scp_.listening_port() && ae_title == scp_.listening_ae_title()) {
        if (!failed_reason_.empty()) {
            // Set back to where the listener is: nothing is wanted any more.
            failed_reason_.clear();
            write_status();
        }
        return;
    }
    const int old_port = scp_.listening_port();
    const std::string old_ae = scp_.listening_ae_title();
    // A non-empty failed_reason_ marks a move as outstanding; the wanted fields count only then.
    // While a move to port 11113 keeps failing, an edit of some unrelated setting arrives here
    // with `retry` false and the same target, and is not announced as a new move.
    const bool same_target =
        !failed_reason_.empty() && port == wanted_port_ && ae_title == wanted_ae_title_;
    if (!retry && !same_target)
        log().info(
            "Settings changed: the DICOM listener moves from port {} (AE title {}) to port "
            "{} (AE title {})",
            old_port, old_ae, port, ae_title);
    const std::string reason = scp_.relisten(port, ae_title);
    if (reason.empty()) {
        failed_reason_.clear();
        write_status();
        safe_print(fmt::format("DICOM SCP now listening on port {}, AE Title={}", port, ae_title));
        return;
    }
    // With the default 1 s poll and 10 s retry, the first pass at least 10 s after this failure
    // tries again.
    retry_at_ = std::chrono::steady_clock::now() + options_.retry;
    // A new reason for the same target falls through, so the log and the status follow it.
    if (same_target && reason == failed_reason_) return;  // said once; tried again quietly
    wanted_port_ = port;
    wanted_ae_title_ = ae_title;
    failed_reason_ = reason;
    log().error(
        "Could not listen on port {} with AE title {}: {}. The DICOM listener stays on "
        "port {} with AE title {}; the move is tried again every {} s.",
        port, ae_title, reason, old_port, old_ae,
        std::chrono::duration_cast<std::chrono::seconds>(options_.retry).count());
    write_status();
}

void SettingsWatch::write_status() const {
    ListenerStatus status;
    status.pid = platform::current_process_id();
    status.port = scp_.listening_port();
    status.ae_title = scp_.listening_ae_title();
    if (!failed_reason_.empty()) {
        status.wanted_port = wanted_port_;
        status.wanted_ae_title = wanted_ae_title_;
        status.reason = failed_reason_;
    }
    std::string error;
    if (!write_listener_status(options_.status_path, status, &error))
        log().error("Could not write the listener status for the panel: {}", error);
}

}  // namespace zovik::gateway
