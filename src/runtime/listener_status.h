#pragma once
// What the running gateway's DICOM listener uses, in a small file beside the settings that the
// control panel reads: the gateway's process id, its port and AE title and, while a move to other
// settings fails, where it should listen and why it cannot. The gateway writes it whole from
// start to stop and removes it at the stop; a file whose process has ended is no gateway.
#include <filesystem>
#include <optional>
#include <string>

namespace zovik {

inline constexpr const char* LISTENER_STATUS_FILE = "listener.json";

struct ListenerStatus {
    long pid = 0;
    int port = 0;
    std::string ae_title;
    // A move the settings ask for that has not succeeded: where, and the reason.
    int wanted_port = 0;
    std::string wanted_ae_title;
    std::string reason;
};

// Writes `status` whole; false (with `error`) when it cannot.
bool write_listener_status(const std::filesystem::path& file, const ListenerStatus& status,
                           std::string* error = nullptr);

// The status of a gateway that runs now; absent when there is no file, it cannot be read, or its
// process has ended.
std::optional<ListenerStatus> read_listener_status(const std::filesystem::path& file);

}  // namespace zovik
