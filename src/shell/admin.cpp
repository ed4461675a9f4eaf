/*
 * Replaces a Windows development launch that lacks administrator rights with an elevated copy of
 * itself. ensure_windows_admin gathers the facts, _elevation_check turns them into a verdict
 * without touching the system, and _relaunch_elevated starts the copy and yields the exit status.
 * Call it before other work starts, because the elevating path ends in std::exit and does not
 * return.
 */
#include "shell/admin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/run_command.h"
#include "shell/console.h"
#include "shell/switches.h"

namespace zovik::shell {

bool is_windows_admin() { return !platform::is_windows() || platform::is_user_an_admin(); }

ElevationCheck _elevation_check(const ElevationInputs& in, const std::vector<std::string>& args) {
    if (!in.windows) return ElevationCheck::not_windows;
    // The installed program never elevates itself: the DICOM port needs no administrator rights.
    if (!in.development) return ElevationCheck::packaged_build;
    if (in.skip_env) return ElevationCheck::skip_env;
    // Matches the whole argument, so "--skip-admin=1" does not count.
    if (std::find(args.begin(), args.end(), "--skip-admin") != args.end())
        return ElevationCheck::skip_argument;
    if (in.admin) return ElevationCheck::already_admin;
    return ElevationCheck::elevate;
}

std::string _elevation_parameters(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) {
        if (!line.empty()) line.push_back(' ');
        line += platform::quote_windows_argument(a);
    }
    return line;
}

namespace {

void write_stderr(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

int _relaunch_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& working_dir) {
    const auto r = platform::shell_execute_runas(program, _elevation_parameters(args), working_dir);
    if (!r.called) {
        write_stderr(ELEVATION_UNAVAILABLE);
        return 1;
    }
    // ShellExecute reports success with a value above 32; 32 and below are error codes, including
    // the one for a refused prompt.
    if (r.code <= 32) {
        write_stderr(ELEVATION_DECLINED);
        return 1;
    }
    return 0;
}

void ensure_windows_admin(const std::vector<std::string>& args) {
    ElevationInputs in;
    in.windows = platform::is_windows();
    in.development = development_launch();
    in.skip_env = env_switch_on("ZOVIK_SKIP_ADMIN");
    // in.admin is still false here, so this first pass can return `elevate` for a process that
    // already has the rights. The second pass, with the real answer, decides.
    if (_elevation_check(in, args) != ElevationCheck::elevate) return;
    // The token is asked for only when every other check would elevate.
    in.admin = is_windows_admin();
    if (_elevation_check(in, args) != ElevationCheck::elevate) return;
    // The copy gets the same arguments, so a switch given to this launch also holds for the
    // elevated one.
    std::exit(_relaunch_elevated(windowless_executable(), args,
                                 platform::executable_path().parent_path()));
}

}  // namespace zovik::shell
