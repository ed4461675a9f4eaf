#pragma once
// The record of one conversion; it travels from the converter through the watcher to the
// conversion callback, the dispatcher and the jobs log.
#include <optional>
#include <string>

namespace zovik {

struct ConversionResult {
    std::optional<std::string> jpg;
    std::optional<std::string> pdf;
    std::optional<std::string> patient_id;
    std::optional<std::string> patient_name;
    std::optional<std::string> study_date;
    std::optional<std::string> study_time;
    std::optional<std::string> unique_id;
    std::string status = "error";  // "ok", "skipped" or "error"
    std::string message;
    std::string source_file;  // set by the watcher
    // With status "error": the file can never convert (not DICOM, no pixel data), so trying it
    // again is pointless.
    bool permanent_failure = false;
    // With status "error": the output could not be written for a cause that may pass (no space
    // left, an I/O error, a locked file), so the file waits and is tried again later.
    bool transient_failure = false;
};

}  // namespace zovik
