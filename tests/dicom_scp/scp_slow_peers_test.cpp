// Negotiated peers that are slow, silent or too many: each request and each answer has a deadline
// of its own, a full server lets the association go that has waited longest for a message, and an
// aborted association's connection is closed at once whatever the peer does.
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "dicom_scp/association_server.h"
#include "dicom_scp/scp.h"
#include "scp_support.h"
#include "tools/raw_pdu_client.h"

namespace zovik::scp::test {
namespace {

::testing::Environment* const data_folder = ::testing::AddGlobalTestEnvironment(new ScpDataFolder);

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zovik::testing::RawPduClient;

constexpr std::uint8_t ECHO_CONTEXT = 3;

// The first bytes of a C-ECHO-RQ: a P-DATA-TF header announcing the whole command, then `n`
// bytes of it.
std::string echo_start(RawPduClient& client, std::string& rest) {
    const std::string pdu = RawPduClient::p_data(ECHO_CONTEXT, client.echo_command(), true, true);
    rest = pdu.substr(8);
    return pdu.substr(0, 8);
}

// A peer that has negotiated and sends its next request one byte at a time, each well within the
// time allowed between two reads, is cut off once the request as a whole is late.
TEST(AssociationServer, ARequestSentByteByByteIsCutOffAtItsDeadline) {
    AeConfig cfg;
    cfg.network_timeout_s = 3;
    cfg.message_timeout_s = 1;
    AssociationServer server(cfg, DicomPrintSCP().build_evt_handlers());
    server.listen("127.0.0.1", 0);
    RawPduClient slow("127.0.0.1", server.port());
    ASSERT_EQ(slow.associate(), "");
    std::string rest;
    ASSERT_TRUE(slow.send_raw(echo_start(slow, rest)));
    const auto started = Clock::now();
    bool cut_off = false;
    for (std::size_t i = 0; i < rest.size() - 1 && !cut_off; ++i) {
        std::this_thread::sleep_for(200ms);
        cut_off = !slow.send_raw(rest.substr(i, 1)) || slow.closed_by_peer(0ms);
    }
    cut_off = cut_off || slow.closed_by_peer(3s);
    EXPECT_TRUE(cut_off);
    EXPECT_LT(Clock::now() - started, 3s);
    server.shutdown();
}

// Every place taken by a negotiated association: the newcomer is served, and the association let
// go is the one that has gone longest without completing a message (not the first one opened).
TEST(AssociationServer, AFullServerLetsTheLongestIdleAssociationGo) {
    LogCapture log;
    AeConfig cfg;
    cfg.max_associations = 3;
    AssociationServer server(cfg, DicomPrintSCP().build_evt_handlers());
    server.listen("127.0.0.1", 0);
    std::vector<std::unique_ptr<Modality>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<Modality>(
            server.port(), std::vector<std::string>{UID_VerificationSOPClass}));
        ASSERT_EQ(open.back()->open(), "") << i;
    }
    ASSERT_EQ(open[0]->echo(), "");  // the first one opened has completed a message since
    ModalityOptions options;
    options.timeout_s = 5;
    EXPECT_EQ(echo_association(server.port(), options), "");
    EXPECT_NE(open[1]->echo(), "");
    EXPECT_EQ(open[0]->echo(), "");
    EXPECT_EQ(open[2]->echo(), "");
    server.shutdown();
}

// Slow peers holding every place do not lock a modality out.
TEST(AssociationServer, SlowPeersInEveryPlaceDoNotLockAModalityOut) {
    AeConfig cfg;
    cfg.max_associations = 4;
    AssociationServer server(cfg, DicomPrintSCP().build_evt_handlers());
    server.listen("127.0.0.1", 0);
    std::vector<std::unique_ptr<RawPduClient>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawPduClient>("127.0.0.1", server.port()));
        ASSERT_EQ(slow.back()->associate(), "") << i;
        std::string rest;
        ASSERT_TRUE(slow.back()->send_raw(echo_start(*slow.back(), rest) + rest.substr(0, 1)));
    }
    ModalityOptions options;
    options.timeout_s = 5;
    EXPECT_EQ(echo_association(server.port(), options), "");
    server.shutdown();
}

// An association ended by the gateway closes its connection at once, also when the peer never
// answers the A-ABORT by closing its side.
TEST(AssociationServer, AnAbortedAssociationIsClosedWithoutWaitingForThePeer) {
    AeConfig cfg;
    cfg.network_timeout_s = 1;
    AssociationServer server(cfg, DicomPrintSCP().build_evt_handlers());
    server.listen("127.0.0.1", 0);
    RawPduClient silent("127.0.0.1", server.port());
    ASSERT_EQ(silent.associate(), "");
    const auto started = Clock::now();
    EXPECT_TRUE(silent.closed_by_peer(20s));
    EXPECT_LT(Clock::now() - started, 4s);
    for (int i = 0; i < 100 && server.active_associations() > 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.active_associations(), 0u);
    server.shutdown();
}

}  // namespace
}  // namespace zovik::scp::test
