#pragma once
// The gateway and control-panel roles: the command line, then the gateway's start-up stages, its
// run loop and the ordered shutdown.
#include <string>
#include <vector>

namespace zovik {

// `argv` without the program name. Returns the process's exit code: 0 normal end, 1 start-up
// failure, 2 usage error.
int main(const std::vector<std::string>& argv);

}  // namespace zovik
