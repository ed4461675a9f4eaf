#pragma once
// Programs started to live on their own: the parent never waits for them and they outlive it.
#include <optional>
#include <string>

#include "platform/process.h"

namespace zovik::platform {

// Starts `options.program` (empty: this program's own executable) with its arguments, environment
// overrides and working folder, standard streams on the null device and no other inherited
// handle. On POSIX the program runs in a session of its own and is not our child (no zombie, no
// terminal signals); on Windows it gets no console window and no kill-on-close job. The pipe and
// stream fields of `options` are ignored. Gives the process id, or absent with `error` filled.
std::optional<long> start_detached(const ProcessOptions& options, std::string* error = nullptr);

}  // namespace zovik::platform
