#pragma once
// One DICOM association, from the A-ASSOCIATE-RQ on an accepted TCP connection to its release
// or abort: negotiation, C-ECHO and the six N-services. This is the only code that speaks
// DCMTK's network layer; handlers only see NRequest and NResponse.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
    // From the first byte of a request to its last, and from the first byte of an answer to its
    // last, in all: a peer that takes longer, however it spreads its bytes, is disconnected.
    double message_timeout_s = 60;
    // The largest data set a request may carry. A larger one is read off the connection and
    // dropped as it comes, and the request is answered "resource limitation" (0x0213).
    std::uint64_t max_dataset_bytes = std::uint64_t{512} << 20;
    // What the server's associations may hold at once for the data sets they parse and serve
    // (each counts its size); a request that does not fit waits for others to finish.
    std::uint64_t memory_budget_bytes = std::uint64_t{2048} << 20;
    // Where received data sets are kept while their association lasts (empty: "receiving" in the
    // data folder). Their large values (pixels) are read from there when they are written out,
    // so a data set is never held in memory whole.
    std::filesystem::path spool_dir;
    long max_receive_pdu = 131072;  // the largest PDU DCMTK can receive (ASC_MAXIMUMPDUSIZE)
    // Connections served at once. When every place is taken, a new connection takes the place of
    // the oldest one that has not negotiated an association yet, else of the association that has
    // gone longest without completing a message, so idle or slow peers never lock real modalities
    // out; it is refused only when every association is busy with a request of its own.
    std::size_t max_associations = 64;
    // From the accepted connection to the acknowledged association, in all. A peer that has not
    // negotiated by then (a silent socket, a byte now and then) is disconnected.
    double negotiation_timeout_s = 5;
    // Annotation boxes a film box with an Annotation Display Format ID gets (setting
    // "annotation_boxes").
    int annotation_boxes = 2;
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

class MemoryBudget;

// The abstract syntaxes accepted, in negotiation order.
extern const char* const SUPPORTED_ABSTRACT_SYNTAXES[10];

// The requestor's AE title, or "UNKNOWN" when it cannot be read.
std::string _calling_ae_title(const T_ASC_Association* assoc);

// Checks a data set received bit for bit into `file` in `transfer_syntax_uid` (nesting depth,
// element count) and parses it into `out`; values longer than `keep_on_disk_over` bytes are left
// in the file and read from it when needed, so the file must outlive `out` and its copies.
// Returns the reason when it is refused, else empty.
std::string check_and_parse_dataset(const std::filesystem::path& file,
                                    const char* transfer_syntax_uid,
                                    std::unique_ptr<DcmDataset>& out,
                                    std::uint32_t keep_on_disk_over = 4096);

// The folder of received data sets for `config`.
std::filesystem::path spool_folder(const AeConfig& config);

// The folder of received data sets, emptied: what is there is left from an earlier run.
void clear_spool_dir(const std::filesystem::path& dir);

// What a negotiated association is doing, for the server that watches its deadlines.
enum class Activity {
    idle,       // waiting for the next request (after negotiation or a completed message)
    receiving,  // a request has begun to arrive
    handling,   // the request is whole and being served
    sending,    // the answer is going out
};

// Called by serve_association as the association goes; every member may be empty.
struct AssociationWatch {
    // Once the association has been negotiated, before the peer sees the acceptance.
    std::function<void()> negotiated;
    // At every change of activity.
    std::function<void(Activity)> activity;
    // Shared by the server's associations; none: no limit.
    MemoryBudget* memory = nullptr;
    // Once set (when given), every wait for the peer ends within a tenth of a second and the
    // association ends as if the peer had closed the connection.
    std::shared_ptr<const std::atomic<bool>> stop;
};

// Negotiates and serves one association on the connected socket `fd`, which it takes over and
// closes. `peer` carries the requestor's address and port. Returns when the association ends.
void serve_association(int fd, const AeConfig& config, const EvtHandlers& handlers, PeerInfo peer,
                       const AssociationWatch& watch = {});

}  // namespace zovik::scp
