/*
 * Turns an uncaught exception into something the operator can read, then ends the process. The
 * terminate handler passes the exception to _early_crash_hook, which writes boot.log, then the
 * gateway log, and shows an error box if start-up was not yet complete. The two log steps have
 * separate try blocks, so a failure in the first does not stop the second. Two atomics carry the
 * state: whether start-up is over, and what to release before the box.
 */
#include "runtime/crash_hook.h"

#include "platform/console.h"
#include "platform/env.h"
#include "runtime/constants.h"
#include "runtime/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zovik {
namespace {

std::atomic<bool> g_started{false};
std::atomic<void (*)()> g_before_box{nullptr};

std::string failure_text(std::exception_ptr failure) {
    if (!failure) return "Terminated without an active exception.";
    return exception_trace(failure);
}

std::string failure_message(std::exception_ptr failure) {
    // Terminate can be called with no exception in flight, and rethrowing a null pointer is
    // undefined, so this test must come first.
    if (!failure) return "terminate called without an active exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

[[noreturn]] void on_terminate() {
    const std::exception_ptr failure = std::current_exception();
    _early_crash_hook(failure);
    // The default handling: the trace on standard error, then an abnormal end.
    try {
        const std::string text = failure_text(failure) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
#ifdef _WIN32
    // abort() may put up the C runtime's own box, which nobody closes after start-up.
    std::_Exit(3);
#else
    std::abort();
#endif
}

}  // namespace

std::filesystem::path crash_log_folder() {
    LocationInputs in = platform_location_inputs();
    // Dropping the project root keeps boot.log in the per-user folder even for a development
    // launch.
    if (in.windows) {
        in.dev_project_root.reset();
        return default_data_dir(in);
    }
    // Calling paths() here could re-enter its static initialiser if the failure happened inside
    // it, so this just looks at what is already resolved.
    if (const DataLocations* resolved = paths_if_resolved()) return resolved->DATA_DIR;
    return default_data_dir(in);
}

void _early_crash_hook(std::exception_ptr failure) {
    try {
        const std::string text = failure_text(failure);
        const std::filesystem::path folder = crash_log_folder();
        platform::create_private_dirs(folder);
        {
            // Truncation leaves the latest failure alone in the file, and the inner scope closes
            // it before the logger is touched.
            std::ofstream out(folder / "boot.log", std::ios::binary | std::ios::trunc);
            out << text << "\n";
        }
    } catch (...) {
    }
    try {
        // The log too, where the operator reads what happened before.
        auto log = get_logger("gateway");
        log->critical("The program ended after an uncaught failure:\n{}", failure_text(failure));
        log->flush();
    } catch (...) {
    }
    if (!startup_complete()) show_startup_failure("Startup failed / فشل التشغيل:\n" + failure_message(failure));
}

void mark_startup_complete() { g_started.store(true); }
bool startup_complete() { return g_started.load(); }

void set_before_fatal_box(void (*release)()) { g_before_box.store(release); }

void show_startup_failure(const std::string& message) {
    try {
        // The exchange takes the function out as it reads it, so it runs at most once even if two
        // threads fail together.
        if (void (*release)() = g_before_box.exchange(nullptr)) release();
        platform::show_fatal_error(message);
    } catch (...) {
    }
}

void install_crash_hook() { std::set_terminate(on_terminate); }

}  // namespace zovik
