#pragma once
// A WhatsApp sender whose worker (the gateway binary) drives real Chromium against the local fake
// WhatsApp Web page, linked and logged in, with short engine timings for tests. The caller gives
// the session folder and provides the display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "build_dirs.h"
#include "fake_whatsapp_web.h"
#include "senders/whatsapp_sender.h"

namespace zovik::testing {

inline std::shared_ptr<WhatsAppSender> linked_sender(FakeWhatsAppWeb& fake,
                                                     const std::filesystem::path& profile) {
    using namespace std::chrono_literals;
    WhatsAppSenderOptions o;
    o.program = test::in_binary_dir("bin/zovik-dicom-gateway");
    o.env = {{"ZOVIK_WHATSAPP_WEB_URL", fake.base_url()}};
    o.engine_timings = {{"boot_pause", 100},          {"login_wait", 1500},
                        {"qr_poll", 300},             {"open_chat_search", 3000},
                        {"open_chat_url", 15000},     {"message_box_wait", 15000},
                        {"after_attach_click", 50},   {"after_document_click", 50},
                        {"file_input_wait", 5000},    {"preview_interval", 100},
                        {"before_send_click", 50},    {"confirm_interval", 100},
                        {"after_preview_closed", 50}, {"command_timeout", 5000}};
    o.allow = [](std::string_view, int, double) { return true; };
    o.timings.listen_poll = 100ms;
    o.timings.stop_wait = 10s;
    o.timings.login_wait_before_send = 10s;
    o.timings.file_request = 60s;
    auto wa = std::make_shared<WhatsAppSender>(Json{{"whatsapp_session_dir", profile.string()}}, o);
    fake.link_phone();
    EXPECT_TRUE(wa->start(60s)) << wa->start_error().value_or("");
    EXPECT_TRUE(wa->wait_until_logged_in(30s));
    return wa;
}

}  // namespace zovik::testing
