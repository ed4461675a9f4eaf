#pragma once
// The console way to link the Telegram chat of the default Telegram contact, for sites without
// a desktop: print the bot's start link with a one-time code, wait for the recipient's /start
// and store the chat on the contact. It runs beside a running gateway (whose poller then checks
// the code) or alone (it polls itself).
#include "runtime/cli.h"

namespace zovik::gateway {

// 0 when a chat was linked; 1 when there is no token, the bot cannot be reached, the link
// expired or the operator interrupted the wait.
int run_telegram_link(const GatewayOptions& options);

}  // namespace zovik::gateway
