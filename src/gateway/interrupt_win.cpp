// The operator's interrupt on Windows: Ctrl+C and Ctrl+Break, and the ends that do not wait for
// anybody — the console window closed, the user logging off, Windows shutting down. For those
// the process is ended as soon as the handler returns, so the handler waits for the run loop's
// ordered stop (confirm_stopped) within the time Windows gives. Logoff and shutdown reach a
// program without a console only as WM_QUERYENDSESSION / WM_ENDSESSION on a top-level window:
// a hidden one of its own, on a thread of its own, receives them.
#include "gateway/interrupt.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace zovik::gateway {
namespace {

// Windows ends a console process 5 s after CTRL_CLOSE_EVENT (and about as soon after logoff or
// shutdown); the stop is given a little less.
constexpr DWORD STOP_WAIT_MS = 4500;
constexpr wchar_t SESSION_WINDOW_CLASS[] = L"ZovikGatewaySessionWindow";

std::atomic<bool> g_interrupted{false};
HANDLE g_event = nullptr;
HANDLE g_stopped = nullptr;

// Asks the run loop to stop; with `wait`, returns once it confirmed the stop (or the time is up).
void request_stop(bool wait) {
    g_interrupted.store(true);
    if (g_event) SetEvent(g_event);
    if (wait && g_stopped) WaitForSingleObject(g_stopped, STOP_WAIT_MS);
}

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            request_stop(false);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            request_stop(true);
            return TRUE;
        default:
            return FALSE;
    }
}

LRESULT CALLBACK session_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;  // never holds up the logoff; the stop comes with WM_ENDSESSION
        case WM_ENDSESSION:
            if (wparam) request_stop(true);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

void run_session_window() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW cls{};
    cls.lpfnWndProc = session_window_proc;
    cls.hInstance = instance;
    cls.lpszClassName = SESSION_WINDOW_CLASS;
    if (!RegisterClassW(&cls)) return;
    // Top-level (a message-only window gets no session messages), never shown.
    HWND window = CreateWindowExW(0, SESSION_WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, nullptr);
    if (window == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

void install_interrupt_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(on_console_event, TRUE);
        std::thread(run_session_window).detach();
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

void confirm_stopped() {
    if (g_stopped) SetEvent(g_stopped);
}

bool _console_event(unsigned long type) { return on_console_event(type) != FALSE; }

}  // namespace zovik::gateway
