#pragma once
// A DICOM upper-layer client written from the PDU layouts, with no toolkit underneath: it sends
// data sets exactly as given (nested ten thousand levels deep, hundreds of thousands of items),
// which DCMTK's own SCU classes would have to build, copy and encode recursively first. Commands
// are encoded in Implicit VR Little Endian, data sets are sent as the caller encoded them (the
// print context proposes Explicit VR Little Endian only).
#include <chrono>
#include <cstdint>
#include <string>

#include "support/ports.h"

namespace zovik::testing {

struct RawReply {
    bool answered = false;
    std::string error;  // why there is no answer (closed, aborted, timed out)
    std::uint16_t status = 0xFFFF;
    std::string affected_instance;
    bool ok() const { return answered && status == 0x0000; }
};

class RawPduClient {
  public:
    // `source` is the local address to connect from (empty: the system's choice).
    RawPduClient(std::string host, int port, std::string source = {});
    ~RawPduClient();
    RawPduClient(const RawPduClient&) = delete;
    RawPduClient& operator=(const RawPduClient&) = delete;

    // Connects and negotiates the Basic Grayscale Print Management Meta SOP Class (context 1,
    // Explicit VR Little Endian) and Verification (context 3, Implicit VR Little Endian).
    // Returns "" on success, else why not.
    std::string associate(const std::string& calling_ae = "RAW_SCU");
    // Every reply waits at most this long.
    void set_timeout(std::chrono::milliseconds timeout);

    RawReply echo();
    RawReply n_create(const std::string& sop_class, const std::string& instance,
                      const std::string& dataset = {});
    RawReply n_set(const std::string& sop_class, const std::string& instance,
                   const std::string& dataset);
    RawReply n_action(const std::string& sop_class, const std::string& instance,
                      std::uint16_t action_type, const std::string& dataset = {});
    // Sends the command bytes (Implicit VR Little Endian) and data set bytes as given on
    // presentation context `context` (1: print, 3: verification) and reads the reply.
    RawReply send_message(std::uint8_t context, const std::string& command,
                          const std::string& dataset = {});
    // The command set of a C-ECHO-RQ followed by `extra` (more encoded command elements).
    std::string echo_command(const std::string& extra = {});
    // One P-DATA-TF PDU holding one PDV of `fragment` on presentation context `context`.
    static std::string p_data(std::uint8_t context, const std::string& fragment, bool command,
                              bool last);
    // Sends bytes as given, for a peer that sends part of a message or sends it slowly.
    bool send_raw(const std::string& bytes);
    // Reads and drops whatever arrives until the peer closes the connection (true) or `within`
    // has passed (false).
    bool closed_by_peer(std::chrono::milliseconds within);
    // A-RELEASE-RQ and its reply; true when the peer answered with A-RELEASE-RP.
    bool release();
    void close();

  private:
    bool send_all(const std::string& bytes);
    bool read_exact(std::string& out, std::size_t n);
    std::string read_pdu(std::uint8_t& type);  // empty body with type 0 on failure

    std::string host_;
    int port_;
    std::string source_;
    test::Socket fd_ = test::NO_SOCKET;
    std::uint32_t peer_max_pdu_ = 16384;
    std::uint16_t next_message_id_ = 1;
    std::chrono::milliseconds timeout_{30000};
};

// An image box modification with rows x columns 8-bit MONOCHROME2 pixels at the top level,
// encoded in Explicit VR Little Endian as the raw client sends it.
std::string image_box_modification(std::uint16_t rows, std::uint16_t columns);

}  // namespace zovik::testing
