/*
 * Shows the control panel on a given page, reusing a running panel if one answers and starting a
 * detached process otherwise.
 */
#include "shell/panel_launch.h"

#include <stdexcept>

#include "platform/detached.h"
#include "runtime/constants.h"
#include "runtime/logger.h"
#include "shell/console.h"
#include "shell/ui_singleton.h"

namespace zovik::shell {

std::vector<std::string> _panel_arguments(const std::string& page) {
    return {"--ui", "--skip-admin", "--no-autostart", "--page", page};
}

long _start_panel(const std::filesystem::path& program, const std::string& page,
                  const std::filesystem::path& working_dir) {
    platform::ProcessOptions o;
    o.program = program;
    o.args = _panel_arguments(page);
    // The page and the admin switch go out both as arguments and as environment variables, so a
    // change to either has to be made in both places.
    o.env = {{"ZOVIK_SKIP_ADMIN", "1"}, {"ZOVIK_UI_PAGE", page}};
    o.working_dir = working_dir;
    std::string error;
    const auto pid = platform::start_detached(o, &error);
    // open_ui does not catch this, so a failed start reaches its caller as an exception.
    if (!pid) throw std::runtime_error(error);
    return *pid;
}

void open_ui(const std::string& page) {
    if (activate_existing_ui(page)) return;
    const long pid = _start_panel(windowless_executable(), page, paths().APP_ROOT);
    get_logger("tray")->info("Control panel started (page {}, pid {})", page, pid);
}

}  // namespace zovik::shell
