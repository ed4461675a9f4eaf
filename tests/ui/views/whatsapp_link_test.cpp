#include "ui/views/whatsapp_link.h"

#include <gtest/gtest.h>

#include "senders/whatsapp_sender.h"

using namespace std::chrono_literals;

namespace zovik::ui {
namespace {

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int made = 0;
        WhatsAppLinkOptions o;
        o.query_status = [&](std::chrono::milliseconds t) {
            EXPECT_EQ(t, 4000ms);
            return c.reply;
        };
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
    o.query_status = [](std::chrono::milliseconds) { return std::optional<Json>{}; };
    o.start_timeout = 3000ms;
    o.make_sender = [&](const Json& s) {
        ++made;
        WhatsAppSenderOptions so;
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

}  // namespace
}  // namespace zovik::ui
