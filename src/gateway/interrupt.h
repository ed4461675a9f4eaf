#pragma once
// The operator's interrupt (Ctrl+C, SIGINT or SIGTERM) as something the run loop can wait for.
#include <chrono>

namespace zovik::gateway {

// Routes the interrupt signals to wait_for_interrupt instead of ending the process. Idempotent.
void install_interrupt_handlers();

// True when an interrupt arrived (before or during the wait); waits at most `timeout`.
bool wait_for_interrupt(std::chrono::milliseconds timeout);

}  // namespace zovik::gateway
