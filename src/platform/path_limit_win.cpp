#include <windows.h>

#include "platform/path_limit.h"

namespace zovik::platform {

// Without a long-path-aware manifest and the system-wide opt-in, CreateFileW and MoveFileExW
// refuse paths of MAX_PATH units and more (the terminator counts).
std::size_t max_path_length() { return MAX_PATH - 1; }

}  // namespace zovik::platform
