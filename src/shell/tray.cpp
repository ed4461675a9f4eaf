/*
 * Turns a menu position into an action and builds the tooltip from a fixed status and a changing
 * detail line. It works only through the callbacks it was given, each of which may be empty, and a
 * click on the icon takes the same path as the menu item.
 */
#include "shell/tray.h"

#include "runtime/constants.h"
#include "runtime/logger.h"

namespace zovik::shell {

namespace {

// Positions in items_, which the constructor must fill in this order, since activate() switches on
// them.
enum Item : std::size_t { OPEN_PANEL = 0, SEPARATOR = 1, CLOSE = 2 };

}  // namespace

// Port 11112 with title PACS gives the status "PACS  :11112".
TrayController::TrayController(int port, std::string ae_title, TrayActions actions)
    : status_(ae_title + "  :" + std::to_string(port)), actions_(std::move(actions)) {
    items_ = {
        {APP_NAME, true, false}, {"", false, true}, {"إغلاق", false, false},  // "Close"
    };
}

std::string TrayController::tooltip() const {
    std::string tip = std::string(APP_NAME) + " (" + status_ + ")";
    if (!detail_.empty()) tip += "\n" + detail_;
    return tip;
}

bool TrayController::set_detail(std::string line) {
    if (line == detail_) return false;
    detail_ = std::move(line);
    return true;
}

void TrayController::activate(std::size_t index) {
    switch (index) {
        case OPEN_PANEL:
            try {
                if (actions_.open_ui) actions_.open_ui("dashboard");
            } catch (const std::exception& e) {
                // The tray keeps running when the panel cannot be started.
                get_logger("tray")->error("Could not open the control panel: {}", e.what());
            }
            break;
        case CLOSE:
            quit();
            break;
        default:
            break;
    }
}

void TrayController::activate_default() { activate(OPEN_PANEL); }

// The flag is set before on_quit runs, so the callback already sees it. Whatever on_quit throws is
// caught, so stop_loop is still reached.
void TrayController::quit() {
    quit_requested_ = true;
    if (actions_.on_quit) {
        try {
            actions_.on_quit();
        } catch (...) {
            log_with_trace(*get_logger("tray"), spdlog::level::err, "Tray quit callback failed");
        }
    }
    if (actions_.stop_loop) actions_.stop_loop();
}

}  // namespace zovik::shell
