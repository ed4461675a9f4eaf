// Plays PowerShell's "Get-Printer | ForEach-Object { $_.Name }" for the printer-listing tests.
// FAKE_PS_MODE: list (prints names with blank lines, spaces, CRLF and a repeat), fail (exits 1
// with a message on standard error), hang (sleeps). Other arguments than the expected three make
// it exit 3.
#include <chrono>
#include <cstdio>
#include <thread>

#include "args.h"
#include "platform/env.h"

using zovik::platform::get_env;

int main(int argc, char** argv) {
    auto args = helper_args(argc, argv);
    if (args.size() != 4 || args[1] != "-NoProfile" || args[2] != "-Command" ||
        args[3] != "Get-Printer | ForEach-Object { $_.Name }") {
        std::fprintf(stderr, "unexpected command\n");
        return 3;
    }
    const std::string mode = get_env("FAKE_PS_MODE").value_or("list");
    if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (mode == "fail") {
        std::fprintf(stderr, "Get-Printer : The spooler service is not reachable.\n");
        return 1;
    }
    std::fputs("Office Laser\r\n\r\n  Microsoft Print to PDF  \r\nOffice Laser\r\nمكتب\r\n",
               stdout);
    return 0;
}
