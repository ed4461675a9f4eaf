#pragma once
// The gateway's DICOM Print SCP: Verification plus the Basic Grayscale and Basic Color Print
// Management service classes on one TCP port, any calling or called AE title accepted. It runs
// on a background thread from start() to stop(); the print-management requests go to the
// handlers of handlers.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dicom_scp/association.h"
#include "dicom_scp/association_server.h"
#include "runtime/config.h"
#include "runtime/constants.h"
#include "runtime/event.h"

namespace zovik::scp {

// How many associations a peer gets logged in full within a window (a minute unless a test asks
// otherwise); the rest are counted and said in one line when the window ends.
void _association_log_policy(int full_lines, std::chrono::milliseconds window);

class DicomPrintSCP {
  public:
    explicit DicomPrintSCP(int port = DEFAULT_SCP_PORT, std::string ae_title = DEFAULT_AE_TITLE,
                           std::shared_ptr<LiveSettings> settings = nullptr);
    ~DicomPrintSCP();
    DicomPrintSCP(const DicomPrintSCP&) = delete;
    DicomPrintSCP& operator=(const DicomPrintSCP&) = delete;

    // Starts the serving thread and waits until the listener is up. Throws std::runtime_error
    // "DICOM Print SCP is already running.", "Timed out waiting for DICOM Print SCP to start."
    // or "DICOM Print SCP failed to start.".
    std::shared_ptr<AssociationServer> start();
    // Shuts the listener and its associations down; safe at any time and more than once.
    void stop();
    bool is_running() const;

    // Moves the running listener to `new_port` with `new_ae_title` for the associations that
    // come from now on: the new one listens before the old one stops accepting (on the same port
    // the listening socket itself passes over, so no connection is refused in between). The
    // associations the old listener accepted go on until they end; at stop, or when they are
    // still there after a long while, they are ended as stop ends them. Returns empty on
    // success; else the reason, and the old listener goes on as it was.
    std::string relisten(int new_port, const std::string& new_ae_title);
    // What the listener uses now.
    int listening_port() const;
    std::string listening_ae_title() const;

    // The handler table, in binding order.
    EvtHandlers build_evt_handlers() const;
    AeConfig _configure_ae() const;

    static std::uint16_t handle_echo(const PeerInfo& peer);
    static void handle_assoc_accepted(const PeerInfo& peer);
    static void handle_assoc_rejected(const std::string& result);

    int port;
    std::string ae_title;
    std::shared_ptr<LiveSettings> settings;

  private:
    void _serve();
    std::string bind_host() const;
    AeConfig ae_config(const std::string& title) const;
    // Shuts down the old listeners whose associations have ended (all of them when `all`).
    void retire_servers(bool all);

    struct Retiring {
        std::shared_ptr<AssociationServer> server;
        std::chrono::steady_clock::time_point deadline;
    };

    mutable std::mutex mutex_;
    std::shared_ptr<AssociationServer> server_;
    std::shared_ptr<MemoryBudget> memory_;  // shared by every listener of one start
    std::vector<Retiring> retiring_;
    std::mutex relisten_mutex_;  // one move of the listener at a time
    std::thread thread_;
    bool running_ = false;
    bool stop_requested_ = false;
    std::atomic<bool> thread_alive_{false};
    ManualResetEvent ready_;
    ManualResetEvent thread_done_;
};

}  // namespace zovik::scp
