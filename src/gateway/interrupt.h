#pragma once
// The operator's interrupt (Ctrl+C, SIGINT or SIGTERM; on Windows also the console closed, logoff
// and shutdown) as something the run loop can wait for.
#include <chrono>

namespace zovik::gateway {

// Routes the interrupt signals to wait_for_interrupt instead of ending the process. Idempotent.
void install_interrupt_handlers();

// True when an interrupt arrived (before or during the wait); waits at most `timeout`.
bool wait_for_interrupt(std::chrono::milliseconds timeout);

// The run loop has finished its ordered stop: an end that waits for it (console closed, logoff,
// shutdown on Windows) may now let the process go.
void confirm_stopped();

#ifdef _WIN32
// The console control handler itself (CTRL_C_EVENT, CTRL_CLOSE_EVENT, ...), for tests.
bool _console_event(unsigned long type);
#endif

}  // namespace zovik::gateway
