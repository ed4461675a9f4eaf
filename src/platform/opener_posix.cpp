// POSIX opener: xdg-open with the target as its one argument (no shell).
#include "platform/opener.h"

#include "platform/run_command.h"

namespace zovik::platform {

bool open_with_system(const std::string& target) {
    if (target.empty()) return false;
    // xdg-open returns once the handler has been started (or refused); a desktop that hangs it is
    // given up on after a while rather than blocking the caller for ever.
    CommandResult r = run_command({"xdg-open", target}, std::chrono::seconds(15));
    return r.started && !r.timed_out && r.exit_code == 0;
}

}  // namespace zovik::platform
