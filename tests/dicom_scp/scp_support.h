#pragma once
// Pieces shared by the SCP tests: a private data folder, free ports and an SCP started on one, a
// log capture on the SCP's logger, a DcmSCU modality and /proc figures of this process.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/scu.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dicom_scp/scp.h"
#include "platform/env.h"
#include "ports.h"
#include "test_support.h"
#include "tools/raw_pdu_client.h"

namespace zovik::scp::test {

namespace fs = std::filesystem;

// HOME and TMPDIR point at a fresh folder before the data locations are first resolved.
class ScpDataFolder : public ::zovik::test::PrivateHomeEnvironment {
  public:
    ScpDataFolder() : PrivateHomeEnvironment("zovik_scp") {}
    void SetUp() override {
        PrivateHomeEnvironment::SetUp();
        // The DcmSCU modalities of this process disable Nagle's algorithm, as the SCP does:
        // otherwise every C-ECHO waits ~40 ms for a delayed ACK.
        platform::set_env("TCP_NODELAY", "1");
    }
};

// A port of the range kept for these tests (22000-22999, below the system's ephemeral ports) that
// nothing holds right now; for a listener that must not come up (a bad bind address).
inline int free_port() {
    const int port = ::zovik::test::free_port_in(22000);
    if (port == 0) ADD_FAILURE() << "no free port in 22000-22999";
    return port;
}

using ::zovik::test::close_socket;
using ::zovik::test::connect_silently;
using ::zovik::test::NO_SOCKET;
using ::zovik::test::receive_byte;
using ::zovik::test::send_bytes;
using ::zovik::test::set_receive_timeout;
using ::zovik::test::Socket;

// Keeps the lines the SCP logs while it lives ("level - message").
class LogCapture : public ::zovik::test::ModuleLogCapture {
  public:
    LogCapture() : ModuleLogCapture({"dicom_scp"}, "%l - %v", 4096) {}
};

// A Print SCP started on a port of the range above. When another process takes the picked port
// between the pick and the listener's bind, the SCP is started again on another one.
struct StartedScp {
    std::unique_ptr<DicomPrintSCP> scp;
    std::shared_ptr<AssociationServer> server;
};
inline StartedScp start_scp(const std::string& ae_title = DEFAULT_AE_TITLE,
                            std::shared_ptr<LiveSettings> settings = nullptr) {
    if (!settings) settings = std::make_shared<LiveSettings>();
    StartedScp started;
    const int port = ::zovik::test::start_on_free_port(22000, [&](int candidate) {
        LogCapture log;
        started.scp = std::make_unique<DicomPrintSCP>(candidate, ae_title, settings);
        try {
            started.server = started.scp->start();
            return true;
        } catch (const std::runtime_error&) {
            if (!::zovik::test::says_address_in_use(log.dump())) throw;
            started.scp.reset();
            return false;
        }
    });
    if (port == 0) throw std::runtime_error("no port of 22000-22999 could be listened on");
    return started;
}

// A running SCP on a free port, bound to the given host (default: every interface).
class RunningScp {
  public:
    explicit RunningScp(const std::string& bind_host = "", const std::string& ae = "ZOVIK_SCP")
        : settings_(std::make_shared<LiveSettings>()) {
        if (!bind_host.empty()) settings_->set("scp_bind_host", bind_host);
        StartedScp started = start_scp(ae, settings_);
        scp_ = std::move(started.scp);
        server_ = std::move(started.server);
    }
    ~RunningScp() { scp_->stop(); }
    DicomPrintSCP& scp() { return *scp_; }
    AssociationServer& server() { return *server_; }
    int port() const { return scp_->port; }

  private:
    std::shared_ptr<LiveSettings> settings_;
    std::unique_ptr<DicomPrintSCP> scp_;
    std::shared_ptr<AssociationServer> server_;
};

struct ModalityOptions {
    std::string calling_ae = "MODALITY";
    std::string called_ae = "ZOVIK_SCP";
    std::string host = "127.0.0.1";
    int timeout_s = 10;  // ACSE and DIMSE time-outs of the modality
};

// A modality played by DcmSCU: proposes the given abstract syntaxes, each with the given
// transfer syntaxes.
class Modality : public DcmSCU {
  public:
    Modality(int port, const std::vector<std::string>& abstracts,
             const std::vector<std::string>& transfers = {UID_LittleEndianImplicitTransferSyntax},
             const ModalityOptions& options = {}) {
        setAETitle(options.calling_ae.c_str());
        setPeerAETitle(options.called_ae.c_str());
        setPeerHostName(options.host.c_str());
        setPeerPort(static_cast<Uint16>(port));
        setACSETimeout(options.timeout_s);
        setDIMSETimeout(options.timeout_s);
        setDIMSEBlockingMode(DIMSE_NONBLOCKING);
        OFList<OFString> ts;
        for (const auto& t : transfers) ts.push_back(t.c_str());
        for (const auto& a : abstracts) addPresentationContext(a.c_str(), ts);
    }
    ~Modality() override {
        if (isConnected()) releaseAssociation();
    }

    // Empty on success, else what failed.
    std::string open() {
        OFCondition cond = initNetwork();
        if (cond.good()) cond = negotiateAssociation();
        return cond.good() ? std::string() : std::string(cond.text());
    }
    std::string echo() {
        OFCondition cond = sendECHORequest(0);
        return cond.good() ? std::string() : std::string(cond.text());
    }
};

// One complete C-ECHO association; empty on success, else what failed.
inline std::string echo_association(int port, const ModalityOptions& options = {}) {
    Modality m(port, {UID_VerificationSOPClass}, {UID_LittleEndianImplicitTransferSyntax}, options);
    std::string error = m.open();
    if (error.empty()) error = m.echo();
    if (error.empty() && m.releaseAssociation().bad()) error = "release failed";
    return error;
}

using ::zovik::test::thread_names;

// A field of /proc/self/status ("Threads", "VmRSS" in kB), or -1.
inline long proc_status(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

}  // namespace zovik::scp::test

namespace zovik::scp::test {

// An image box modification that carries `pixel_bytes` of 8-bit MONOCHROME2 pixels at the top
// level, encoded in Explicit VR Little Endian as the raw client sends it.
inline std::string image_box_with_pixels(std::uint32_t pixel_bytes) {
    const std::uint16_t columns = 16384;
    return ::zovik::testing::image_box_modification(
        static_cast<std::uint16_t>(pixel_bytes / columns), columns);
}

// The print files in the temp folder.
inline std::vector<fs::path> temp_prints() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(paths().TEMP_FOLDER, ec))
        if (e.path().filename().string().rfind("print_", 0) == 0) found.push_back(e.path());
    return found;
}

}  // namespace zovik::scp::test
