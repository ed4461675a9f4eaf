#pragma once
// One DICOM association, from the A-ASSOCIATE-RQ on an accepted TCP connection to its release
// or abort: negotiation, C-ECHO and the six N-services. This is the only code that speaks
// DCMTK's network layer; handlers only see NRequest and NResponse.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dicom_scp/handlers.h"

struct T_ASC_Association;
class DcmDataset;

namespace zovik::scp {

// The requestor of an association; "?" and "UNKNOWN" stand for values that cannot be read.
struct PeerInfo {
    std::string calling_ae = "UNKNOWN";
    std::string address = "?";
    std::string port = "?";
};

// The application entity's fixed settings.
struct AeConfig {
    std::string ae_title;           // at most 16 characters
    int network_timeout_s = 60;     // idle time allowed between two messages
    int acse_timeout_s = 60;        // association negotiation
    int dimse_timeout_s = 120;      // reading the rest of a message
    long max_receive_pdu = 131072;  // the largest PDU DCMTK can receive (ASC_MAXIMUMPDUSIZE)
    // Connections served at once. When every place is taken, a new connection takes the place of
    // the oldest one that has not negotiated an association yet, so idle sockets never lock real
    // modalities out; it is refused only when every place holds a negotiated association.
    std::size_t max_associations = 64;
    // From the accepted connection to the acknowledged association, in all. A peer that has not
    // negotiated by then (a silent socket, a byte now and then) is disconnected.
    double negotiation_timeout_s = 5;
};

using NHandler = std::function<NResponse(const NRequest&)>;

// The event handlers an association calls, in the order they are bound.
struct EvtHandlers {
    std::function<void(const std::string& result)> assoc_rejected;
    std::function<void(const PeerInfo&)> assoc_accepted;
    std::function<std::uint16_t(const PeerInfo&)> echo;
    NHandler n_create;
    NHandler n_set;
    NHandler n_action;
    NHandler n_delete;
    NHandler n_get;
    NHandler n_event_report;
};

// The abstract syntaxes accepted, in negotiation order.
extern const char* const SUPPORTED_ABSTRACT_SYNTAXES[8];

// The requestor's AE title, or "UNKNOWN" when it cannot be read.
std::string _calling_ae_title(const T_ASC_Association* assoc);

// Checks a data set received bit for bit in `transfer_syntax_uid` (nesting depth, element
// count) and parses it into `out`. Returns the reason when it is refused, else empty.
std::string check_and_parse_dataset(const std::string& bytes, const char* transfer_syntax_uid,
                                    std::unique_ptr<DcmDataset>& out);

// Negotiates and serves one association on the connected socket `fd`, which it takes over and
// closes. `peer` carries the requestor's address and port. Returns when the association ends.
// `on_negotiated` (when set) is called once the association has been acknowledged. Once `stop`
// (when given) is set, every wait for the peer ends within a tenth of a second and the
// association ends as if the peer had closed the connection.
void serve_association(int fd, const AeConfig& config, const EvtHandlers& handlers, PeerInfo peer,
                       const std::function<void()>& on_negotiated = {},
                       std::shared_ptr<const std::atomic<bool>> stop = {});

}  // namespace zovik::scp
