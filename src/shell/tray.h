#pragma once
// The tray icon's logic, without any toolkit: the status text and tooltip, the menu's items and
// what each one starts. The Qt view (shell/qt) draws it; tests drive it directly.
#include <functional>
#include <string>
#include <vector>

namespace zovik::shell {

struct TrayMenuItem {
    std::string text;         // empty for a separator
    bool is_default = false;  // run when the icon itself is clicked
    bool separator = false;
};

struct TrayActions {
    std::function<void(const std::string& page)> open_ui;  // the program-name item
    std::function<void()> on_quit;                         // optional, run before the loop stops
    std::function<void()> stop_loop;                       // ends the tray's event loop
};

class TrayController {
  public:
    TrayController(int port, std::string ae_title, TrayActions actions);

    // "{ae_title}  :{port}"
    const std::string& status_text() const { return status_; }
    // "ZOVIK DICOM Gateway ({status})", then the detail line below it when there is one.
    std::string tooltip() const;
    // A second line of the tooltip (what WhatsApp is doing, in the operator's language); empty:
    // none. True when it changed.
    bool set_detail(std::string line);
    const std::vector<TrayMenuItem>& items() const { return items_; }

    // Runs the item at `index` (separators do nothing); the icon's own click runs the default.
    void activate(std::size_t index);
    void activate_default();
    // The exit item: on_quit first (its failure is logged and does not stop the quit), then the
    // loop.
    void quit();
    bool quit_requested() const { return quit_requested_; }

  private:
    std::string status_;
    std::string detail_;
    TrayActions actions_;
    std::vector<TrayMenuItem> items_;
    bool quit_requested_ = false;
};

}  // namespace zovik::shell
