#pragma once
// Process-wide logging: one configuration per process (a file sink shared by up to three processes
// with midnight rotation, plus standard error). Modules log through their own named logger; the
// name never appears in the line.
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zovik {

// Configures the process's logging once; later calls return the named logger unchanged.
// log_dir empty means LOG_DIR of the data locations.
std::shared_ptr<spdlog::logger> setup_logger(const std::string& name = "ZOVIK DICOM Gateway",
                                             const std::filesystem::path& log_dir = {},
                                             spdlog::level::level_enum level = spdlog::level::info);

// The module's named logger, sharing the process's sinks (created on first use). Before
// setup_logger it writes to standard error only.
std::shared_ptr<spdlog::logger> get_logger(const std::string& module);

// The line layout "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" (local time).
std::unique_ptr<spdlog::formatter> make_log_formatter();

// The failure's trace: its type and message, then every nested failure, one per line.
// Empty for a null pointer.
std::string exception_trace(std::exception_ptr ep);

// Logs `message` and then the trace of the exception being handled (type, message, nested
// exceptions). Call it inside a catch block; outside one it logs the message alone.
void log_with_trace(spdlog::logger& log, spdlog::level::level_enum level, const std::string& message);

}  // namespace zovik
