#pragma once
// Whole-file replacement: write a temporary file in the same folder, flush it, rename it over the
// target. A reader sees the old content or the new one, never half a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zovik::platform {

// Renames `source` over `target` (MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows).
bool replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                  std::string* error = nullptr);

// Writes `content` to `target` through a temporary file and replace_file. Creates the parent
// folder. On failure returns false, leaves the old target untouched and fills `error`.
bool write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::string* error = nullptr);

// The whole content of `path` as bytes; empty when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace zovik::platform
