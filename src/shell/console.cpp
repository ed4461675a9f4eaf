#include "shell/console.h"

#include <cstdlib>
#include <system_error>

#include "platform/desktop.h"
#include "platform/detached.h"
#include "platform/env.h"
#include "runtime/logger.h"
#include "shell/switches.h"

namespace zovik::shell {

namespace fs = std::filesystem;

fs::path _windowless_variant(const fs::path& exe, bool windows) {
    if (!windows || exe.empty()) return exe;
    const std::string stem = exe.stem().string();
    if (stem.empty() || stem.back() == 'w' || stem.back() == 'W') return exe;
    // Put together as paths: a std::string turned back into a path is read in the ANSI code page
    // on Windows, which would garble a name with other letters.
    fs::path variant = exe.parent_path() / exe.stem();
    variant += "w";
    variant += exe.extension();
    std::error_code ec;
    return fs::is_regular_file(variant, ec) ? variant : exe;
}

fs::path windowless_executable() {
    std::error_code ec;
    fs::path exe = platform::executable_path();
    const fs::path resolved = fs::weakly_canonical(exe, ec);
    if (!ec && !resolved.empty()) exe = resolved;
    return _windowless_variant(exe, platform::is_windows());
}

void relaunch_without_console(const std::vector<std::string>& args) {
    if (!platform::is_windows() || !development_launch() || env_switch_on(WINDOWLESS_MARKER))
        return;
    const fs::path target = windowless_executable();
    std::error_code ec;
    if (fs::equivalent(target, platform::executable_path(), ec) ||
        target == platform::executable_path())
        return;
    platform::ProcessOptions o;
    o.program = target;
    o.args = args;
    o.env = {{WINDOWLESS_MARKER, "1"}};
    o.working_dir = platform::executable_path().parent_path();
    std::string error;
    if (!platform::start_detached(o, &error)) {
        // Nothing replaces us: carry on in this process with its console.
        get_logger("console")->warn("Could not relaunch without a console: {}", error);
        return;
    }
    std::exit(0);
}

void hide_console_window() {
    if (!platform::is_windows()) return;
    platform::hide_own_console_window();
}

}  // namespace zovik::shell
