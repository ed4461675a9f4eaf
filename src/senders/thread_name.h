#pragma once
// Names the calling thread for debuggers and process listings (at most 15 characters show on
// Linux).
namespace zovik {

void set_current_thread_name(const char* name);

}  // namespace zovik
