#pragma once
// The file the watcher is converting, kept in a small JSON file in the data folder for the
// length of each conversion. A process that dies inside the converter (a decoder fault, the
// system killing it for memory) leaves the record behind; the next start moves that file to the
// failed folder instead of converting it again, so one file cannot crash-loop the gateway.
#include <filesystem>
#include <optional>

namespace zovik {

class ConvertingRecord {
  public:
    // `record_file` empty: "converting.json" in the data folder.
    explicit ConvertingRecord(std::filesystem::path record_file = {});

    // Writes the record whole (temporary file, then rename). False when it cannot be written;
    // the conversion goes on unguarded then, with a warning.
    bool set(const std::filesystem::path& file);
    // Removes the record.
    void clear();
    // The file named by a record left on disk, if any (a broken record names nothing).
    std::optional<std::filesystem::path> left_over() const;

    const std::filesystem::path& path() const { return record_file_; }

  private:
    std::filesystem::path record_file_;
};

}  // namespace zovik
