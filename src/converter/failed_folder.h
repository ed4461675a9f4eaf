#pragma once
// Files that cannot be converted end in the `failed` folder of the data folder: moved whole, never
// deleted, logged once at error level and recorded as an "error" job, so the operator sees them
// and the watcher stops trying them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "converter/conversion_result.h"

namespace zovik {

// Receives the "error" record of a file moved to the failed folder (the gateway writes it as a
// job row).
using FailedRecorder = std::function<void(const ConversionResult&)>;

// "failed" in the data folder.
std::filesystem::path failed_folder();

// Moves `file` whole into `folder` (empty: failed_folder(), created when missing), under its own
// name or, when that is taken, the name with a counter before the extension. Logs ERROR
// "Moved %s to the failed folder (%s): %s" with the file name, the reason and the new path, then
// calls `record` (when set) with status "error", message = reason and source_file = the new
// path. `known` fills the patient and study fields of the record when the caller has them.
// Returns the new path; when the file cannot be moved it stays where it is, an ERROR line says
// why and the result is empty (nothing is recorded then).
std::optional<std::filesystem::path> move_to_failed(const std::filesystem::path& file,
                                                    const std::string& reason,
                                                    const FailedRecorder& record = {},
                                                    const ConversionResult& known = {},
                                                    const std::filesystem::path& folder = {});

}  // namespace zovik
