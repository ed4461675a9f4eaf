// Calls relaunch_without_console with its own arguments and writes "stayed" on standard output when
// that returned (no relaunch was needed).
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "shell/console.h"

int main(int argc, char** argv) {
    auto args = helper_args(argc, argv);
    args.erase(args.begin());
    zovik::shell::relaunch_without_console(args);
    std::printf("stayed\n");
    return 0;
}
