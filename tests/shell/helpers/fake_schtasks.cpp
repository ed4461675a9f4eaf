// Plays the Windows task tool for the logon-task tests. FAKE_SCHTASKS_MODE: ok (creates or
// replaces the task), refused (fails with a message on standard error), refused_stdout (the same
// on standard output), refused_silently (exit code 5, no word). Every call appends its arguments,
// joined by '|', as one line to FAKE_SCHTASKS_LOG; the registered tasks are kept in
// FAKE_SCHTASKS_STORE, one "name|command" line each, so that a second registration shows up as a
// replacement.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "args.h"
#include "platform/env.h"

using zovik::platform::get_env;

namespace {

std::vector<std::string> read_lines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(utf8_path(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string value_after(const std::vector<std::string>& args, const std::string& flag) {
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = helper_args(argc, argv);
    std::string joined;
    for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? "|" : "") + args[i];
    if (auto log = get_env("FAKE_SCHTASKS_LOG"))
        std::ofstream(utf8_path(*log), std::ios::app) << joined << "\n";
    const std::string mode = get_env("FAKE_SCHTASKS_MODE").value_or("ok");
    if (mode == "refused") {
        std::fprintf(stderr, "ERROR: Access is denied.\r\n\r\n");
        return 1;
    }
    if (mode == "refused_stdout") {
        std::printf("\r\nERROR: Access is denied.\r\n");
        return 1;
    }
    if (mode == "refused_silently") return 5;
    const std::string name = value_after(args, "/TN");
    const std::string store = get_env("FAKE_SCHTASKS_STORE").value_or("");
    std::vector<std::string> kept;
    for (const auto& line : read_lines(store))
        if (line.rfind(name + "|", 0) != 0) kept.push_back(line);
    const bool create = args.size() > 1 && args[1] == "/Create";
    if (create) kept.push_back(name + "|" + value_after(args, "/TR"));
    if (!store.empty()) {
        std::ofstream out(utf8_path(store), std::ios::trunc);
        for (const auto& line : kept) out << line << "\n";
    }
    std::printf("SUCCESS: The scheduled task \"%s\" has successfully been %s.\r\n", name.c_str(),
                create ? "created" : "deleted");
    return 0;
}
