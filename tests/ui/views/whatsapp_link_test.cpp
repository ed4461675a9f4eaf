/*
 * Checks how the panel decides who runs WhatsApp: a gateway that answers a status query is used as
 * it is, and only without an answer does the panel start a worker of its own. The first tests feed
 * PanelWhatsApp canned replies and count how often make_sender is called, since a second worker
 * would compete for the same session. The last test joins the settings page, the panel logic and a
 * gateway's request worker through real files in a temporary folder, and follows one link from
 * "not running" to QR code to linked.
 */
#include "ui/views/whatsapp_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "senders/wa_ipc.h"
#include "senders/whatsapp_sender.h"
#include "test_support.h"
#include "ui/views/settings_view.h"
#include "view_test_support.h"

using namespace std::chrono_literals;

namespace zovik::ui {
namespace {

// The rows fix how a reply is read. A non-empty error is reported even when ready is true, so "no
// display" wins over "running"; an empty error with ready false gives the general text instead.
TEST(PanelWhatsAppTest, TheGatewaysAnswerDecidesAndThePanelStartsNothingWhileItAnswers) {
    struct Case {
        const char* name;
        std::optional<Json> reply;
        std::pair<bool, std::string> expected;
    } cases[] = {
        {"linked gateway",
         Json{{"ok", true}, {"ready", true}, {"logged_in", true}},
         {true, "already_linked"}},
        {"gateway waiting for the scan",
         Json{{"ok", true}, {"ready", true}, {"logged_in", false}},
         {true, "running"}},
        {"gateway without WhatsApp",
         Json{{"ok", true}, {"ready", false}, {"error", ""}},
         {false, "WhatsApp is not running"}},
        {"gateway with a start error",
         Json{{"ok", true}, {"ready", false}, {"error", "no browser"}},
         {false, "no browser"}},
        {"gateway whose browser is being tried again",
         Json{{"ok", true}, {"ready", true}, {"logged_in", false}, {"error", "no display"}},
         {false, "no display"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int made = 0;
        WhatsAppLinkOptions o;
        o.query_status = [&](std::chrono::milliseconds t) {
            EXPECT_EQ(t, 4000ms);
            return c.reply;
        };
        // Would build a real sender, so the counter shows whether the panel went past the
        // gateway's answer.
        o.make_sender = [&](const Json& s) {
            ++made;
            return std::make_shared<WhatsAppSender>(s);
        };
        PanelWhatsApp wa(o);
        EXPECT_EQ(wa.start_whatsapp_for_qr(Json::object()), c.expected);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(wa.sender(), nullptr);
    }
}

TEST(PanelWhatsAppTest, WithoutAGatewayTheOwnWorkerStartsAndItsFailureIsShown) {
    int made = 0;
    WhatsAppLinkOptions o;
    // An empty optional means that no gateway answered, unlike a reply with ready set to false,
    // which still keeps the panel from starting a worker.
    o.query_status = [](std::chrono::milliseconds) { return std::optional<Json>{}; };
    o.start_timeout = 3000ms;
    o.make_sender = [&](const Json& s) {
        ++made;
        WhatsAppSenderOptions so;
        // This program cannot be launched, so the start fails. The test asks only for a non-empty
        // reason, not for a certain text.
        so.program = "/nonexistent/zovik-worker";
        return std::make_shared<WhatsAppSender>(s, so);
    };
    PanelWhatsApp wa(o);
    const auto [ok, status] = wa.start_whatsapp_for_qr(Json{{"whatsapp_headless", true}});
    EXPECT_FALSE(ok);
    EXPECT_FALSE(status.empty());
    EXPECT_EQ(made, 1);
    ASSERT_NE(wa.sender(), nullptr);  // kept, started or not
    EXPECT_FALSE(wa.own_logged_in());
}

// The panel's own worker came up but its browser did not: each press shows that reason, and no
// second worker is started on the session the first one holds.
TEST(PanelWhatsAppTest, AnOwnWorkerWithoutItsBrowserShowsWhyAndStartsNoSecond) {
    test::TempDir dir;
    // A small script plays the worker: it reads the init line, reports ready with an error, then
    // becomes cat, which keeps the process alive until its input closes. The stream is a
    // temporary, so the file is closed at the end of the statement; Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(dir / "no_browser")
        << "#!/bin/sh\n"
           "read init\n"
           "echo '{\"type\": \"ready\", \"logged_in\": false, \"error\": \"no display\"}'\n"
           "exec cat >/dev/null\n";
    std::filesystem::permissions(dir / "no_browser", std::filesystem::perms::owner_all);
    int made = 0;
    WhatsAppLinkOptions o;
    o.query_status = [](std::chrono::milliseconds) { return std::optional<Json>{}; };
    o.start_timeout = 10s;
    o.make_sender = [&](const Json& s) {
        ++made;
        WhatsAppSenderOptions so;
        so.program = dir / "no_browser";
        so.timings.listen_poll = 20ms;
        return std::make_shared<WhatsAppSender>(s, so);
    };
    PanelWhatsApp wa(o);
    // The second press finds the worker from the first still held. It must give the same reason
    // again without calling make_sender, so made stays at 1.
    for (int press = 0; press < 2; ++press) {
        EXPECT_EQ(wa.start_whatsapp_for_qr(Json::object()),
                  (std::pair<bool, std::string>{false, "no display"}))
            << press;
    }
    EXPECT_EQ(made, 1);
    wa.sender()->stop();
}

}  // namespace
}  // namespace zovik::ui

namespace zovik::ui {
namespace {

// A gateway's WhatsApp as its request worker sees it: up, and linked once the phone scanned.
class GatewayWhatsApp : public WhatsAppSender {
  public:
    bool is_ready() const override { return true; }
    bool is_logged_in() const override { return linked; }
    // Atomic because the test sets it while the gateway's worker thread may be reading it.
    std::atomic<bool> linked{false};
};

// The Settings page's QR area against a gateway answering through real request files.
TEST(PanelWhatsAppTest, SettingsPageFollowsTheGatewayFromQrToLinked) {
    test::TempDir dir;
    // Both ends take these same options; the page finds the gateway only because they share the
    // folder.
    WaIpcOptions ipc;
    ipc.dir = dir / "ipc";
    ipc.answer_poll = 20ms;
    ipc.pass_pause = 20ms;
    std::shared_ptr<GatewayWhatsApp> gateway_wa;  // empty: the gateway runs without WhatsApp
    std::mutex wa_mutex;
    ManualResetEvent stop;
    auto worker = start_worker(
        [&]() -> std::shared_ptr<WhatsAppSender> {
            // Guards the pointer, which the test replaces while the worker runs. Returning a copy
            // keeps the sender alive for the request that uses it.
            std::lock_guard lock(wa_mutex);
            return gateway_wa;
        },
        stop, ipc);

    int made = 0;
    WhatsAppLinkOptions o;
    o.query_status = [&](std::chrono::milliseconds t) { return query_status(t, ipc); };
    o.make_sender = [&](const Json& s) {
        ++made;
        return std::make_shared<WhatsAppSender>(s);
    };
    PanelWhatsApp wa(o);
    ConfigManager config(dir / "settings.json");
    SettingsHooks h;
    h.t = test::bracket_keys();
    h.qr_path = dir / "whatsapp_qr.png";
    h.link_pause = 20ms;
    h.query_status = [&](double s) {
        // Converts the page's seconds to the milliseconds the query takes: 1.5 becomes 1500.
        return query_status(std::chrono::milliseconds(static_cast<long long>(s * 1000)), ipc);
    };
    h.start_whatsapp_for_qr = [&](const Json& s) { return wa.start_whatsapp_for_qr(s); };
    h.own_sender_logged_in = [&] { return wa.own_logged_in(); };
    SettingsView view(config, h);

    view.linkWhatsApp();
    ASSERT_TRUE(test::pump_until([&] { return view.running_link_tasks() == 0; }));
    test::pump_until([] { return false; }, 30ms);
    EXPECT_EQ(view.hint(), "WhatsApp is not running");

    {
        std::lock_guard lock(wa_mutex);
        gateway_wa = std::make_shared<GatewayWhatsApp>();
    }
    view.linkWhatsApp();
    // The file is absent when the task starts, so the task has to find it by polling. Its
    // attempts, 20ms apart, must still be going when the file appears.
    std::this_thread::sleep_for(150ms);  // the worker writes its QR code a moment later
    std::ofstream(dir / "whatsapp_qr.png", std::ios::binary) << "\x89PNG\r\n\x1a\n"
                                                             << std::string(200, 'q');
    ASSERT_TRUE(test::pump_until([&] { return view.running_link_tasks() == 0; }));
    test::pump_until([] { return false; }, 30ms);
    EXPECT_TRUE(view.qrVisible());
    EXPECT_EQ(view.hint(), "");

    gateway_wa->linked = true;  // the phone scanned the code
    // The test leaves the QR file in place, so it is the linked answer that hides the code.
    view.refreshQr();
    EXPECT_FALSE(view.qrVisible());
    EXPECT_EQ(view.hint(), "[set.wa_linked]");
    EXPECT_EQ(made, 0);  // the panel started nothing of its own while the gateway answered

    // The worker's callback refers to gateway_wa and wa_mutex, so it has to finish before these
    // locals are destroyed.
    stop.set();
    EXPECT_TRUE(worker->stop_and_wait(5s));
}

}  // namespace
}  // namespace zovik::ui
