// Process entry: the crash hook, the working folder and the data locations, then the gateway or
// control-panel role.
#include "gateway/gateway.h"
#include "platform/console.h"
#include "platform/env.h"
#include "runtime/constants.h"
#include "runtime/crash_hook.h"
#include "senders/whatsapp_worker.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

int main(int argc, char** argv) {
    zovik::install_crash_hook();
    zovik::platform::use_utf8_console();
    const zovik::DataLocations& locations = zovik::paths();
    if (!locations.DATA_DIR_PROBLEM.empty()) {
        std::fprintf(stderr, "%s\n", locations.DATA_DIR_PROBLEM.c_str());
        zovik::platform::show_fatal_error(std::string("Startup failed / فشل التشغيل:\n") +
                                          locations.DATA_DIR_PROBLEM);
        return 1;
    }
    std::error_code ec;
    std::filesystem::current_path(locations.APP_ROOT, ec);
    // The WhatsApp worker child runs only its own entry.
    if (zovik::is_whatsapp_worker(argc, argv)) return zovik::run_whatsapp_worker();

    const std::vector<std::string> args = zovik::platform::program_arguments(argc, argv);
    // A failure that escapes goes to the crash hook: boot.log, the log, and during start-up the
    // error box (after the single-instance lock is given up).
    return zovik::main(args);
}
