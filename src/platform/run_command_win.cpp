// Windows run_command: CreateProcessW without a console window, the arguments quoted by the
// standard rules, stdout and stderr read through pipes while waiting, the process tree ended
// after the time-out.
#include "platform/run_command.h"

#include "platform/win_spawn.h"

namespace zovik::platform {

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    CommandResult res;
    if (argv.empty() || argv[0].empty()) {
        res.error = "no program given";
        return res;
    }
    win::Spawned child;
    win::Handle out_r, err_r;
    win::Handle job(CreateJobObjectW(nullptr, nullptr));
    {
        std::lock_guard lk(win::spawn_mutex());
        win::Handle out_w, err_w;
        win::Handle in = win::open_nul(true);
        if (!win::make_pipe(out_r, out_w, false) || !win::make_pipe(err_r, err_w, false) || !in) {
            res.error = "cannot create pipes: " + win::error_text(GetLastError());
            return res;
        }
        std::string error;
        if (!win::spawn(win::build_command_line(argv), nullptr, nullptr, nullptr, in.get(), out_w.get(),
                        err_w.get(), CREATE_SUSPENDED, child, error)) {
            res.error = "cannot run " + argv[0] + ": " + error;
            return res;
        }
    }
    // In a job of its own so that a time-out ends whatever it started too.
    if (job && !AssignProcessToJobObject(job.get(), child.process.get())) job.reset();
    ResumeThread(child.thread.get());
    res.started = true;

    std::string out, err;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool exited = false;
    for (;;) {
        win::read_available(out_r, out);
        win::read_available(err_r, err);
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        DWORD slice = static_cast<DWORD>(left < 10 ? left + 1 : 10);
        if (WaitForSingleObject(child.process.get(), slice) == WAIT_OBJECT_0) {
            exited = true;
            break;
        }
    }
    if (!exited) {
        res.timed_out = true;
        if (job) TerminateJobObject(job.get(), 1);
        TerminateProcess(child.process.get(), 1);
        WaitForSingleObject(child.process.get(), 5000);
        res.error = argv[0] + " did not finish within the time-out";
    }
    // What the program wrote before it ended is still in the pipes.
    win::read_available(out_r, out);
    win::read_available(err_r, err);
    DWORD code = 0;
    res.exit_code = GetExitCodeProcess(child.process.get(), &code) ? static_cast<int>(code) : -1;
    res.out = win::console_bytes_to_utf8(out);
    res.err = win::console_bytes_to_utf8(err);
    return res;
}

}  // namespace zovik::platform
