#include "dicom_scp/association_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dicom_scp/memory_budget.h"
#include "dicom_scp/socket_os.h"
#include "platform/thread_name.h"
#include "runtime/logger.h"

namespace zovik::scp {

namespace {

// Passed to each accept call; the stop flag, the reaping and the negotiation deadlines are looked
// at only between those calls.
constexpr int ACCEPT_POLL_MS = 100;
// One wait shared by all the workers, not a wait for each.
constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(5);

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> logger = get_logger("dicom_scp");
    return *logger;
}

}  // namespace

struct AssociationServer::State {
    AeConfig config;
    EvtHandlers handlers;
    std::shared_ptr<MemoryBudget> memory;
    int listen_fd = -1;  // changed only by the accept loop while it runs
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    // release_listener's request to the accept loop, and the socket the loop handed back.
    bool release_requested = false;
    bool released = false;
    int released_fd = -1;
    std::condition_variable released_cv;

    struct Worker {
        std::thread thread;
        int guard_fd = -1;  // a second descriptor of the connection, to shut it down on stop
        std::shared_ptr<std::atomic<bool>> stop;  // ends the association's waits for the peer
        std::string address;
        std::chrono::steady_clock::time_point accepted;
        bool negotiated = false;
        bool evicted = false;  // shut down to make room; its thread is ending
        Activity activity = Activity::idle;
        std::chrono::steady_clock::time_point activity_since;  // when `activity` began
        // When the association last completed a message (or was negotiated).
        std::chrono::steady_clock::time_point last_completed;
    };
    std::size_t evicted_live = 0;  // evicted workers whose threads have not finished yet
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::map<std::uint64_t, Worker> workers;
    // Ids whose threads are done but not yet joined. Their entries stay in workers until reap, so
    // the live count is workers.size() - finished.size().
    std::vector<std::uint64_t> finished;
    std::uint64_t next_id = 1;

    // Joins the threads of associations that have ended.
    void reap() {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mutex);
            for (std::uint64_t id : finished) {
                auto it = workers.find(id);
                if (it == workers.end()) continue;  // left to finish on its own by a stop
                done.push_back(std::move(it->second.thread));
                workers.erase(it);
            }
            finished.clear();
        }
        for (auto& t : done) {
            if (t.joinable()) t.join();
        }
    }

    void spawn(const std::shared_ptr<State>& self, int fd, const os::Endpoint& from) {
        PeerInfo peer;
        peer.address = from.address;
        peer.port = from.port;
        std::unique_lock lock(mutex);
        if (workers.size() - finished.size() - evicted_live >= config.max_associations &&
            !evict_one_unnegotiated() && !evict_longest_idle()) {
            lock.unlock();
            os::close_socket(fd);
            if (handlers.assoc_rejected) {
                handlers.assoc_rejected("too many concurrent associations (limit " +
                                        std::to_string(config.max_associations) + ", from " +
                                        peer.address + ")");
            }
            return;
        }
        const std::uint64_t id = next_id++;
        const int guard = os::duplicate_socket(fd);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread t([self, id, fd, peer, stop] { self->run_worker(id, fd, peer, stop); });
            Worker w;
            w.thread = std::move(t);
            w.guard_fd = guard;
            w.stop = stop;
            w.address = peer.address;
            w.accepted = std::chrono::steady_clock::now();
            workers.emplace(id, std::move(w));
        } catch (const std::system_error& e) {
            lock.unlock();
            os::close_socket(guard);
            os::close_socket(fd);
            log().error("Cannot start an association thread: {}", e.what());
        }
    }

    // Ends a connection: its waits for the peer return, its socket is shut down.
    static void end(Worker& w) {
        w.stop->store(true);
        os::shutdown_socket(w.guard_fd);
    }

    // Shuts down the oldest connection that has not negotiated an association; false when every
    // connection has. Called with the mutex held.
    bool evict_one_unnegotiated() {
        Worker* oldest = nullptr;
        for (auto& [id, w] : workers) {
            if (w.negotiated || w.evicted || w.guard_fd < 0) continue;
            if (oldest == nullptr || w.accepted < oldest->accepted) oldest = &w;
        }
        if (oldest == nullptr) return false;
        log().debug("Connection from {} closed to make room: no association negotiated yet",
                    oldest->address);
        end(*oldest);
        oldest->evicted = true;
        ++evicted_live;
        return true;
    }

    // Shuts down the negotiated association that has gone longest without completing a message,
    // leaving out those busy serving a request; false when every one is. Called with the mutex
    // held.
    bool evict_longest_idle() {
        Worker* oldest = nullptr;
        for (auto& [id, w] : workers) {
            if (!w.negotiated || w.evicted || w.guard_fd < 0 || w.activity == Activity::handling)
                continue;
            if (oldest == nullptr || w.last_completed < oldest->last_completed) oldest = &w;
        }
        if (oldest == nullptr) return false;
        log().info("Association from {} closed to make room: no message for {:.0f} s",
                   oldest->address,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                 oldest->last_completed)
                       .count());
        end(*oldest);
        oldest->evicted = true;
        ++evicted_live;
        return true;
    }

    // Disconnects associations whose request or answer has taken longer than allowed.
    void expire_messages() {
        const auto now = std::chrono::steady_clock::now();
        const auto allowed = std::chrono::duration<double>(config.message_timeout_s);
        std::lock_guard lock(mutex);
        for (auto& [id, w] : workers) {
            if (!w.negotiated || w.evicted || w.guard_fd < 0) continue;
            if (w.activity != Activity::receiving && w.activity != Activity::sending) continue;
            if (now - w.activity_since < allowed) continue;
            log().warn("Association from {} closed: a message took longer than {} s", w.address,
                       config.message_timeout_s);
            end(w);
            w.evicted = true;
            ++evicted_live;
        }
    }

    void set_activity(std::uint64_t id, Activity activity) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        auto it = workers.find(id);
        if (it == workers.end()) return;
        Worker& w = it->second;
        // A request is complete once it has been received whole (handling starts): counted
        // then, before its answer goes out, so a peer that has its answer is never taken for the
        // longest idle one.
        // The first idle after the negotiation completes nothing (the negotiation was counted
        // when it ended; the thread may get here later on a busy machine).
        const bool completed = activity == Activity::handling ||
                               (activity == Activity::idle && w.activity != Activity::idle);
        if (completed) w.last_completed = now;
        w.activity = activity;
        w.activity_since = now;
    }

    // Disconnects peers that have not negotiated an association within the time allowed.
    void expire_negotiations() {
        const auto now = std::chrono::steady_clock::now();
        const auto allowed = std::chrono::duration<double>(config.negotiation_timeout_s);
        std::lock_guard lock(mutex);
        for (auto& [id, w] : workers) {
            if (w.negotiated || w.evicted || w.guard_fd < 0 || now - w.accepted < allowed) continue;
            log().debug("Connection from {} closed: no association within {} s", w.address,
                        config.negotiation_timeout_s);
            end(w);
            w.evicted = true;
            ++evicted_live;
        }
    }

    void run_worker(std::uint64_t id, int fd, const PeerInfo& peer,
                    const std::shared_ptr<std::atomic<bool>>& stop) {
        platform::set_current_thread_name("DicomAssoc");
        try {
            AssociationWatch watch;
            watch.negotiated = [this, id] {
                std::lock_guard lock(mutex);
                if (auto it = workers.find(id); it != workers.end()) {
                    it->second.negotiated = true;
                    it->second.last_completed = std::chrono::steady_clock::now();
                }
            };
            watch.activity = [this, id](Activity activity) { set_activity(id, activity); };
            watch.memory = memory.get();
            watch.stop = stop;
            serve_association(fd, config, handlers, peer, watch);
        } catch (const std::exception& e) {
            log_with_trace(log(), spdlog::level::err,
                           fmt::format("Association from {} failed: {}", peer.address, e.what()));
        } catch (...) {
            log_with_trace(log(), spdlog::level::err,
                           fmt::format("Association from {} failed", peer.address));
        }
        std::lock_guard lock(mutex);
        auto it = workers.find(id);
        if (it != workers.end()) {
            os::close_socket(it->second.guard_fd);
            it->second.guard_fd = -1;
            if (it->second.evicted) --evicted_live;
            finished.push_back(id);
        }
        idle.notify_all();
    }

    // Hands the listening socket over when release_listener asks for it.
    void hand_over_listener() {
        {
            std::lock_guard lock(mutex);
            if (!release_requested) return;
            release_requested = false;
            released = true;
            released_fd = listen_fd;
        }
        listen_fd = -1;
        released_cv.notify_all();
    }

    void accept_loop(const std::shared_ptr<State>& self) {
        platform::set_current_thread_name("DicomAccept");
        while (!stopping.load()) {
            reap();
            expire_negotiations();
            expire_messages();
            hand_over_listener();
            if (listen_fd < 0) {
                // No listener any more: the loop only watches the remaining associations.
                std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_POLL_MS));
                continue;
            }
            os::Endpoint from;
            const int fd = os::accept_connection(listen_fd, ACCEPT_POLL_MS, from);
            if (fd < 0) continue;
            if (stopping.load()) {
                os::close_socket(fd);
                break;
            }
            spawn(self, fd, from);
        }
    }

    std::size_t active() const {
        std::lock_guard lock(mutex);
        return workers.size() - finished.size();
    }
};

AssociationServer::AssociationServer(AeConfig config, EvtHandlers handlers,
                                     std::shared_ptr<MemoryBudget> memory)
    : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    state_->handlers = std::move(handlers);
    // A data set within the size limit always fits in the budget once the others are done.
    state_->memory = memory ? std::move(memory)
                            : std::make_shared<MemoryBudget>(
                                  std::max(state_->config.memory_budget_bytes,
                                           state_->config.max_dataset_bytes));
}

AssociationServer::~AssociationServer() { shutdown(); }

void AssociationServer::listen(const std::string& host, int port) {
    if (state_->acceptor.joinable() || state_->listen_fd >= 0)
        throw std::runtime_error("the association server is already listening");
    listen_on(os::open_listener(host, port, 64), host);
}

void AssociationServer::listen_on(int listen_fd, const std::string& host) {
    if (state_->acceptor.joinable() || state_->listen_fd >= 0) {
        os::close_socket(listen_fd);
        throw std::runtime_error("the association server is already listening");
    }
    state_->listen_fd = listen_fd;
    host_ = host;
    port_ = os::bound_port(listen_fd);
    state_->stopping = false;
    state_->acceptor = std::thread([s = state_] { s->accept_loop(s); });
}

int AssociationServer::release_listener() {
    State& s = *state_;
    if (!s.acceptor.joinable() || s.stopping.load()) return -1;
    std::unique_lock lock(s.mutex);
    s.release_requested = true;
    // The loop looks at the request between two accepts (a tenth of a second apart).
    s.released_cv.wait_for(lock, SHUTDOWN_WAIT, [&] { return s.released; });
    if (!s.released) {
        s.release_requested = false;
        return -1;
    }
    s.released = false;
    const int fd = s.released_fd;
    s.released_fd = -1;
    return fd;
}

void AssociationServer::shutdown() {
    State& s = *state_;
    s.stopping = true;
    if (s.acceptor.joinable()) s.acceptor.join();
    os::close_socket(s.listen_fd);
    s.listen_fd = -1;

    std::vector<std::thread> stuck;
    {
        std::unique_lock lock(s.mutex);
        for (auto& [id, w] : s.workers) State::end(w);
        s.idle.wait_for(lock, SHUTDOWN_WAIT, [&] { return s.workers.size() == s.finished.size(); });
    }
    s.reap();
    {
        // The busy ones leave the table: their threads are detached below and, when they end,
        // find no entry of theirs, so nothing joins or detaches them a second time.
        std::lock_guard lock(s.mutex);
        for (auto& [id, w] : s.workers) {
            if (w.thread.joinable()) stuck.push_back(std::move(w.thread));
            os::close_socket(w.guard_fd);
            if (w.evicted) --s.evicted_live;
        }
        s.workers.clear();
        s.finished.clear();
    }
    if (!stuck.empty()) {
        // Their threads hold the shared state, so they may finish later on their own.
        log().warn("{} DICOM association(s) still busy after stop; left to finish", stuck.size());
        for (auto& t : stuck) t.detach();
    }
}

std::size_t AssociationServer::active_associations() const { return state_->active(); }

}  // namespace zovik::scp
