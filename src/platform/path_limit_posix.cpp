#include "platform/path_limit.h"

namespace zovik::platform {

// PATH_MAX (4096 bytes on Linux) is far beyond any output path the program builds.
std::size_t max_path_length() { return 0; }

}  // namespace zovik::platform
