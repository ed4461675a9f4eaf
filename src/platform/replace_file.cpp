// System-independent whole-file reading, the counterpart of write_file_atomic.
#include "platform/replace_file.h"

#include <fstream>
#include <sstream>

namespace zovik::platform {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

}  // namespace zovik::platform
