// Started by the shell tests in place of the program: writes what it was started with to the file
// named by SHELL_RECORD_FILE (a temporary file renamed into place, so the test never reads half of
// it), one "key=hex value" line each: every argument, the working folder, ZOVIK_SKIP_ADMIN,
// ZOVIK_UI_PAGE, ZOVIK_WINDOWLESS, and on POSIX its session id. Then it stays alive for
// SHELL_RECORD_LINGER_MS milliseconds.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "args.h"
#include "platform/env.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using zovik::platform::get_env;

int main(int argc, char** argv) {
    const auto file = get_env("SHELL_RECORD_FILE");
    if (!file) return 2;
    const auto args = helper_args(argc, argv);
    {
        std::ofstream out(utf8_path(*file + ".part"), std::ios::trunc | std::ios::binary);
        for (size_t i = 1; i < args.size(); ++i) out << "arg=" << to_hex(args[i]) << "\n";
        out << "cwd=" << to_hex(path_utf8(std::filesystem::current_path())) << "\n";
        out << "ZOVIK_SKIP_ADMIN=" << to_hex(get_env("ZOVIK_SKIP_ADMIN").value_or("<unset>"))
            << "\n";
        out << "ZOVIK_UI_PAGE=" << to_hex(get_env("ZOVIK_UI_PAGE").value_or("<unset>")) << "\n";
        out << "ZOVIK_WINDOWLESS=" << to_hex(get_env("ZOVIK_WINDOWLESS").value_or("<unset>"))
            << "\n";
#ifndef _WIN32
        out << "session=" << to_hex(std::to_string(::getsid(0))) << "\n";
#endif
    }
    std::error_code ec;
    std::filesystem::rename(utf8_path(*file + ".part"), utf8_path(*file), ec);
    const int linger = std::stoi(get_env("SHELL_RECORD_LINGER_MS").value_or("0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    return 0;
}
