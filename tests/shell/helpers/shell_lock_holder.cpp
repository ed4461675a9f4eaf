// Takes the gateway lock of the data folder given as its argument, writes "locked" or "busy" on
// standard output, then holds the lock until its standard input closes.
#include <iostream>
#include <string>

#include "shell/ui_singleton.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool locked = zovik::shell::_acquire_gateway_lock(argv[1]);
    std::cout << (locked ? "locked" : "busy") << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
