// POSIX opener: xdg-open with the target as its one argument (no shell).
#include "platform/opener.h"

#include "platform/process.h"

namespace zovik::platform {

bool open_with_system(const std::string& target) {
    if (target.empty()) return false;
    ProcessOptions o;
    o.program = "xdg-open";
    o.args = {target};
    o.out = ChildStream::null;
    o.err = ChildStream::null;
    auto p = Process::start(o);
    if (!p) return false;
    // xdg-open normally hands the target over and ends at once with its verdict. Where it runs the
    // handler in the foreground instead, a handler still running after a while has been accepted;
    // it is left running (and reaped when it ends).
    auto code = p->wait(std::chrono::seconds(10));
    return !code || *code == 0;
}

}  // namespace zovik::platform
