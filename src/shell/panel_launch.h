#pragma once
// Bringing up the control panel from the gateway: the running panel is asked to show the page,
// otherwise a new panel process is started that lives on its own.
#include <filesystem>
#include <string>
#include <vector>

namespace zovik::shell {

// The panel's arguments: "--ui", "--skip-admin", "--no-autostart", "--page", page.
std::vector<std::string> _panel_arguments(const std::string& page);

// Starts `program` as the panel for `page` in `working_dir`, detached, with ZOVIK_SKIP_ADMIN=1 and
// ZOVIK_UI_PAGE=page in its environment. Gives its process id; throws std::runtime_error when it
// cannot be started.
long _start_panel(const std::filesystem::path& program, const std::string& page,
                  const std::filesystem::path& working_dir);

// Shows the panel on `page`: the running one when there is one, else a new one (this program's
// console-less executable in the program folder).
void open_ui(const std::string& page = "dashboard");

}  // namespace zovik::shell
