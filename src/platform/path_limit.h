#pragma once
// How long a path the ordinary file calls of the system accept.
#include <cstddef>
#include <filesystem>

namespace zovik::platform {

// The longest path, counted as path_length counts, that opening or renaming a file accepts
// without extended-length syntax: 259 UTF-16 units on Windows (MAX_PATH less the terminator),
// 0 elsewhere, where no limit is reached in practice.
std::size_t max_path_length();

// The length of the path's native form: UTF-16 units on Windows, bytes elsewhere.
inline std::size_t path_length(const std::filesystem::path& p) { return p.native().size(); }

}  // namespace zovik::platform
