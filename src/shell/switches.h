#pragma once
// The launch mode and the program's environment switches.
#include <string>
#include <string_view>

#include "platform/env.h"

namespace zovik::shell {

// A switch is on when its value, trimmed, is exactly "1", "yes" or "true" (lower case only).
inline bool switch_value_on(std::string_view value) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = value.find_first_not_of(ws);
    if (b == std::string_view::npos) return false;
    const std::string_view v = value.substr(b, value.find_last_not_of(ws) - b + 1);
    return v == "1" || v == "yes" || v == "true";
}

inline bool env_switch_on(const std::string& name) {
    const auto v = platform::get_env(name);
    return v && switch_value_on(*v);
}

// The compiled program is the packaged build wherever it lives; only ZOVIK_DEV_LAUNCH=1 makes a
// start a development launch (which may elevate and relaunch itself).
inline bool development_launch() {
    return platform::get_env("ZOVIK_DEV_LAUNCH") == std::optional<std::string>("1");
}

}  // namespace zovik::shell
