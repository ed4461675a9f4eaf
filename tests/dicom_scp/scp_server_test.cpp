// The Print SCP over real TCP on loopback, with DcmSCU and the print client as the modalities.
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dicom_scp/scp.h"
#include "scp_support.h"
#include "tools/print_client.h"
#include "tools/raw_pdu_client.h"

namespace zovik::scp::test {
namespace {

::testing::Environment* const data_folder = ::testing::AddGlobalTestEnvironment(new ScpDataFolder);

using namespace std::chrono_literals;

TEST(DicomPrintScp, StartLogsAeTitlePortAndFixedBindText) {
    // The capture has to exist before the SCP does, because the line looked for is logged during
    // the start.
    LogCapture log;
    RunningScp running("127.0.0.1", "A_VERY_LONG_AE_TITLE_X");
    EXPECT_TRUE(log.contains("info - DICOM Print SCP started AE=A_VERY_LONG_AE_T port=" +
                             std::to_string(running.port()) + " bind=0.0.0.0 LAN="))
        << log.dump();
}

// The SOP classes a DICOM film printer serves, as the standard numbers them.
const std::vector<std::string> kServedSopClasses = {
    "1.2.840.10008.1.1",        // Verification
    "1.2.840.10008.5.1.1.9",    // Basic Grayscale Print Management Meta
    "1.2.840.10008.5.1.1.18",   // Basic Color Print Management Meta
    "1.2.840.10008.5.1.1.1",    // Basic Film Session
    "1.2.840.10008.5.1.1.2",    // Basic Film Box
    "1.2.840.10008.5.1.1.4",    // Basic Grayscale Image Box
    "1.2.840.10008.5.1.1.4.1",  // Basic Color Image Box
    "1.2.840.10008.5.1.1.16",   // Printer
    "1.2.840.10008.5.1.1.15",   // Basic Annotation Box
    "1.2.840.10008.5.1.1.23",   // Presentation LUT
};

// One proposal and its expected outcome. Each abstract syntax is proposed with the whole transfer
// list, and accepted speaks of the association, not of every context in it: one acceptable context
// is enough.
struct NegotiationCase {
    const char* name;
    std::vector<std::string> abstracts;
    std::vector<std::string> transfers;
    bool accepted;
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

// A rejected case ends at the log check. An accepted one goes on to compare every proposed class
// with kServedSopClasses, so a mixed proposal checks the accepted and the refused contexts in one
// association.
TEST_P(Negotiation, AcceptsOnlyTheServedSopClasses) {
    const auto& c = GetParam();
    LogCapture log;
    RunningScp running;
    Modality m(running.port(), c.abstracts, c.transfers);
    const std::string error = m.open();
    if (!c.accepted) {
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(
            log.wait_for("warning - DICOM association rejected: no acceptable presentation "
                         "contexts (calling AE 'MODALITY' from 127.0.0.1)"))
            << log.dump();
        return;
    }
    ASSERT_EQ(error, "");
    for (const auto& a : c.abstracts) {
        const bool served = std::find(kServedSopClasses.begin(), kServedSopClasses.end(), a) !=
                            kServedSopClasses.end();
        // findAnyPresentationContextID gives 0 when no accepted context exists for the class. In
        // VerificationBesideStore that is the expected result for CT storage, while Verification
        // must get a non-zero ID.
        EXPECT_EQ(m.findAnyPresentationContextID(a.c_str(), "") != 0, served) << a;
    }
}

// Each served class is accepted on its own, and the SCP offers them in the standard's order.
TEST(DicomPrintScp, EachServedSopClassIsAcceptedAlone) {
    RunningScp running;
    for (const std::string& sop_class : kServedSopClasses) {
        Modality m(running.port(), {sop_class}, {UID_LittleEndianImplicitTransferSyntax});
        EXPECT_EQ(m.open(), "") << sop_class;
        EXPECT_NE(m.findAnyPresentationContextID(sop_class.c_str(), ""), 0) << sop_class;
    }
    // The vectors are compared element by element, so a class added to, dropped from or moved
    // within SUPPORTED_ABSTRACT_SYNTAXES fails here until kServedSopClasses is changed to match.
    EXPECT_EQ(std::vector<std::string>(std::begin(SUPPORTED_ABSTRACT_SYNTAXES),
                                       std::end(SUPPORTED_ABSTRACT_SYNTAXES)),
              kServedSopClasses);
}

// StoreOnly and FindOnly fail on the abstract syntax. CompressedOnly proposes a served class and
// fails on the transfer syntax alone. The names become part of the test names, so they must be
// unique and hold only characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiation,
    ::testing::Values(
        NegotiationCase{
            "StoreOnly", {UID_CTImageStorage}, {UID_LittleEndianImplicitTransferSyntax}, false},
        NegotiationCase{"FindOnly",
                        {UID_FINDStudyRootQueryRetrieveInformationModel},
                        {UID_LittleEndianExplicitTransferSyntax},
                        false},
        NegotiationCase{"VerificationBesideStore",
                        {UID_VerificationSOPClass, UID_CTImageStorage},
                        {UID_LittleEndianImplicitTransferSyntax},
                        true},
        NegotiationCase{"GrayscaleMetaExplicitLittle",
                        {UID_BasicGrayscalePrintManagementMetaSOPClass},
                        {UID_LittleEndianExplicitTransferSyntax},
                        true},
        NegotiationCase{"ColorMetaImplicitLittle",
                        {UID_BasicColorPrintManagementMetaSOPClass},
                        {UID_LittleEndianImplicitTransferSyntax},
                        true},
        NegotiationCase{"EveryServedClassExplicitBig",
                        kServedSopClasses,
                        {UID_BigEndianExplicitTransferSyntax},
                        true},
        NegotiationCase{
            "CompressedOnly", {UID_VerificationSOPClass}, {UID_JPEGProcess1TransferSyntax}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DicomPrintScp, SixteenModalitiesAtOnceAreAllAnswered) {
    RunningScp running;
    constexpr int CLIENTS = 16;
    std::mutex mutex;
    std::condition_variable cv;
    int open = 0;
    // Sized up front so that each thread writes its own element without a lock and without the
    // vector reallocating. The elements are read after the joins.
    std::vector<std::string> errors(CLIENTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([&, i] {
            ModalityOptions options;
            options.calling_ae = "MOD_" + std::to_string(i);
            Modality m(running.port(), {UID_VerificationSOPClass},
                       {UID_LittleEndianImplicitTransferSyntax}, options);
            std::string error = m.open();
            // Every association stays open until all sixteen are: they run side by side.
            std::unique_lock lock(mutex);
            // A client that failed to open is not counted, so the count cannot reach 16 and the
            // others leave their wait with an error after 30 s instead of hanging.
            if (error.empty()) ++open;
            cv.notify_all();
            if (error.empty() && !cv.wait_for(lock, 30s, [&] { return open == CLIENTS; })) {
                error = "not all associations were open at the same time";
            }
            // The lock is given up before the C-ECHO. Held any longer, it would make the sixteen
            // exchanges run one after another.
            lock.unlock();
            if (error.empty()) error = m.echo();
            errors[i] = error;
        });
    }
    // The threads use the locals of this test by reference, so they must have ended before the
    // results are read and before the test returns.
    for (auto& t : clients) t.join();
    for (int i = 0; i < CLIENTS; ++i) EXPECT_EQ(errors[i], "") << "client " << i;
}

TEST(DicomPrintScp, SilentConnectionsDoNotHoldUpAnotherModality) {
    RunningScp running;
    std::vector<Socket> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(connect_silently("127.0.0.1", running.port()));
    for (Socket s : silent) ASSERT_NE(s, NO_SOCKET);
    // The modality gives up after 5 s, far below the 60 s the silent peers may take.
    ModalityOptions options;
    options.timeout_s = 5;
    EXPECT_EQ(echo_association(running.port(), options), "");
    // At least 3 rather than exactly 3: the server may still count the echo association that was
    // released a moment ago.
    EXPECT_GE(running.server().active_associations(), 3u);
    for (Socket s : silent) close_socket(s);
}

// A connection is refused only when every place holds an association busy with a request; it is
// served again once one of them is done.
TEST(AssociationServer, ConnectionsBeyondTheLimitAreRefusedWhileEveryAssociationIsBusy) {
    LogCapture log;
    std::mutex mutex;
    std::condition_variable cv;
    int busy = 0;
    bool go_on = false;
    EvtHandlers handlers = DicomPrintSCP().build_evt_handlers();
    handlers.n_get = [&](const NRequest&) {
        std::unique_lock lock(mutex);
        ++busy;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return go_on; });
        return NResponse{};
    };
    AeConfig cfg;
    cfg.max_associations = 2;
    AssociationServer server(cfg, handlers);
    server.listen("127.0.0.1", 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&] {
            zovik::testing::PrintClient client("127.0.0.1",
                                               static_cast<std::uint16_t>(server.port()));
            if (client.open(false).empty())
                client.n_get(UID_PrinterSOPClass, UID_PrinterSOPInstance);
            client.close();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return busy == 2; }));
    }
    ModalityOptions options;
    options.timeout_s = 5;
    EXPECT_NE(echo_association(server.port(), options), "");
    EXPECT_TRUE(
        log.wait_for("warning - DICOM association rejected: too many concurrent associations"))
        << log.dump();
    {
        std::lock_guard lock(mutex);
        go_on = true;
    }
    cv.notify_all();
    for (auto& t : clients) t.join();
    EXPECT_EQ(echo_association(server.port(), options), "");
    server.shutdown();
}

// Sockets that never negotiate give their places up to newcomers, oldest first, even to a newcomer
// from the same address.
TEST(DicomPrintScp, IdleSocketsMakeRoomForARealModality) {
    RunningScp running("127.0.0.1");
    const std::size_t limit = running.scp()._configure_ae().max_associations;
    std::vector<Socket> idle;
    for (std::size_t i = 0; i < limit; ++i)
        idle.push_back(connect_silently("127.0.0.1", running.port()));
    for (Socket s : idle) ASSERT_NE(s, NO_SOCKET);
    // A connect can succeed before the server has counted the connection. Without this wait the
    // modality might find a place still free, and no idle socket would have to go.
    for (int i = 0; i < 100 && running.server().active_associations() < limit; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(running.server().active_associations(), limit);
    ModalityOptions options;
    options.timeout_s = 3;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(echo_association(running.port(), options), "");
    // Well below the modality's own 3 s limit, so the place must have been made at once and not by
    // waiting for an idle peer to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The oldest idle socket was the one let go.
    set_receive_timeout(idle.front(), 2000);
    EXPECT_EQ(receive_byte(idle.front()), 0);
    for (Socket s : idle) close_socket(s);
}

// A peer gets a few seconds in all to negotiate, however it spreads its bytes.
TEST(AssociationServer, PeersThatDoNotNegotiateInTimeAreDisconnected) {
    AeConfig cfg;
    cfg.negotiation_timeout_s = 0.5;
    AssociationServer server(cfg, DicomPrintSCP().build_evt_handlers());
    server.listen("127.0.0.1", 0);
    const Socket silent = connect_silently("127.0.0.1", server.port());
    const Socket trickle = connect_silently("127.0.0.1", server.port());
    ASSERT_NE(silent, NO_SOCKET);
    ASSERT_NE(trickle, NO_SOCKET);
    // An A-ASSOCIATE-RQ header announcing 200 bytes, then one byte every 100 ms.
    const unsigned char header[6] = {0x01, 0x00, 0x00, 0x00, 0x00, 0xC8};
    ASSERT_EQ(send_bytes(trickle, header, sizeof header), 6);
    const auto started = std::chrono::steady_clock::now();
    bool trickle_closed = false;
    for (int i = 0; i < 100 && !trickle_closed; ++i) {
        const unsigned char byte = 0;
        trickle_closed = send_bytes(trickle, &byte, 1) != 1;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(trickle_closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    set_receive_timeout(silent, 5000);
    EXPECT_EQ(receive_byte(silent), 0);
    for (int i = 0; i < 100 && server.active_associations() > 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.active_associations(), 0u);
    // A real modality negotiates well within the time and is served.
    EXPECT_EQ(echo_association(server.port()), "");
    close_socket(silent);
    close_socket(trickle);
    server.shutdown();
}

// The negotiation limit ends with the negotiation: a modality that keeps its association open
// past it (several films, a slow upload) is still served on that association.
TEST(AssociationServer, NegotiatedAssociationsOutliveTheNegotiationLimit) {
    AeConfig cfg;
    cfg.negotiation_timeout_s = 0.3;
    AssociationServer server(cfg, DicomPrintSCP().build_evt_handlers());
    server.listen("127.0.0.1", 0);
    Modality modality(server.port(), {UID_VerificationSOPClass});
    ASSERT_EQ(modality.open(), "");
    EXPECT_EQ(modality.echo(), "");
    // Well past the limit, measured from the connection.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(modality.echo(), "");
    EXPECT_EQ(server.active_associations(), 1u);
    EXPECT_TRUE(modality.releaseAssociation().good());
    server.shutdown();
}

// An association still busy when the server stops is left to finish on its own; stopping again
// (and the destructor) after it has finished must not touch its thread a second time.
TEST(AssociationServer, StoppingAgainAfterABusyAssociationFinishedIsHarmless) {
    std::mutex mutex;
    std::condition_variable cv;
    bool in_handler = false;
    bool release = false;
    EvtHandlers handlers = DicomPrintSCP().build_evt_handlers();
    handlers.echo = [&](const PeerInfo&) -> std::uint16_t {
        std::unique_lock lock(mutex);
        in_handler = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return 0;
    };
    auto server = std::make_unique<AssociationServer>(AeConfig{}, handlers);
    server->listen("127.0.0.1", 0);
    ModalityOptions options;
    options.timeout_s = 30;
    std::thread modality([&] { echo_association(server->port(), options); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_handler; }));
    }
    EXPECT_NO_THROW(server->shutdown());  // waits its 5 s, then leaves the busy one
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    modality.join();
    for (int i = 0; i < 250 && server->active_associations() > 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server->active_associations(), 0u);
    EXPECT_NO_THROW(server->shutdown());
    EXPECT_NO_THROW(server.reset());
}

TEST(DicomPrintScp, StartOnARunningInstanceFailsAndKeepsServing) {
    RunningScp running;
    try {
        running.scp().start();
        FAIL() << "second start succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DICOM Print SCP is already running.");
    }
    EXPECT_TRUE(running.scp().is_running());
    // The failed second start must leave the first listener untouched, so a full association is
    // run and not just the flag checked.
    EXPECT_EQ(echo_association(running.port()), "");
}

// A new AE title on the same port hands the listening socket over: a modality connecting all
// the while is never refused, and the new title is the one answered from then on.
TEST(DicomPrintScp, ANewAeTitleOnTheSamePortRefusesNoConnectionMeanwhile) {
    RunningScp running;
    const int port = running.port();
    std::atomic<bool> done{false};
    std::atomic<int> connected{0}, refused{0};
    std::thread modality([&] {
        while (!done.load()) {
            const ::zovik::test::Socket s = ::zovik::test::connect_silently("127.0.0.1", port);
            if (s == ::zovik::test::NO_SOCKET) {
                ++refused;
            } else {
                ++connected;
                ::zovik::test::close_socket(s);
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(running.scp().relisten(port, "ROOM_" + std::to_string(i)), "");
        EXPECT_EQ(running.scp().listening_port(), port);
    }
    done = true;
    modality.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(connected.load(), 0);
    EXPECT_EQ(running.scp().listening_ae_title(), "ROOM_7");
    EXPECT_EQ(echo_association(port), "");
}

// Uses start_scp rather than RunningScp because the test itself decides when the SCP stops and
// starts.
TEST(DicomPrintScp, StopIsHarmlessBeforeStartAndTwiceAndAllowsARestart) {
    LogCapture log;
    DicomPrintSCP never_started(free_port());
    never_started.stop();
    EXPECT_FALSE(never_started.is_running());
    // Stopping an instance that never ran must also leave no trace in the log; the same line is
    // expected further down after a real stop.
    EXPECT_FALSE(log.contains("DICOM Print SCP stopped."));

    const StartedScp started = start_scp();
    DicomPrintSCP& scp = *started.scp;
    EXPECT_TRUE(scp.is_running());
    scp.stop();
    scp.stop();
    EXPECT_FALSE(scp.is_running());
    EXPECT_TRUE(log.contains("info - DICOM Print SCP stopped.")) << log.dump();
    EXPECT_NE(echo_association(scp.port), "");

    // The same object starts again on the port it already holds in scp.port, so stop must have
    // released the listening socket.
    scp.start();
    EXPECT_EQ(echo_association(scp.port), "");
    scp.stop();
}

TEST(DicomPrintScp, StopEndsOpenAndSilentAssociations) {
    LogCapture log;
    const StartedScp started = start_scp();
    DicomPrintSCP& scp = *started.scp;
    const Socket silent = connect_silently("127.0.0.1", scp.port);
    ASSERT_NE(silent, NO_SOCKET);
    Modality m(scp.port, {UID_VerificationSOPClass});
    ASSERT_EQ(m.open(), "");
    ASSERT_EQ(m.echo(), "");
    scp.stop();
    EXPECT_FALSE(scp.is_running());
    EXPECT_NE(m.echo(), "");
    set_receive_timeout(silent, 10000);
    EXPECT_EQ(receive_byte(silent), 0);  // closed by the SCP
    close_socket(silent);
    // Both associations ended with the stop, none was left running behind it.
    EXPECT_FALSE(log.contains("still busy after stop")) << log.dump();
}

// An empty bind_host leaves the setting unset, and occupy_port chooses between a port that is
// already held and a free one.
struct ListenerFailureCase {
    const char* name;
    std::string bind_host;
    bool occupy_port;
};

class ListenerFailure : public ::testing::TestWithParam<ListenerFailureCase> {};

TEST_P(ListenerFailure, StartFailsAndTheCrashIsLogged) {
    const auto& c = GetParam();
    LogCapture log;
    ::zovik::test::HeldPort taken(::zovik::test::HeldPort::Mode::listening);
    ASSERT_NE(taken.port(), 0);
    // The held port exists in both cases but is used in one. The bad-address case takes a free
    // port, so that the address is the sole reason for the failure.
    const int port = c.occupy_port ? taken.port() : free_port();
    auto settings = std::make_shared<LiveSettings>();
    if (!c.bind_host.empty()) settings->set("scp_bind_host", c.bind_host);
    DicomPrintSCP scp(port, DEFAULT_AE_TITLE, settings);
    try {
        scp.start();
        FAIL() << "start succeeded";
    } catch (const std::runtime_error& e) {
        // The caller gets this fixed text whatever the cause; the cause itself is looked for in
        // the log below.
        EXPECT_STREQ(e.what(), "DICOM Print SCP failed to start.");
    }
    EXPECT_FALSE(scp.is_running());
    EXPECT_TRUE(log.contains("error - DICOM Print SCP crashed: cannot listen on")) << log.dump();
    // A stop after a failed start must be harmless too.
    scp.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerFailure,
                         ::testing::Values(ListenerFailureCase{"PortInUse", "", true},
                                           ListenerFailureCase{"AddressNotOfThisMachine",
                                                               "192.0.2.1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DicomPrintScp, BindHostSettingLimitsTheListener) {
    // 127.0.0.2 is another loopback address: reachable only when the listener is not bound to
    // 127.0.0.1 alone.
    struct Case {
        std::string bind_host;
        bool other_loopback_reachable;
    };
    for (const Case& c : {Case{"127.0.0.1", false}, Case{"", true}, Case{"0.0.0.0", true}}) {
        RunningScp running(c.bind_host);
        EXPECT_EQ(echo_association(running.port()), "") << c.bind_host;
        const Socket s = connect_silently("127.0.0.2", running.port());
        EXPECT_EQ(s != NO_SOCKET, c.other_loopback_reachable) << c.bind_host;
        close_socket(s);
    }
}

TEST(AssociationServer, SilentAndIdlePeersAreDroppedAfterTheirTimeOuts) {
    AeConfig cfg;
    cfg.acse_timeout_s = 1;
    cfg.network_timeout_s = 1;
    AssociationServer server(cfg, DicomPrintSCP().build_evt_handlers());
    server.listen("127.0.0.1", 0);
    const Socket silent = connect_silently("127.0.0.1", server.port());
    ASSERT_NE(silent, NO_SOCKET);
    set_receive_timeout(silent, 10000);
    EXPECT_EQ(receive_byte(silent), 0);  // closed by the server, not by our 10 s limit
    close_socket(silent);

    Modality idle(server.port(), {UID_VerificationSOPClass});
    ASSERT_EQ(idle.open(), "");
    EXPECT_EQ(server.active_associations(), 1u);
    // The server lets the idle association go by itself, and it is gone for the modality too.
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < 500 && server.active_associations() > 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.active_associations(), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 900ms);
    EXPECT_NE(idle.echo(), "");
    server.shutdown();
}

TEST(DicomPrintScp, PortAndAeTitleComeFromTheSettingsWhenPresent) {
    auto settings = std::make_shared<LiveSettings>(
        Json{{"scp_port", 6104}, {"ae_title", "SETTINGS_TITLE_OVER_16"}});
    DicomPrintSCP from_settings(5104, "CTOR_AE", settings);
    EXPECT_EQ(from_settings.port, 6104);
    EXPECT_EQ(from_settings.ae_title, "SETTINGS_TITLE_OVER_16");
    // The public ae_title keeps the full setting, and the cut to 16 characters happens in
    // _configure_ae: SETTINGS_TITLE_OVER_16 becomes SETTINGS_TITLE_O.
    EXPECT_EQ(from_settings._configure_ae().ae_title, "SETTINGS_TITLE_O");

    // With empty settings the constructor's port and title apply, whereas above the settings won
    // over both.
    DicomPrintSCP from_ctor(7104, "CTOR_AE", std::make_shared<LiveSettings>());
    EXPECT_EQ(from_ctor.port, 7104);
    EXPECT_EQ(from_ctor.ae_title, "CTOR_AE");

    const AeConfig cfg = from_ctor._configure_ae();
    EXPECT_EQ(cfg.acse_timeout_s, 60);
    EXPECT_EQ(cfg.network_timeout_s, 60);
    EXPECT_EQ(cfg.dimse_timeout_s, 120);
    EXPECT_EQ(cfg.max_receive_pdu, ASC_MAXIMUMPDUSIZE);
}

TEST(DicomPrintScp, PrintSessionRunsThroughEveryNService) {
    RunningScp running;
    zovik::testing::PrintImage image;
    image.patient_id = "SCP-1";
    const auto report = zovik::testing::run_print_session(
        "127.0.0.1", static_cast<std::uint16_t>(running.port()), image);
    ASSERT_EQ(report.connect_error, "");
    EXPECT_TRUE(report.all_success()) << report.summary();
    EXPECT_FALSE(report.film_session_uid.empty());
    EXPECT_FALSE(report.film_box_uid.empty());
}

TEST(DicomPrintScp, FailedRequestIsAnsweredAndTheAssociationGoesOn) {
    RunningScp running;
    zovik::testing::PrintClient client("127.0.0.1", static_cast<std::uint16_t>(running.port()));
    ASSERT_EQ(client.open(false), "");
    // No film box with this UID was created on the association, so the request must be delivered
    // and answered with a status other than 0, the DIMSE success code.
    const auto failed = client.n_action(UID_BasicFilmBoxSOPClass, "1.2.3.4.5", 99);
    EXPECT_TRUE(failed.sent) << failed.error;
    EXPECT_NE(failed.status, 0x0000);
    // Sent on the same client without reopening it, which shows that the failed N-ACTION did not
    // end the association.
    const auto printer =
        client.n_get(UID_PrinterSOPClass, UID_PrinterSOPInstance, {DCM_PrinterStatus});
    EXPECT_TRUE(printer.ok()) << printer.error;
    EXPECT_NE(printer.dataset, nullptr);
    client.close();
}

// A handler's empty data set goes out as "no data set"; a handler's failure is answered with a
// status, and either way the association carries on.
TEST(AssociationServer, EmptyResponseSetsAndFailuresAreAnsweredOnTheSameAssociation) {
    // Starts from the real handlers and replaces two, so the rest of the server behaves as in the
    // other tests.
    EvtHandlers handlers = DicomPrintSCP().build_evt_handlers();
    handlers.n_get = [](const NRequest&) {
        NResponse r;
        r.dataset = std::make_unique<DcmDataset>();
        return r;
    };
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void and would not fit a handler that returns an NResponse.
    handlers.n_delete = [](const NRequest&) -> NResponse { throw std::runtime_error("boom"); };
    AssociationServer server(AeConfig{}, handlers);
    server.listen("127.0.0.1", 0);
    zovik::testing::PrintClient client("127.0.0.1", static_cast<std::uint16_t>(server.port()));
    ASSERT_EQ(client.open(false), "");
    // The second round runs on the association that has already carried an empty answer and a
    // failure, so it fails if either of them broke it.
    for (int round = 0; round < 2; ++round) {
        const auto empty = client.n_get(UID_PrinterSOPClass, UID_PrinterSOPInstance);
        EXPECT_TRUE(empty.ok()) << empty.error;
        EXPECT_EQ(empty.dataset, nullptr);
        const auto failed = client.n_delete(UID_BasicFilmSessionSOPClass, "1.2.3");
        EXPECT_TRUE(failed.sent) << failed.error;
        EXPECT_EQ(failed.status, STATUS_PROCESSING_FAILURE);
    }
    client.close();
    server.shutdown();
}

// A data set over the size limit is refused with a failure status and nothing of it is written;
// the association goes on, and a data set within the limit is served.
TEST(DicomPrintScp, DataSetsOverTheSizeLimitAreRefusedAndTheAssociationGoesOn) {
    LogCapture log;
    auto settings = std::make_shared<LiveSettings>(Json{{"scp_max_dataset_mb", 1}});
    const StartedScp started = start_scp(DEFAULT_AE_TITLE, settings);
    for (const fs::path& p : temp_prints()) fs::remove(p);
    zovik::testing::RawPduClient raw("127.0.0.1", started.scp->port);
    ASSERT_EQ(raw.associate(), "");
    const auto over = raw.n_set(UID_BasicGrayscaleImageBoxSOPClass, "1.2.826.0.1.3680043.2.79.1",
                                image_box_with_pixels(2u << 20));
    ASSERT_TRUE(over.answered) << over.error;
    EXPECT_EQ(over.status, 0x0213);  // resource limitation
    EXPECT_TRUE(log.wait_for("larger than the limit of 1 MB")) << log.dump();
    EXPECT_TRUE(temp_prints().empty());
    EXPECT_TRUE(raw.echo().ok());
    const auto within = raw.n_set(UID_BasicGrayscaleImageBoxSOPClass,
                                  "1.2.826.0.1.3680043.2.79.2", image_box_with_pixels(512u << 10));
    EXPECT_TRUE(within.ok()) << within.error << " " << within.status;
    const auto written = temp_prints();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_GT(fs::file_size(written[0]), 512u << 10);
    // The received data sets are kept while their association lasts, and not after.
    auto spooled = [] {
        std::error_code ec;
        const fs::path dir = spool_folder(AeConfig{});
        return std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator());
    };
    EXPECT_EQ(spooled(), 1);
    EXPECT_TRUE(raw.release());
    EXPECT_TRUE(::zovik::test::wait_until([&] { return spooled() == 0; }, 5s));
    started.scp->stop();
}

// Data sets that together exceed the memory budget are served one after the other: the second
// waits until the first has been served, and both are answered.
TEST(AssociationServer, DataSetsBeyondTheMemoryBudgetWaitTheirTurn) {
    LogCapture log;
    std::mutex mutex;
    std::condition_variable cv;
    int entered = 0;
    bool go_on = false;
    EvtHandlers handlers = DicomPrintSCP().build_evt_handlers();
    handlers.n_set = [&](const NRequest&) {
        std::unique_lock lock(mutex);
        ++entered;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return go_on; });
        return NResponse{};
    };
    AeConfig cfg;
    cfg.max_dataset_bytes = 1u << 20;
    cfg.memory_budget_bytes = 1u << 20;
    AssociationServer server(cfg, handlers);
    server.listen("127.0.0.1", 0);
    const std::string dataset = image_box_with_pixels(640u << 10);
    std::vector<zovik::testing::RawReply> replies(2);
    auto print = [&](int i) {
        zovik::testing::RawPduClient raw("127.0.0.1", server.port());
        if (raw.associate().empty())
            replies[i] = raw.n_set(UID_BasicGrayscaleImageBoxSOPClass,
                                   "1.2.826.0.1.3680043.2.79." + std::to_string(10 + i), dataset);
    };
    std::thread first(print, 0);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 1; }));
    }
    std::thread second(print, 1);
    EXPECT_TRUE(log.wait_for("info - N-SET from 127.0.0.1 waits for memory")) << log.dump();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(entered, 1);
        go_on = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    EXPECT_EQ(entered, 2);
    for (const auto& r : replies) EXPECT_TRUE(r.ok()) << r.error << " " << r.status;
    server.shutdown();
}

// A storm of associations from one peer logs its first few in full and then one line that counts
// the rest, once the minute is over.
TEST(DicomPrintScp, RepeatedAssociationsFromOnePeerAreSummarised) {
    LogCapture log;
    _association_log_policy(10, 3s);
    RunningScp running;
    constexpr int STORM = 40;
    for (int i = 0; i < STORM; ++i) ASSERT_EQ(echo_association(running.port()), "") << i;
    ASSERT_TRUE(log.wait_for("more associations from 127.0.0.1 in the last minute", 10s))
        << log.dump();
    auto count = [&](const std::string& part) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(count("DICOM association accepted from 127.0.0.1:"), 10);
    EXPECT_EQ(count("C-ECHO received from MODALITY (127.0.0.1)"), 10);
    EXPECT_TRUE(log.contains("info - … and 30 more associations from 127.0.0.1 in the last minute"))
        << log.dump();
    // The next minute starts afresh.
    ASSERT_EQ(echo_association(running.port()), "");
    EXPECT_TRUE(log.wait_for("C-ECHO received from MODALITY (127.0.0.1)")) << log.dump();
    EXPECT_EQ(count("DICOM association accepted from 127.0.0.1:"), 11);
    _association_log_policy(10, 60s);
}

}  // namespace
}  // namespace zovik::scp::test
