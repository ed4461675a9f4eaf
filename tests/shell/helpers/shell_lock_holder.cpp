// Takes the gateway lock of the data folder given as its argument, writes "locked" or "busy" on
// standard output, then holds the lock until its standard input closes.
#include <iostream>
#include <string>

#include "args.h"
#include "shell/ui_singleton.h"

int main(int argc, char** argv) {
    // The folder as UTF-8 (on Windows from the wide command line: a user name may have letters
    // outside the ANSI code page).
    const auto args = helper_args(argc, argv);
    if (args.size() < 2) return 2;
    const bool locked = zovik::shell::_acquire_gateway_lock(utf8_path(args[1]));
    std::cout << (locked ? "locked" : "busy") << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
