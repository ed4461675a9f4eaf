/*
 * Runs a DICOM print listener on a background thread and lets it be stopped or moved to another
 * port or AE title while associations are open. start() launches the thread, _serve() opens the
 * listener and publishes it under mutex_, and ready_ tells start() that the attempt is over. The
 * thread then polls, writing out log counts and closing listeners that relisten() replaced, until
 * stop() clears running_. Servers are shut down with mutex_ released, and relisten_mutex_ is taken
 * before mutex_.
 */
#include "dicom_scp/scp.h"

#include <algorithm>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dul.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "dicom_scp/memory_budget.h"
#include "dicom_scp/socket_os.h"
#include "platform/thread_name.h"
#include "runtime/logger.h"
#include "runtime/network.h"
#include "runtime/text.h"

namespace zovik::scp {

namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(10);
// Also the longest sleep before the serving thread sees that stop() cleared running_, so it has to
// stay well below THREAD_JOIN_TIMEOUT.
constexpr auto SERVE_POLL = std::chrono::milliseconds(250);
// The warning in stop() spells this value out as 5 s, so the two change together.
constexpr auto THREAD_JOIN_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t AE_TITLE_MAX = 16;
// How long the associations of a listener that was moved may go on. An idle one ends on its own
// after the network time-out; this bounds one that keeps working.
constexpr auto RETIRE_LIMIT = std::chrono::minutes(10);

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> logger = get_logger("dicom_scp");
    return *logger;
}

// Accepts an integer or a string that is a number to its end: for "104x" stoi uses 3 of 4
// characters, so the fallback is returned. Text that stoi rejects ends there too. The port's range
// is not checked here.
int port_setting(const Json& value, int fallback) {
    if (value.is_number_integer()) return value.get<int>();
    if (value.is_string()) {
        try {
            std::size_t used = 0;
            const std::string s = value.get<std::string>();
            const int parsed = std::stoi(s, &used);
            if (used == s.size()) return parsed;
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

// A size setting in whole megabytes (at least 1); the fallback when absent or not a number.
std::uint64_t megabytes_setting(const Json& value, std::uint64_t fallback) {
    // The bounds are checked before the cast and the shift, so a huge setting cannot overflow
    // them. A fraction is cut: 1.5 gives 1 MB, 1048576 bytes.
    if (!value.is_number() || value.get<double>() < 1 || value.get<double>() > 1e6) return fallback;
    return static_cast<std::uint64_t>(value.get<double>()) << 20;
}

// Association lines of a peer beyond the first few of a window are counted, not logged; the
// count is logged once the window is over, so an echo storm costs a line a minute per peer.
class AssociationLogSummary {
  public:
    // Whether the association from `address` starting now is logged in full.
    bool log_in_full(const std::string& address) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Closing finished windows first drops this peer's old entry, so the lookup below starts a
        // new count instead of adding to the old one.
        flush_locked(now, false);
        Peer& p = peers_[address];
        // The window runs from the peer's first association and later ones do not extend it. With
        // a policy of 0 full lines logged stays 0, hence the test of both counters.
        if (p.logged == 0 && p.more == 0) p.since = now;
        if (p.logged < full_lines_) {
            ++p.logged;
            return true;
        }
        ++p.more;
        return false;
    }

    // Logs the counts of the windows that are over (all of them when `all`).
    void flush(bool all) {
        std::lock_guard lock(mutex_);
        flush_locked(std::chrono::steady_clock::now(), all);
    }

    void set_policy(int full_lines, std::chrono::milliseconds window) {
        std::lock_guard lock(mutex_);
        full_lines_ = full_lines;
        window_ = window;
    }

  private:
    struct Peer {
        std::chrono::steady_clock::time_point since;
        int logged = 0;
        std::uint64_t more = 0;
    };

    // Expects mutex_ to be held. A finished window without extra associations is dropped silently,
    // which also keeps peers_ from growing with each new address.
    void flush_locked(std::chrono::steady_clock::time_point now, bool all) {
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (!all && now - it->second.since < window_) {
                ++it;
                continue;
            }
            if (it->second.more > 0) {
                log().info("… and {} more associations from {} in the last minute",
                           grouped(it->second.more), it->first);
            }
            it = peers_.erase(it);
        }
    }

    static std::string grouped(std::uint64_t n) {
        const std::string digits = std::to_string(n);
        std::string out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            // A comma goes in wherever the digits left are a multiple of three: for 1234567 that
            // is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567.
            if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
            out.push_back(digits[i]);
        }
        return out;
    }

    std::mutex mutex_;
    std::map<std::string, Peer> peers_;
    int full_lines_ = 10;
    std::chrono::milliseconds window_ = std::chrono::minutes(1);
};

AssociationLogSummary& association_log() {
    static AssociationLogSummary summary;
    return summary;
}

// Whether the association served by this thread is logged in full (decided when it is accepted).
thread_local bool t_logged_in_full = true;

std::string joined(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

}  // namespace

// Settings win over the arguments, which stay in place when a setting is unusable. The title is
// shortened where it is used, not here.
DicomPrintSCP::DicomPrintSCP(int port_, std::string ae_title_,
                             std::shared_ptr<LiveSettings> settings_)
    : port(port_), ae_title(std::move(ae_title_)), settings(std::move(settings_)) {
    if (settings) {
        port = port_setting(settings->get("scp_port"), port);
        if (const Json ae = settings->get("ae_title"); ae.is_string())
            ae_title = ae.get<std::string>();
    }
}

DicomPrintSCP::~DicomPrintSCP() { stop(); }

AeConfig DicomPrintSCP::_configure_ae() const { return ae_config(listening_ae_title()); }

// Reads the settings anew at each call, so relisten() picks up data set and annotation limits
// changed since the start.
AeConfig DicomPrintSCP::ae_config(const std::string& title) const {
    AeConfig cfg;
    cfg.ae_title = text::first(title, AE_TITLE_MAX);
    if (settings) {
        const Json boxes = settings->get("annotation_boxes", 2);
        if (boxes.is_number_integer())
            cfg.annotation_boxes = std::clamp(boxes.get<int>(), 0, 16);
        cfg.max_dataset_bytes = megabytes_setting(settings->get("scp_max_dataset_mb"),
                                                  cfg.max_dataset_bytes);
        cfg.memory_budget_bytes = megabytes_setting(settings->get("scp_memory_budget_mb"),
                                                    cfg.memory_budget_bytes);
    }
    return cfg;
}

// The entries are free or static functions, so the table does not tie a server to this object's
// lifetime.
EvtHandlers DicomPrintSCP::build_evt_handlers() const {
    EvtHandlers h;
    h.assoc_rejected = &DicomPrintSCP::handle_assoc_rejected;
    h.assoc_accepted = &DicomPrintSCP::handle_assoc_accepted;
    h.echo = &DicomPrintSCP::handle_echo;
    h.n_create = &handle_n_create;
    h.n_set = &handle_n_set;
    h.n_action = &handle_n_action;
    h.n_delete = &handle_n_delete;
    h.n_get = &handle_n_get;
    h.n_event_report = &handle_n_event_report;
    return h;
}

void _association_log_policy(int full_lines, std::chrono::milliseconds window) {
    association_log().set_policy(full_lines, window);
}

// Follows the choice handle_assoc_accepted() made on this thread, so echoes of a counted
// association are not logged either. An exception while logging is answered with 0x0110.
std::uint16_t DicomPrintSCP::handle_echo(const PeerInfo& peer) {
    try {
        if (t_logged_in_full)
            log().info("C-ECHO received from {} ({})", peer.calling_ae, peer.address);
        return STATUS_SUCCESS;
    } catch (const std::exception& e) {
        log_with_trace(log(), spdlog::level::err,
                       fmt::format("C-ECHO handler failed: {}", e.what()));
        return STATUS_PROCESSING_FAILURE;
    }
}

void DicomPrintSCP::handle_assoc_accepted(const PeerInfo& peer) {
    try {
        t_logged_in_full = association_log().log_in_full(peer.address);
        if (!t_logged_in_full) return;
        log().info("DICOM association accepted from {}:{} calling AE='{}'", peer.address, peer.port,
                   peer.calling_ae);
    } catch (const std::exception& e) {
        log().warn("Association accepted log failed: {}", e.what());
    }
}

void DicomPrintSCP::handle_assoc_rejected(const std::string& result) {
    try {
        log().warn("DICOM association rejected: {}", result);
    } catch (const std::exception& e) {
        log().warn("Association rejected log failed: {}", e.what());
    }
}

std::string DicomPrintSCP::bind_host() const {
    if (settings) {
        const Json host = settings->get("scp_bind_host");
        if (host.is_string() && !host.get<std::string>().empty()) return host.get<std::string>();
    }
    return "0.0.0.0";
}

// Returns once _serve() has published the listener. ready_ is set on failure as well, so whether
// the attempt worked is read from running_ and server_ afterwards.
std::shared_ptr<AssociationServer> DicomPrintSCP::start() {
    {
        std::lock_guard lock(mutex_);
        // After stop() running_ is already false while the old thread may still be finishing, so
        // thread_alive_ is checked as well.
        if (running_ || thread_alive_.load()) {
            throw std::runtime_error("DICOM Print SCP is already running.");
        }
        if (thread_.joinable()) thread_.join();  // a serving thread that has already ended
        // An event left set by an earlier run would let the wait below, or the one in stop(),
        // return too early.
        ready_.clear();
        thread_done_.clear();
        stop_requested_ = false;
        // Set before the thread exists: set afterwards, it could overwrite the false of a thread
        // that ended at once and block later starts.
        thread_alive_ = true;
        try {
            thread_ = std::thread([this] {
                platform::set_current_thread_name("DicomPrintSCP");
                _serve();
                // Cleared before thread_done_ is set, so once stop() has seen the event a new
                // start() is not turned away.
                thread_alive_ = false;
                thread_done_.set();
            });
        } catch (...) {
            thread_alive_ = false;
            throw;
        }
    }
    if (!ready_.wait_for(START_TIMEOUT)) {
        throw std::runtime_error("Timed out waiting for DICOM Print SCP to start.");
    }
    std::shared_ptr<AssociationServer> server;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || !server_) throw std::runtime_error("DICOM Print SCP failed to start.");
        server = server_;
    }
    const std::vector<std::string> lan = list_lan_ipv4();
    log().info("DICOM Print SCP started AE={} port={} bind=0.0.0.0 LAN={}",
               _configure_ae().ae_title, listening_port(),
               lan.empty() ? std::string("this-pc") : joined(lan, ", "));
    return server;
}

// Body of the serving thread. The spool folder is cleared before the listener opens, so nothing
// spooled for an association this server accepts can be wiped.
void DicomPrintSCP::_serve() {
    try {
        _ensure_temp_dir();
        clear_spool_dir(spool_folder(_configure_ae()));
        ensure_inbound_tcp_firewall(port);
        const AeConfig config = _configure_ae();
        // The budget must hold one data set of the largest allowed size: with a budget of 256 MB
        // and a limit of 512 MB it becomes 512 MB. MemoryBudget::take() would otherwise cut the
        // share and count too little.
        auto memory = std::make_shared<MemoryBudget>(
            std::max(config.memory_budget_bytes, config.max_dataset_bytes));
        auto server = std::make_shared<AssociationServer>(config, build_evt_handlers(), memory);
        // Peers are named by address: a reverse DNS lookup per connection could stall it.
        dcmDisableGethostbyaddr.set(OFTrue);
        server->listen(bind_host(), port);
        {
            std::lock_guard lock(mutex_);
            if (stop_requested_) {
                // stop() came while the listener was being opened: do not leave it behind.
                server->shutdown();
                ready_.set();
                return;
            }
            server_ = std::move(server);
            memory_ = std::move(memory);
            running_ = true;
        }
        ready_.set();
    } catch (const std::exception& e) {
        log_with_trace(log(), spdlog::level::err,
                       fmt::format("DICOM Print SCP crashed: {}", e.what()));
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        // Wakes start() at once, which then finds running_ false and throws, rather than sitting
        // out its 10 seconds.
        ready_.set();
        return;
    }
    for (;;) {
        {
            // Scoped so that mutex_ is free again before retire_servers(), which locks it itself;
            // std::mutex is not recursive.
            std::lock_guard lock(mutex_);
            if (!running_) break;
        }
        association_log().flush(false);
        retire_servers(false);
        std::this_thread::sleep_for(SERVE_POLL);
    }
    association_log().flush(true);
}

// The thread is moved out under the lock, so of two calls at once just one joins it. During a
// start still in progress server_ is null; _serve() then finds stop_requested_ set and closes its
// new listener itself.
void DicomPrintSCP::stop() {
    std::shared_ptr<AssociationServer> server;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        server = server_;
        thread = std::move(thread_);
        running_ = false;
        stop_requested_ = true;
    }
    if (server) {
        try {
            server->shutdown();
            retire_servers(true);
            log().info("DICOM Print SCP stopped.");
        } catch (const std::exception& e) {
            log_with_trace(log(), spdlog::level::err,
                           fmt::format("Error while stopping DICOM Print SCP: {}", e.what()));
        }
    }
    {
        std::lock_guard lock(mutex_);
        server_.reset();
    }
    if (thread.joinable()) {
        if (thread_done_.wait_for(THREAD_JOIN_TIMEOUT)) {
            thread.join();
        } else {
            // Still inside the firewall helper; it ends on its own (it clears `running`).
            log().warn("DICOM Print SCP thread did not end within 5 s");
            thread.detach();
        }
    }
    ready_.clear();
}

// Picks the servers under the lock and shuts them down after releasing it, so a slow shutdown does
// not hold up others that need mutex_.
void DicomPrintSCP::retire_servers(bool all) {
    std::vector<Retiring> done;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = retiring_.begin(); it != retiring_.end();) {
            if (all || now >= it->deadline || it->server->active_associations() == 0) {
                done.push_back(std::move(*it));
                it = retiring_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Retiring& r : done) {
        const std::size_t left = r.server->active_associations();
        if (left > 0 && !all)
            log().warn("{} association(s) accepted on the old port {} still open after {} minutes; "
                       "ended now",
                       left, r.server->port(),
                       std::chrono::duration_cast<std::chrono::minutes>(RETIRE_LIMIT).count());
        else if (left == 0)
            log().info("The associations accepted on the old port {} have ended", r.server->port());
        r.server->shutdown();
    }
}

// Builds the new server beside the old one and swaps server_ once it is listening. Both share one
// MemoryBudget, so their associations together stay within the total fixed at start.
std::string DicomPrintSCP::relisten(int new_port, const std::string& new_ae_title) {
    std::lock_guard one_at_a_time(relisten_mutex_);
    std::shared_ptr<AssociationServer> old;
    std::shared_ptr<MemoryBudget> memory;
    int old_port = 0;
    std::string old_ae;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || !server_) return "the DICOM Print SCP is not running";
        old = server_;
        memory = memory_;
        old_port = old->port();
        old_ae = text::first(ae_title, AE_TITLE_MAX);
    }
    const std::string host = bind_host();
    const AeConfig config = ae_config(new_ae_title);
    auto next = std::make_shared<AssociationServer>(config, build_evt_handlers(), memory);
    try {
        // A change of AE title alone lands here: the port is still bound by the old listener, so
        // its socket is handed over instead of a second one being opened.
        if (new_port == old->port() && host == old->host()) {
            const int fd = old->release_listener();
            if (fd < 0) return "the listening socket could not be taken over";
            next->listen_on(fd, host);
        } else {
            // The new port first: when it cannot be had, the old listener goes on untouched.
            next->listen(host, new_port);
            os::close_socket(old->release_listener());
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    const std::size_t left = old->active_associations();
    {
        std::lock_guard lock(mutex_);
        // stop() may have run since the first check, and a server published now would not be shut
        // down by it. next then stays set and is closed below.
        if (running_) {
            server_ = next;
            port = new_port;
            ae_title = new_ae_title;
            retiring_.push_back({old, std::chrono::steady_clock::now() + RETIRE_LIMIT});
            next.reset();
        }
    }
    if (next) {
        // Stopped meanwhile: the new listener goes too.
        next->shutdown();
        return "the DICOM Print SCP was stopped";
    }
    // The old port number was already passed to the helper when it was taken into use.
    if (new_port != old_port) ensure_inbound_tcp_firewall(new_port);
    log().info("DICOM Print SCP now listening on port {} with AE title {} (was port {}, AE title "
               "{}){}",
               new_port, config.ae_title, old_port, old_ae,
               left > 0 ? fmt::format("; {} association(s) accepted before go on until they end",
                                      left)
                        : std::string());
    return {};
}

int DicomPrintSCP::listening_port() const {
    std::lock_guard lock(mutex_);
    return port;
}

std::string DicomPrintSCP::listening_ae_title() const {
    std::lock_guard lock(mutex_);
    return text::first(ae_title, AE_TITLE_MAX);
}

bool DicomPrintSCP::is_running() const {
    std::lock_guard lock(mutex_);
    return running_ && server_ != nullptr && thread_alive_.load();
}

}  // namespace zovik::scp
