#pragma once
// The file the watcher is converting, kept in a small JSON file in the data folder for the
// length of each conversion. A process that dies inside the converter (a decoder fault, the
// system killing it for memory) leaves the record behind. The next start converts that file once
// more, counting the run that died; a file that was being converted in two runs that died goes
// to the failed folder instead, so one file cannot crash-loop the gateway.
#include <filesystem>
#include <optional>

namespace zovik {

class ConvertingRecord {
  public:
    // `record_file` empty: "converting.json" in the data folder.
    explicit ConvertingRecord(std::filesystem::path record_file = {});

    struct LeftOver {
        std::filesystem::path file;
        int interrupted_runs = 0;  // runs that died while converting it, the last one included
    };

    // Writes the record whole (temporary file, then rename), carrying the count of runs that
    // died on `file` (see carry). False when it cannot be written; the conversion goes on
    // unguarded then, with a warning.
    bool set(const std::filesystem::path& file);
    // The next set() of `left.file` records its count, so a second death on it is seen.
    void carry(LeftOver left) { carried_ = std::move(left); }
    // Removes the record.
    void clear();
    // The file named by a record left on disk, if any (a broken record names nothing).
    std::optional<LeftOver> left_over() const;

    const std::filesystem::path& path() const { return record_file_; }

  private:
    std::filesystem::path record_file_;
    std::optional<LeftOver> carried_;
};

}  // namespace zovik
