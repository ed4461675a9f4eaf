#pragma once
// Names the calling thread for debuggers and process listings. Linux keeps at most 15 bytes of a
// thread name, so longer names are cut there; Windows keeps the whole name.
#include <string>

namespace zovik::platform {

void set_current_thread_name(const std::string& name);

}  // namespace zovik::platform
