// Windows: a Process without a kill-on-close job already outlives us once its handles are closed.
#include "platform/detached.h"

namespace zovik::platform {

std::optional<long> start_detached(const ProcessOptions& options, std::string* error) {
    ProcessOptions o = options;
    o.pipe_stdin = false;
    o.out = ChildStream::null;
    o.err = ChildStream::null;
    o.kill_with_parent = false;
    auto child = Process::start(o, error);
    if (!child) return std::nullopt;
    return child->pid();  // closing the handles leaves the process running
}

}  // namespace zovik::platform
