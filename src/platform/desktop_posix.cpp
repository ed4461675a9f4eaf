// Off Windows there is no administrator token, no UAC prompt, no console window of our own and no
// window search: the answers of such a system.
#include <unistd.h>

#include "platform/desktop.h"

namespace zovik::platform {

bool is_user_an_admin() { return ::geteuid() == 0; }

ShellExecuteResult shell_execute_runas(const std::filesystem::path&, const std::string&,
                                       const std::filesystem::path&) {
    return {false, 0, "elevation through the shell is only available on Windows"};
}

ConsoleWindow hide_own_console_window() { return ConsoleWindow::none; }

bool set_app_user_model_id(const std::string&) { return false; }

bool focus_window_with_title_containing(const std::string&) { return false; }

bool focus_window_titled(const std::string&) { return false; }

}  // namespace zovik::platform
