#pragma once
// The panel's way to a WhatsApp login QR code: ask the running gateway first; only when no gateway
// answers, start (once) a WhatsApp worker of the panel's own, which is then kept for the life of
// the panel process.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/config.h"

namespace zovik {
class WhatsAppSender;
}

namespace zovik::ui {

struct WhatsAppLinkOptions {
    // The gateway's status answer; empty: the request files of the data folder.
    std::function<std::optional<Json>(std::chrono::milliseconds timeout)> query_status;
    // A sender on the given settings; empty: the real worker of this program.
    std::function<std::shared_ptr<WhatsAppSender>(const Json& settings)> make_sender;
    std::chrono::milliseconds gateway_timeout{4000};
    std::chrono::milliseconds start_timeout{50000};
};

class PanelWhatsApp {
  public:
    explicit PanelWhatsApp(WhatsAppLinkOptions options = {});

    // (ok, status): (true, "already_linked"), (true, "running"), or (false, the failure text the
    // page shows). Never throws. Calls are served one at a time, so two presses start at most one
    // worker.
    std::pair<bool, std::string> start_whatsapp_for_qr(const Json& settings);
    std::shared_ptr<WhatsAppSender> sender() const;
    bool own_logged_in() const;

  private:
    WhatsAppLinkOptions options_;
    std::mutex start_mutex_;
    mutable std::mutex sender_mutex_;
    std::shared_ptr<WhatsAppSender> sender_;
};

// The panel process's one instance.
PanelWhatsApp& panel_whatsapp();

}  // namespace zovik::ui
