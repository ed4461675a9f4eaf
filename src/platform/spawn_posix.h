#pragma once
// Pieces shared by the POSIX process starters (process_posix.cpp, detached_posix.cpp): what they
// prepare before fork, and the signal reset the child does before execve.
#include <signal.h>

#include <string>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace zovik::platform::spawn_detail {

// This process's environment with the variables of `o.env` set or removed.
inline std::vector<std::string> child_environment(const ProcessOptions& o) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& kv : o.env) overridden = overridden || kv.first == name;
        if (!overridden) env.push_back(std::move(entry));
    }
    for (const auto& kv : o.env)
        if (kv.second) env.push_back(kv.first + "=" + *kv.second);
    return env;
}

// The null-terminated pointer array execve takes; `strings` must outlive it.
inline std::vector<char*> exec_array(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In the child between fork and execve (async-signal-safe): no blocked signals and default
// handlers, whatever the parent's threads had set.
inline void reset_signals_in_child() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
}

}  // namespace zovik::platform::spawn_detail
