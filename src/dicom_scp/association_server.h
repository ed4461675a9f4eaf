#pragma once
// The DICOM association server: a listener with an accept thread of its own and one thread per
// association, so that a slow or silent peer never holds up another one. Finished association
// threads are joined as the server goes.
#include <cstddef>
#include <memory>
#include <string>

#include "dicom_scp/association.h"

namespace zovik::scp {

class AssociationServer {
  public:
    // `memory` is the budget the associations draw on; none: one of the config's size. Servers
    // that share one keep its bound together (an old listener's associations and a new one's).
    AssociationServer(AeConfig config, EvtHandlers handlers,
                      std::shared_ptr<MemoryBudget> memory = nullptr);
    ~AssociationServer();
    AssociationServer(const AssociationServer&) = delete;
    AssociationServer& operator=(const AssociationServer&) = delete;

    // Opens the listener on host:port and starts accepting. Throws std::runtime_error with the
    // reason when the listener cannot be opened.
    void listen(const std::string& host, int port);
    // Starts accepting on a listening socket opened elsewhere (one release_listener gave up);
    // the server owns it from now on.
    void listen_on(int listen_fd, const std::string& host);

    // Stops accepting and gives up the listening socket to the caller (-1 when there is none).
    // The associations already accepted go on, and their deadlines are still watched; shutdown
    // ends them.
    int release_listener();

    // Closes the listener, ends every association (their sockets are shut down) and waits up to
    // 5 s for their threads. Safe to call more than once.
    void shutdown();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // Associations being served right now (negotiating ones included).
    std::size_t active_associations() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::string host_;
    int port_ = -1;
};

}  // namespace zovik::scp
