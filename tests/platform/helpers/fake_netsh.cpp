// Plays netsh's "advfirewall firewall show rule" and "add rule" for the firewall tests.
// FAKE_NETSH_MODE: exists (show lists a rule with FAKE_NETSH_PORT), absent (show finds nothing,
// add succeeds), refused (add fails with a message on standard error), refused_stdout (the same
// on standard output), hang (sleeps). Every call appends its arguments, joined by '|', as one
// line to the file FAKE_NETSH_LOG.
#include "args.h"
#include "platform/env.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using zovik::platform::get_env;

int main(int argc, char** argv) {
    auto args = helper_args(argc, argv);
    std::string joined;
    for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? "|" : "") + args[i];
    if (auto log = get_env("FAKE_NETSH_LOG"))
        std::ofstream(utf8_path(*log), std::ios::app) << joined << "\n";
    const std::string mode = get_env("FAKE_NETSH_MODE").value_or("absent");
    if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    const bool show = args.size() > 4 && args[3] == "show";
    const bool add = args.size() > 4 && args[3] == "add";
    if (show) {
        if (mode == "exists") {
            std::printf("\nRule Name:                            %s\n",
                        args.size() > 5 ? args[5].substr(5).c_str() : "");
            std::printf("----------------------------------------------------------------------\n");
            std::printf("Enabled:                              Yes\nDirection:                            In\n");
            std::printf("LocalPort:                            %s\nAction:                               Allow\nOk.\n\n",
                        get_env("FAKE_NETSH_PORT").value_or("0").c_str());
            return 0;
        }
        std::printf("No rules match the given criteria.\n");
        return 1;
    }
    if (add) {
        if (mode == "refused") {
            std::fprintf(stderr, "  The requested operation requires elevation (Run as administrator).  \n\n");
            return 1;
        }
        if (mode == "refused_stdout") {
            std::printf("\nThe requested operation requires elevation (Run as administrator).\n\n");
            return 1;
        }
        std::printf("Ok.\n\n");
        return 0;
    }
    std::fprintf(stderr, "unexpected command\n");
    return 3;
}
