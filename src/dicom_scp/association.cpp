#include "dicom_scp/association.h"

#ifdef _WIN32
#include <winsock2.h>  // INVALID_SOCKET, behind DCMNET_INVALID_SOCKET
#endif

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/ofstd/ofstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "dicom_scp/memory_budget.h"
#include "dicom_scp/print_objects.h"
#include "dicom_scp/socket_os.h"
#include "platform/env.h"
#include "runtime/constants.h"
#include "runtime/dicom_scan.h"
#include "runtime/logger.h"
#include "runtime/text.h"

namespace zovik::scp {

const char* const SUPPORTED_ABSTRACT_SYNTAXES[10] = {
    UID_VerificationSOPClass,                       // 1.2.840.10008.1.1
    UID_BasicGrayscalePrintManagementMetaSOPClass,  // 1.2.840.10008.5.1.1.9
    UID_BasicColorPrintManagementMetaSOPClass,      // 1.2.840.10008.5.1.1.18
    UID_BasicFilmSessionSOPClass,                   // 1.2.840.10008.5.1.1.1
    UID_BasicFilmBoxSOPClass,                       // 1.2.840.10008.5.1.1.2
    UID_BasicGrayscaleImageBoxSOPClass,             // 1.2.840.10008.5.1.1.4
    UID_BasicColorImageBoxSOPClass,                 // 1.2.840.10008.5.1.1.4.1
    UID_PrinterSOPClass,                            // 1.2.840.10008.5.1.1.16
    UID_BasicAnnotationBoxSOPClass,                 // 1.2.840.10008.5.1.1.15
    UID_PresentationLUTSOPClass,                    // 1.2.840.10008.5.1.1.23
};

namespace {

// The uncompressed transfer syntaxes DCMTK reads and writes natively, local byte order first.
const char* const TRANSFER_SYNTAXES[] = {
    UID_LittleEndianExplicitTransferSyntax,
    UID_BigEndianExplicitTransferSyntax,
    UID_LittleEndianImplicitTransferSyntax,
};

constexpr std::uint16_t STATUS_UNRECOGNIZED_OPERATION = 0x0211;
constexpr std::uint16_t STATUS_RESOURCE_LIMITATION = 0x0213;

spdlog::logger& log() {
    // The logger is looked up once, on first use; initialising a function-local static is
    // thread-safe.
    static const std::shared_ptr<spdlog::logger> logger = get_logger("dicom_scp");
    return *logger;
}

// ---- Handing an accepted socket to DCMTK -------------------------------------------------
//
// DCMTK 3.6.7 can only adopt an already connected socket through the process-wide
// dcmExternalSocketHandle, which ASC_initializeNetwork and ASC_receiveAssociation read once,
// just before the transport connection object is created. The global is therefore owned under
// one mutex from the moment it is set until DCMTK asks the network's transport layer for the
// connection; that call releases it, so the A-ASSOCIATE-RQ itself is read without the lock and
// a silent client never holds up another one's negotiation.

std::mutex g_handoff_mutex;
// Points to the lock on receive_request()'s stack while the handoff is running and is null
// otherwise. It is per thread because DCMTK calls createConnection() back without any context of
// ours.
thread_local std::unique_lock<std::mutex>* t_handoff = nullptr;
// Tells receive_request() whether DCMTK got as far as taking the socket, which decides who closes
// it.
thread_local bool t_connection_created = false;

// May be called twice: once the lock is released, a second call does nothing. The global is reset
// before unlocking, so the next thread cannot find this connection's socket in it.
void release_handoff() {
    if (t_handoff != nullptr && t_handoff->owns_lock()) {
        dcmExternalSocketHandle.set(DCMNET_INVALID_SOCKET);
        t_handoff->unlock();
    }
}

// A TCP connection whose waits for the peer end soon after the server's stop flag is set. A
// shutdown of the socket alone does not do it everywhere: on Windows, shutting down a second
// descriptor of the connection leaves a select or recv on the first one waiting.
class StoppableConnection : public DcmTCPConnection {
  public:
    StoppableConnection(DcmNativeSocketType sock, std::shared_ptr<const std::atomic<bool>> stop)
        : DcmTCPConnection(sock), stop_(std::move(stop)) {}

    OFBool networkDataAvailable(int timeout) override {
        using namespace std::chrono;
        constexpr milliseconds SLICE(100);
        const auto deadline = steady_clock::now() + seconds(std::max(timeout, 0));
        for (;;) {
            if (stopped()) return OFTrue;  // read() then reports the connection as closed
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            const auto wait = std::clamp(left, milliseconds(0), SLICE);
            if (os::wait_readable(static_cast<int>(getSocket()), static_cast<int>(wait.count())))
                return OFTrue;
            if (steady_clock::now() >= deadline) return OFFalse;
        }
    }
    ssize_t read(void* buf, size_t nbyte) override {
        if (stopped()) return 0;
        return DcmTCPConnection::read(buf, nbyte);
    }
    ssize_t write(void* buf, size_t nbyte) override {
        if (stopped()) return -1;
        return DcmTCPConnection::write(buf, nbyte);
    }

  private:
    bool stopped() const { return stop_->load(); }
    std::shared_ptr<const std::atomic<bool>> stop_;
};

class HandoffLayer : public DcmTransportLayer {
  public:
    explicit HandoffLayer(std::shared_ptr<const std::atomic<bool>> stop) : stop_(std::move(stop)) {}
    DcmTransportConnection* createConnection(DcmNativeSocketType sock, OFBool secure) override {
        t_connection_created = true;
        release_handoff();
        if (secure || !stop_) return DcmTransportLayer::createConnection(sock, secure);
        return new StoppableConnection(sock, stop_);
    }

  private:
    std::shared_ptr<const std::atomic<bool>> stop_;
};

// Owns the DCMTK network and association of one connection.
struct DcmtkAssociation {
    T_ASC_Network* net = nullptr;
    T_ASC_Association* assoc = nullptr;

    // The association goes before the network it was created from. Either pointer may still be
    // null when the negotiation failed early, so this also serves every early return of
    // serve_association().
    ~DcmtkAssociation() {
        if (assoc != nullptr) {
            ASC_dropAssociation(assoc);
            ASC_destroyAssociation(&assoc);
        }
        if (net != nullptr) ASC_dropNetwork(&net);
    }
};

// Reads the A-ASSOCIATE-RQ from `fd`. `adopted` tells whether DCMTK took the socket over.
OFCondition receive_request(int fd, const AeConfig& config, DcmtkAssociation& a, bool& adopted,
                            std::shared_ptr<const std::atomic<bool>> stop) {
    std::unique_lock lock(g_handoff_mutex);
    t_handoff = &lock;
    t_connection_created = false;
    dcmExternalSocketHandle.set(fd);

    OFCondition cond = ASC_initializeNetwork(NET_ACCEPTOR, 0, config.acse_timeout_s, &a.net);
    if (cond.good()) {
        auto* layer = new HandoffLayer(std::move(stop));
        cond = ASC_setTransportLayer(a.net, layer, 1);
        if (cond.bad()) delete layer;
    }
    if (cond.good()) {
        cond = ASC_receiveAssociation(a.net, &a.assoc, config.max_receive_pdu, nullptr, nullptr,
                                      OFFalse, DUL_NOBLOCK, config.acse_timeout_s);
    }
    release_handoff();
    t_handoff = nullptr;
    adopted = t_connection_created;
    return cond;
}

void reject(T_ASC_Association* assoc, T_ASC_RejectParametersReason reason, const std::string& why,
            const EvtHandlers& handlers) {
    // The source has to match the reason, since the same reason number means different things for
    // different sources: a local limit comes from the presentation service provider, the other
    // reasons used here from the service user.
    T_ASC_RejectParameters rej{ASC_RESULT_REJECTEDPERMANENT,
                               reason == ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED
                                   ? ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED
                                   : ASC_SOURCE_SERVICEUSER,
                               reason};
    ASC_rejectAssociation(assoc, &rej);
    // The handler is told even if the reject message could not be delivered.
    if (handlers.assoc_rejected) handlers.assoc_rejected(why);
}

// Cuts a UID that is too long to the size of the field and always ends it with a null character.
// Taking the array by reference lets only a whole UID field be passed.
void copy_uid(DIC_UI& to, const std::string& from) {
    OFStandard::strlcpy(to, from.c_str(), sizeof(DIC_UI));
}

T_DIMSE_DataSetType dataset_type_of(const T_DIMSE_Message& m) {
    // The message is a union, so the data set flag must be read from the member that matches the
    // command.
    switch (m.CommandField) {
        case DIMSE_C_ECHO_RQ:
            return m.msg.CEchoRQ.DataSetType;
        case DIMSE_C_STORE_RQ:
            return m.msg.CStoreRQ.DataSetType;
        case DIMSE_C_FIND_RQ:
            return m.msg.CFindRQ.DataSetType;
        case DIMSE_C_GET_RQ:
            return m.msg.CGetRQ.DataSetType;
        case DIMSE_C_MOVE_RQ:
            return m.msg.CMoveRQ.DataSetType;
        case DIMSE_C_CANCEL_RQ:
            return m.msg.CCancelRQ.DataSetType;
        case DIMSE_N_CREATE_RQ:
            return m.msg.NCreateRQ.DataSetType;
        case DIMSE_N_SET_RQ:
            return m.msg.NSetRQ.DataSetType;
        case DIMSE_N_ACTION_RQ:
            return m.msg.NActionRQ.DataSetType;
        case DIMSE_N_DELETE_RQ:
            return m.msg.NDeleteRQ.DataSetType;
        case DIMSE_N_GET_RQ:
            return m.msg.NGetRQ.DataSetType;
        case DIMSE_N_EVENT_REPORT_RQ:
            return m.msg.NEventReportRQ.DataSetType;
        default:
            // Responses and unknown commands count as having no data set; dispatch() then ends the
            // association with DIMSE_BADCOMMANDTYPE.
            return DIMSE_DATASET_NULL;
    }
}

// ---- Receiving a data set ---------------------------------------------------------------
//
// DIMSE_receiveDataSetInMemory parses while it receives, and DCMTK's parser recurses once per
// sequence level: a data set nested a few thousand levels deep overflows the association
// thread's stack. The data set is therefore received bit for bit into a file of the spool
// folder, its structure checked by the iterative scanner, and only then parsed, with its large
// values left in the file. Nothing over the size limit is kept: the rest of such a data set is
// read off the connection and dropped.

class SpoolConsumer : public DcmConsumer {
  public:
    // An empty `file` keeps nothing: the data set is only read off the connection.
    SpoolConsumer(const std::filesystem::path& file, std::uint64_t limit) : limit_(limit) {
        if (!file.empty()) out_.open(file, std::ios::binary | std::ios::trunc);
        opened_ = out_.is_open();
        failed_ = !opened_;
    }
    bool opened() const { return opened_; }
    bool over_limit() const { return over_limit_; }
    bool failed() const { return failed_; }
    std::uint64_t size() const { return size_; }
    void close() { out_.close(); }

    OFBool good() const override { return OFTrue; }
    OFCondition status() const override { return EC_Normal; }
    OFBool isFlushed() const override { return OFTrue; }
    offile_off_t avail() const override { return 1 << 30; }
    offile_off_t write(const void* buf, offile_off_t buflen) override {
        const auto n = static_cast<std::uint64_t>(buflen);
        if (!over_limit_ && size_ + n > limit_) {
            over_limit_ = true;
            out_.close();
        }
        size_ += n;
        if (!over_limit_ && !failed_) {
            out_.write(static_cast<const char*>(buf), static_cast<std::streamsize>(n));
            failed_ = !out_;
        }
        return buflen;
    }
    void flush() override {}

  private:
    std::ofstream out_;
    bool opened_ = false;
    std::uint64_t limit_;
    std::uint64_t size_ = 0;
    bool over_limit_ = false;
    bool failed_ = false;
};

struct SpoolConsumerHolder {
    SpoolConsumer consumer;
};

class SpoolOutputStream : private SpoolConsumerHolder, public DcmOutputStream {
  public:
    SpoolOutputStream(const std::filesystem::path& file, std::uint64_t limit)
        : SpoolConsumerHolder{SpoolConsumer(file, limit)}, DcmOutputStream(&consumer) {}
    SpoolConsumer& spool() { return consumer; }
};


// The received data sets of one association: their files go when it ends, after every data set
// that may still read from them.
class SpoolFiles {
  public:
    explicit SpoolFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
    SpoolFiles(const SpoolFiles&) = delete;
    SpoolFiles& operator=(const SpoolFiles&) = delete;
    ~SpoolFiles() {
        for (const auto& f : files_) remove(f);
    }
    // A new file name in the spool folder, or empty when the folder cannot be made.
    std::filesystem::path next() {
        if (!platform::create_private_dirs(dir_)) return {};
        static std::atomic<std::uint64_t> counter{0};
        static const std::uint64_t run = std::random_device{}();
        files_.push_back(dir_ / fmt::format("{:x}-{}.part", run, ++counter));
        return files_.back();
    }
    // Drops the file again right away (its data set was refused or never parsed).
    void discard(const std::filesystem::path& file) {
        remove(file);
        std::erase(files_, file);
    }

  private:
    static void remove(const std::filesystem::path& f) {
        std::error_code ignored;
        std::filesystem::remove(f, ignored);
    }
    std::filesystem::path dir_;
    std::vector<std::filesystem::path> files_;
};

// Implicit VR data does not carry the VR, so the scanner is given DCMTK's own dictionary to tell
// sequences apart. Tags the dictionary does not know, such as private ones, are reported as
// Unknown and not as plain values.
dicom::TagKind dictionary_kind(std::uint16_t group, std::uint16_t element) {
    const DcmEVR vr = DcmTag(DcmTagKey(group, element)).getEVR();
    if (vr == EVR_SQ) return dicom::TagKind::Sequence;
    if (vr == EVR_UNKNOWN || vr == EVR_UN || vr == EVR_UNKNOWN2B) return dicom::TagKind::Unknown;
    return dicom::TagKind::NotSequence;
}

dicom::Encoding encoding_of(E_TransferSyntax xfer) {
    switch (xfer) {
        case EXS_LittleEndianImplicit:
            return dicom::Encoding::ImplicitLittle;
        case EXS_BigEndianExplicit:
            return dicom::Encoding::ExplicitBig;
        default:
            // Of the three transfer syntaxes this SCP accepts, only Explicit VR Little Endian
            // reaches the default.
            return dicom::Encoding::ExplicitLittle;
    }
}

}  // namespace

std::string check_and_parse_dataset(const std::filesystem::path& file,
                                    const char* transfer_syntax_uid,
                                    std::unique_ptr<DcmDataset>& out,
                                    std::uint32_t keep_on_disk_over) {
    out.reset();
    const E_TransferSyntax xfer = DcmXfer(transfer_syntax_uid).getXfer();
    {
        dicom::FileSource source(file);
        if (!source.is_open()) return "the received data set cannot be read back";
        const dicom::ScanResult scan =
            dicom::scan_dataset(source, encoding_of(xfer), &dictionary_kind);
        if (!scan.parse_safe()) return scan.message;
    }
    auto dataset = std::make_unique<DcmDataset>();
    DcmInputFileStream in{OFFilename(file.c_str())};
    if (in.status().bad()) return std::string("the received data set cannot be read back: ") +
                                  in.status().text();
    dataset->transferInit();
    const OFCondition cond = dataset->read(in, xfer, EGL_noChange, keep_on_disk_over);
    dataset->transferEnd();
    if (cond.bad()) {
        return std::string("the data set cannot be read: ") + cond.text();
    }
    out = std::move(dataset);
    return {};
}

void clear_spool_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code ignored;
        if (entry.path().extension() == ".part") std::filesystem::remove(entry.path(), ignored);
    }
}

std::filesystem::path spool_folder(const AeConfig& config) {
    return config.spool_dir.empty() ? paths().DATA_DIR / "receiving" : config.spool_dir;
}

namespace {

class Session {
  public:
    Session(T_ASC_Association* assoc, int fd, const AeConfig& config, const EvtHandlers& handlers,
            const PeerInfo& peer, const AssociationWatch& watch)
        : assoc_(assoc), fd_(fd), config_(config), handlers_(handlers), peer_(peer),
          watch_(watch) {}

    // Serves messages until the peer releases or aborts, the connection drops or stays idle.
    PrintObjects& objects() { return objects_; }

    void run() {
        for (;;) {
            set_activity(Activity::idle);
            // The first byte of the next request ends the idle time; the request as a whole then
            // has its own deadline, which the server watches.
            if (!ASC_dataWaiting(assoc_, config_.network_timeout_s)) {
                log().debug("Association from {} ended: idle for {} s", peer_.address,
                            config_.network_timeout_s);
                abort_now();
                return;
            }
            set_activity(Activity::receiving);
            T_DIMSE_Message rq;
            std::memset(&rq, 0, sizeof rq);
            T_ASC_PresentationContextID pres_id = 0;
            DcmDataset* status_detail = nullptr;
            OFCondition cond =
                DIMSE_receiveCommand(assoc_, DIMSE_NONBLOCKING, config_.network_timeout_s, &pres_id,
                                     &rq, &status_detail);
            delete status_detail;
            if (cond == DUL_PEERREQUESTEDRELEASE) {
                ASC_acknowledgeRelease(assoc_);
                return;
            }
            if (cond == DUL_PEERABORTEDASSOCIATION) return;
            if (cond.bad()) {
                // Idle time-out, a broken message or a dropped connection.
                log().debug("Association from {} ended: {}", peer_.address, cond.text());
                abort_now();
                return;
            }
            cond = dispatch(pres_id, rq);
            if (rq.CommandField == DIMSE_N_GET_RQ) std::free(rq.msg.NGetRQ.AttributeIdentifierList);
            if (cond.bad()) {
                log().debug("Association from {} aborted: {}", peer_.address, cond.text());
                abort_now();
                return;
            }
        }
    }

  private:
    void set_activity(Activity activity) {
        if (watch_.activity) watch_.activity(activity);
    }

    // Sends the A-ABORT and closes. DCMTK waits after the A-ABORT for the peer to close its side,
    // as long as a silent peer likes; with the receiving side shut down that wait ends at once.
    void abort_now() {
        os::shutdown_receive(fd_);
        ASC_abortAssociation(assoc_);
    }

    // Receives the data set that follows a command into a spool file. A data set over the size
    // limit, one that fails the structure check or cannot be parsed is not a broken association:
    // the request is answered with a failure status (refused_status_) and the association goes
    // on. The data set's share of the memory budget is taken before it is parsed and held until
    // the request has been served (`lease`).
    OFCondition receive_dataset(T_ASC_PresentationContextID pres_id, const char* service,
                                std::unique_ptr<DcmDataset>& out, MemoryBudget::Lease& lease,
                                std::filesystem::path& file) {
        file = spool_.next();
        SpoolOutputStream stream(file, config_.max_dataset_bytes);
        T_ASC_PresentationContextID data_pres_id = pres_id;
        OFCondition cond =
            DIMSE_receiveDataSetInFile(assoc_, DIMSE_NONBLOCKING, config_.dimse_timeout_s,
                                       &data_pres_id, &stream, nullptr, nullptr);
        SpoolConsumer& spool = stream.spool();
        spool.close();
        // The request is whole: waiting for memory below is not the peer's time.
        set_activity(Activity::handling);
        if (cond.bad()) {
            spool_.discard(file);
            file.clear();
            return cond;
        }
        T_ASC_PresentationContext pc;
        if (ASC_findAcceptedPresentationContext(assoc_->params, data_pres_id, &pc).bad()) {
            spool_.discard(file);
            file.clear();
            return DIMSE_BADDATA;
        }
        std::string problem;
        if (spool.over_limit()) {
            refused_status_ = STATUS_RESOURCE_LIMITATION;
            problem = fmt::format("the data set ({} MB) is larger than the limit of {} MB",
                                  spool.size() >> 20, config_.max_dataset_bytes >> 20);
        } else if (file.empty() || !spool.opened() || spool.failed()) {
            refused_status_ = STATUS_RESOURCE_LIMITATION;
            problem = "the data set could not be kept in " + text::path_text(spool_dir());
        } else {
            if (watch_.memory != nullptr) {
                lease = watch_.memory->take(spool.size(), [&] {
                    log().info("{} from {} waits for memory: {} MB of data sets are being served",
                               service, peer_.address, watch_.memory->total() >> 20);
                });
            }
            problem = check_and_parse_dataset(file, pc.acceptedTransferSyntax, out);
            if (!problem.empty()) refused_status_ = STATUS_PROCESSING_FAILURE;
        }
        if (!problem.empty()) {
            spool_.discard(file);
            file.clear();
            lease.release();
            log().warn("{} from {} refused: {}", service, peer_.address, problem);
        }
        return EC_Normal;
    }

    std::filesystem::path spool_dir() const { return spool_folder(config_); }

    OFCondition send(T_ASC_PresentationContextID pres_id, T_DIMSE_Message& rsp, DcmDataset* data) {
        set_activity(Activity::sending);
        return DIMSE_sendMessageUsingMemoryData(assoc_, pres_id, &rsp, nullptr, data, nullptr,
                                                nullptr);
    }

    OFCondition dispatch(T_ASC_PresentationContextID pres_id, T_DIMSE_Message& rq) {
        std::filesystem::path spooled;
        OFCondition cond = EC_Normal;
        {
            MemoryBudget::Lease lease;  // declared first: given back after the data set is gone
            std::unique_ptr<DcmDataset> dataset;
            refused_status_ = 0;
            if (dataset_type_of(rq) != DIMSE_DATASET_NULL) {
                cond = receive_dataset(pres_id, service_name(rq.CommandField), dataset, lease,
                                       spooled);
                if (cond.bad()) return cond;
            }
            cond = serve(pres_id, rq, dataset.get());
        }
        // Only the print objects that N-CREATE and N-SET make keep parts of a data set (and may
        // read its large values later); the file of any other request's data set goes now.
        if (!spooled.empty() && rq.CommandField != DIMSE_N_CREATE_RQ &&
            rq.CommandField != DIMSE_N_SET_RQ) {
            spool_.discard(spooled);
        }
        return cond;
    }

    OFCondition serve(T_ASC_PresentationContextID pres_id, T_DIMSE_Message& rq,
                      DcmDataset* dataset) {
        set_activity(Activity::handling);
        switch (rq.CommandField) {
            case DIMSE_C_ECHO_RQ: {
                const std::uint16_t status =
                    handlers_.echo ? handlers_.echo(peer_) : STATUS_UNRECOGNIZED_OPERATION;
                set_activity(Activity::sending);
                return DIMSE_sendEchoResponse(assoc_, pres_id, &rq.msg.CEchoRQ, status, nullptr);
            }
            case DIMSE_N_CREATE_RQ:
            case DIMSE_N_SET_RQ:
            case DIMSE_N_ACTION_RQ:
            case DIMSE_N_DELETE_RQ:
            case DIMSE_N_GET_RQ:
            case DIMSE_N_EVENT_REPORT_RQ:
                return serve_n(pres_id, rq, dataset);
            case DIMSE_C_STORE_RQ:
            case DIMSE_C_FIND_RQ:
            case DIMSE_C_GET_RQ:
            case DIMSE_C_MOVE_RQ:
                return refuse_c(pres_id, rq);
            case DIMSE_C_CANCEL_RQ:
                return EC_Normal;  // nothing of ours runs long enough to cancel
            default:
                return DIMSE_BADCOMMANDTYPE;
        }
    }

    // Requests of services this SCP does not provide get a failure status of their own kind.
    OFCondition refuse_c(T_ASC_PresentationContextID pres_id, const T_DIMSE_Message& rq) {
        T_DIMSE_Message rsp;
        // Zeroed so that fields not set below hold no stray stack data.
        std::memset(&rsp, 0, sizeof rsp);
        switch (rq.CommandField) {
            case DIMSE_C_STORE_RQ: {
                rsp.CommandField = DIMSE_C_STORE_RSP;
                auto& r = rsp.msg.CStoreRSP;
                // The message ID lets the peer match the response to its request, so it is copied
                // in every branch.
                r.MessageIDBeingRespondedTo = rq.msg.CStoreRQ.MessageID;
                copy_uid(r.AffectedSOPClassUID, rq.msg.CStoreRQ.AffectedSOPClassUID);
                copy_uid(r.AffectedSOPInstanceUID, rq.msg.CStoreRQ.AffectedSOPInstanceUID);
                r.DimseStatus = STATUS_UNRECOGNIZED_OPERATION;
                r.DataSetType = DIMSE_DATASET_NULL;
                // The opts bits tell DCMTK which optional fields to encode; a UID copied without
                // its bit would not be sent.
                r.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
                break;
            }
            case DIMSE_C_FIND_RQ: {
                rsp.CommandField = DIMSE_C_FIND_RSP;
                auto& r = rsp.msg.CFindRSP;
                r.MessageIDBeingRespondedTo = rq.msg.CFindRQ.MessageID;
                copy_uid(r.AffectedSOPClassUID, rq.msg.CFindRQ.AffectedSOPClassUID);
                r.DimseStatus = STATUS_UNRECOGNIZED_OPERATION;
                r.DataSetType = DIMSE_DATASET_NULL;
                r.opts = O_FIND_AFFECTEDSOPCLASSUID;
                break;
            }
            case DIMSE_C_GET_RQ: {
                rsp.CommandField = DIMSE_C_GET_RSP;
                auto& r = rsp.msg.CGetRSP;
                r.MessageIDBeingRespondedTo = rq.msg.CGetRQ.MessageID;
                copy_uid(r.AffectedSOPClassUID, rq.msg.CGetRQ.AffectedSOPClassUID);
                r.DimseStatus = STATUS_UNRECOGNIZED_OPERATION;
                r.DataSetType = DIMSE_DATASET_NULL;
                r.opts = O_GET_AFFECTEDSOPCLASSUID;
                break;
            }
            // dispatch() calls this with four commands, and three are handled above, so only
            // C-MOVE is left.
            default: {
                rsp.CommandField = DIMSE_C_MOVE_RSP;
                auto& r = rsp.msg.CMoveRSP;
                r.MessageIDBeingRespondedTo = rq.msg.CMoveRQ.MessageID;
                copy_uid(r.AffectedSOPClassUID, rq.msg.CMoveRQ.AffectedSOPClassUID);
                r.DimseStatus = STATUS_UNRECOGNIZED_OPERATION;
                r.DataSetType = DIMSE_DATASET_NULL;
                r.opts = O_MOVE_AFFECTEDSOPCLASSUID;
                break;
            }
        }
        return send(pres_id, rsp, nullptr);
    }

    // Names used in the log when a data set is refused. Commands that do not normally bring a data
    // set here share the general name.
    static const char* service_name(T_DIMSE_Command command) {
        switch (command) {
            case DIMSE_N_CREATE_RQ:
                return "N-CREATE";
            case DIMSE_N_SET_RQ:
                return "N-SET";
            case DIMSE_N_ACTION_RQ:
                return "N-ACTION";
            case DIMSE_N_EVENT_REPORT_RQ:
                return "N-EVENT-REPORT";
            default:
                return "DIMSE request";
        }
    }

    NResponse call(const NHandler& handler, const char* service, const NRequest& req) {
        if (refused_status_ != 0) {
            NResponse refused;
            refused.status = refused_status_;
            return refused;
        }
        if (!handler) {
            NResponse none;
            none.status = STATUS_UNRECOGNIZED_OPERATION;
            return none;
        }
        try {
            NResponse res = handler(req);
            // DCMTK cannot send an empty data set (it aborts the association): send none.
            if (res.dataset && res.dataset->card() == 0) res.dataset.reset();
            return res;
        } catch (const std::exception& e) {
            log_with_trace(log(), spdlog::level::err,
                           fmt::format("{} handler failed: {}", service, e.what()));
        } catch (...) {
            log_with_trace(log(), spdlog::level::err, fmt::format("{} handler failed", service));
        }
        NResponse failed;
        failed.status = STATUS_PROCESSING_FAILURE;
        return failed;
    }

    OFCondition serve_n(T_ASC_PresentationContextID pres_id, const T_DIMSE_Message& rq,
                        DcmDataset* dataset) {
        NRequest req;
        req.calling_ae = peer_.calling_ae;
        req.peer_address = peer_.address;
        req.dataset = dataset;
        req.objects = &objects_;
        req.printer_name = config_.ae_title;
        req.annotation_boxes = config_.annotation_boxes;
        T_ASC_PresentationContext pc;
        if (ASC_findAcceptedPresentationContext(assoc_->params, pres_id, &pc).good())
            req.meta_sop_class = pc.abstractSyntax;

        T_DIMSE_Message rsp;
        std::memset(&rsp, 0, sizeof rsp);
        NResponse res;
        auto dataset_type = [&] {
            return res.dataset ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
        };
        auto instance_of = [&] {
            return res.sop_instance_uid.empty() ? req.sop_instance_uid : res.sop_instance_uid;
        };

        switch (rq.CommandField) {
            case DIMSE_N_CREATE_RQ: {
                const auto& q = rq.msg.NCreateRQ;
                req.sop_class_uid = q.AffectedSOPClassUID;
                if (q.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID) {
                    req.sop_instance_uid = q.AffectedSOPInstanceUID;
                }
                res = call(handlers_.n_create, "N-CREATE", req);
                rsp.CommandField = DIMSE_N_CREATE_RSP;
                auto& r = rsp.msg.NCreateRSP;
                r.MessageIDBeingRespondedTo = q.MessageID;
                r.DimseStatus = res.status;
                copy_uid(r.AffectedSOPClassUID, req.sop_class_uid);
                r.opts = O_NCREATE_AFFECTEDSOPCLASSUID;
                if (const std::string uid = instance_of(); !uid.empty()) {
                    copy_uid(r.AffectedSOPInstanceUID, uid);
                    r.opts |= O_NCREATE_AFFECTEDSOPINSTANCEUID;
                }
                r.DataSetType = dataset_type();
                break;
            }
            case DIMSE_N_SET_RQ: {
                const auto& q = rq.msg.NSetRQ;
                req.sop_class_uid = q.RequestedSOPClassUID;
                req.sop_instance_uid = q.RequestedSOPInstanceUID;
                res = call(handlers_.n_set, "N-SET", req);
                rsp.CommandField = DIMSE_N_SET_RSP;
                auto& r = rsp.msg.NSetRSP;
                r.MessageIDBeingRespondedTo = q.MessageID;
                r.DimseStatus = res.status;
                copy_uid(r.AffectedSOPClassUID, req.sop_class_uid);
                copy_uid(r.AffectedSOPInstanceUID, instance_of());
                r.opts = O_NSET_AFFECTEDSOPCLASSUID | O_NSET_AFFECTEDSOPINSTANCEUID;
                r.DataSetType = dataset_type();
                break;
            }
            case DIMSE_N_ACTION_RQ: {
                const auto& q = rq.msg.NActionRQ;
                req.sop_class_uid = q.RequestedSOPClassUID;
                req.sop_instance_uid = q.RequestedSOPInstanceUID;
                req.action_type_id = q.ActionTypeID;
                res = call(handlers_.n_action, "N-ACTION", req);
                rsp.CommandField = DIMSE_N_ACTION_RSP;
                auto& r = rsp.msg.NActionRSP;
                r.MessageIDBeingRespondedTo = q.MessageID;
                r.DimseStatus = res.status;
                copy_uid(r.AffectedSOPClassUID, req.sop_class_uid);
                copy_uid(r.AffectedSOPInstanceUID, instance_of());
                r.ActionTypeID = q.ActionTypeID;
                r.opts = O_NACTION_AFFECTEDSOPCLASSUID | O_NACTION_AFFECTEDSOPINSTANCEUID |
                         O_NACTION_ACTIONTYPEID;
                r.DataSetType = dataset_type();
                break;
            }
            case DIMSE_N_DELETE_RQ: {
                const auto& q = rq.msg.NDeleteRQ;
                req.sop_class_uid = q.RequestedSOPClassUID;
                req.sop_instance_uid = q.RequestedSOPInstanceUID;
                res = call(handlers_.n_delete, "N-DELETE", req);
                res.dataset.reset();  // an N-DELETE-RSP carries no data set
                rsp.CommandField = DIMSE_N_DELETE_RSP;
                auto& r = rsp.msg.NDeleteRSP;
                r.MessageIDBeingRespondedTo = q.MessageID;
                r.DimseStatus = res.status;
                copy_uid(r.AffectedSOPClassUID, req.sop_class_uid);
                copy_uid(r.AffectedSOPInstanceUID, instance_of());
                r.opts = O_NDELETE_AFFECTEDSOPCLASSUID | O_NDELETE_AFFECTEDSOPINSTANCEUID;
                r.DataSetType = DIMSE_DATASET_NULL;
                break;
            }
            case DIMSE_N_GET_RQ: {
                const auto& q = rq.msg.NGetRQ;
                req.sop_class_uid = q.RequestedSOPClassUID;
                req.sop_instance_uid = q.RequestedSOPInstanceUID;
                if (q.AttributeIdentifierList != nullptr) {
                    for (int i = 0; i + 1 < q.ListCount; i += 2) {
                        req.attribute_identifiers.emplace_back(q.AttributeIdentifierList[i],
                                                               q.AttributeIdentifierList[i + 1]);
                    }
                }
                res = call(handlers_.n_get, "N-GET", req);
                rsp.CommandField = DIMSE_N_GET_RSP;
                auto& r = rsp.msg.NGetRSP;
                r.MessageIDBeingRespondedTo = q.MessageID;
                r.DimseStatus = res.status;
                copy_uid(r.AffectedSOPClassUID, req.sop_class_uid);
                copy_uid(r.AffectedSOPInstanceUID, instance_of());
                r.opts = O_NGET_AFFECTEDSOPCLASSUID | O_NGET_AFFECTEDSOPINSTANCEUID;
                r.DataSetType = dataset_type();
                break;
            }
            default: {  // DIMSE_N_EVENT_REPORT_RQ
                const auto& q = rq.msg.NEventReportRQ;
                req.sop_class_uid = q.AffectedSOPClassUID;
                req.sop_instance_uid = q.AffectedSOPInstanceUID;
                req.event_type_id = q.EventTypeID;
                res = call(handlers_.n_event_report, "N-EVENT-REPORT", req);
                rsp.CommandField = DIMSE_N_EVENT_REPORT_RSP;
                auto& r = rsp.msg.NEventReportRSP;
                r.MessageIDBeingRespondedTo = q.MessageID;
                r.DimseStatus = res.status;
                copy_uid(r.AffectedSOPClassUID, req.sop_class_uid);
                copy_uid(r.AffectedSOPInstanceUID, instance_of());
                r.EventTypeID = q.EventTypeID;
                r.opts = O_NEVENTREPORT_AFFECTEDSOPCLASSUID |
                         O_NEVENTREPORT_AFFECTEDSOPINSTANCEUID | O_NEVENTREPORT_EVENTTYPEID;
                r.DataSetType = dataset_type();
                break;
            }
        }
        return send(pres_id, rsp, res.dataset.get());
    }

    T_ASC_Association* assoc_;
    int fd_;
    std::uint16_t refused_status_ = 0;  // the current request's data set was refused with it
    const AeConfig& config_;
    // Declared before the print objects: their data sets may read their large values from these
    // files until they are gone.
    SpoolFiles spool_{spool_folder(config_)};
    // The association's film sessions, film boxes and image boxes; they end with it, after
    // every file its requests wrote is on disk (the handlers write before they answer).
    PrintObjects objects_;
    const EvtHandlers& handlers_;
    const PeerInfo& peer_;
    const AssociationWatch& watch_;
};

}  // namespace

std::string _calling_ae_title(const T_ASC_Association* assoc) {
    if (assoc == nullptr || assoc->params == nullptr) return "UNKNOWN";
    const char* raw = assoc->params->DULparams.callingAPTitle;
    // The read stops at the size of the field even if no null character is found, and the padding
    // spaces that AE titles may carry are trimmed.
    return text::trim(std::string(raw, strnlen(raw, sizeof(DIC_AE))));
}

void serve_association(int fd, const AeConfig& config, const EvtHandlers& handlers, PeerInfo peer,
                       const AssociationWatch& watch) {
    DcmtkAssociation a;
    bool adopted = false;
    const OFCondition received = receive_request(fd, config, a, adopted, watch.stop);
    if (!adopted) os::close_socket(fd);
    if (received == DUL_UNSUPPORTEDPEERPROTOCOL && handlers.assoc_rejected) {
        // DCMTK has already answered with an A-ASSOCIATE-RJ.
        handlers.assoc_rejected("protocol version not supported (from " + peer.address + ")");
        return;
    }
    if (received.bad() || a.assoc == nullptr) {
        // Not a DICOM peer, a port probe, a time-out or a peer that closed during negotiation.
        log().debug("No association from {}:{}: {}", peer.address, peer.port, received.text());
        return;
    }
    T_ASC_Association* assoc = a.assoc;
    peer.calling_ae = _calling_ae_title(assoc);

    if (assoc->params->DULparams.applicationContextName[0] == '\0') {
        // Every association request names its application context: a connection that was closed
        // without one (a port check, such as the control panel's every few seconds) asked for
        // nothing, so nothing was rejected.
        log().debug("No association from {}:{}: the connection ended without a request",
                    peer.address, peer.port);
        return;
    }
    if (std::strcmp(assoc->params->DULparams.applicationContextName,
                    UID_StandardApplicationContext) != 0) {
        reject(assoc, ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED,
               fmt::format("application context name not supported (calling AE '{}' from {})",
                           peer.calling_ae, peer.address),
               handlers);
        return;
    }
    ASC_acceptContextsWithPreferredTransferSyntaxes(
        assoc->params, const_cast<const char**>(SUPPORTED_ABSTRACT_SYNTAXES),
        static_cast<int>(std::size(SUPPORTED_ABSTRACT_SYNTAXES)),
        const_cast<const char**>(TRANSFER_SYNTAXES),
        static_cast<int>(std::size(TRANSFER_SYNTAXES)));
    if (ASC_countAcceptedPresentationContexts(assoc->params) == 0) {
        reject(assoc, ASC_REASON_SU_NOREASON,
               fmt::format("no acceptable presentation contexts (calling AE '{}' from {})",
                           peer.calling_ae, peer.address),
               handlers);
        return;
    }
    // Answer with the called AE title the requestor used: any called AE title is accepted.
    DIC_AE called{};
    OFStandard::strlcpy(called, assoc->params->DULparams.calledAPTitle, sizeof called);
    ASC_setAPTitles(assoc->params, nullptr, nullptr, called);

    // Counted as negotiated before the peer can see the acceptance: a peer that has its answer
    // may open its next connection at once, and that one must not take this place as if it were
    // held by a silent socket.
    if (watch.negotiated) watch.negotiated();
    if (ASC_acknowledgeAssociation(assoc).bad()) return;
    if (handlers.assoc_accepted) handlers.assoc_accepted(peer);

    Session session(assoc, fd, config, handlers, peer, watch);
    session.run();
    // Films of several images the modality filled but never printed are written as it goes.
    write_unprinted_films(session.objects(), peer.calling_ae);
}

}  // namespace zovik::scp
