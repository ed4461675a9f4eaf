/*
 * Console control events set a flag and signal an event object that wait_for_interrupt sleeps on.
 * The system runs the handler on a separate thread, hence the atomic flag.
 */
#include "gateway/interrupt.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace zovik::gateway {
namespace {

std::atomic<bool> g_interrupted{false};
HANDLE g_event = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        g_interrupted.store(true);
        if (g_event) SetEvent(g_event);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void install_interrupt_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Manual-reset and initially unsignalled: once set it stays set, so an interrupt arriving
        // just before the wait still ends it immediately.
        g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(on_console_event, TRUE);
    });
}

bool wait_for_interrupt(std::chrono::milliseconds timeout) {
    if (g_interrupted.load()) return true;
    if (g_event) {
        WaitForSingleObject(g_event, static_cast<DWORD>(timeout.count()));
    } else {
        Sleep(static_cast<DWORD>(timeout.count()));
    }
    return g_interrupted.load();
}

}  // namespace zovik::gateway
