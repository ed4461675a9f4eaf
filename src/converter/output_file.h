#pragma once
// An output file of the converter, written whole: the bytes go to a temporary file in the target's
// folder, which replaces the target only once everything is written. A failure leaves an earlier
// file of the same name untouched and no partial file behind. Failures raise with the path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "platform/path_limit.h"

namespace zovik {

// Longest output name stem, in UTF-8 bytes: with its extension (and on Windows its folder) the
// name stays well within the 255-byte name limit of the file systems.
inline constexpr std::size_t kMaxStemBytes = 200;

// The stem budget for files written into these folders: kMaxStemBytes, or less where the system
// limits the length of a whole path (path_limit, 0 for none; Windows) and the longest folder
// leaves less room.
std::size_t stem_budget(std::initializer_list<std::filesystem::path> folders,
                        std::size_t path_limit = platform::max_path_length());

// An output that could not be written. `transient()` when the cause may pass by itself (no space
// left, a quota, an I/O error, a file locked by another program): the conversion is worth trying
// again later.
class OutputWriteError : public std::runtime_error {
  public:
    OutputWriteError(const std::string& message, bool transient)
        : std::runtime_error(message), transient_(transient) {}
    bool transient() const { return transient_; }

  private:
    bool transient_;
};

// Whether a write that failed with this errno value may succeed later.
bool is_transient_write_error(int err);

class OutputFile {
  public:
    // Creates the parent folder and opens a fresh temporary file beside the target.
    explicit OutputFile(const std::filesystem::path& path);
    // Removes the temporary file when commit() was not reached.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view bytes);
    // Closes the temporary file and renames it over the target.
    void commit();
    std::uint64_t position() const { return written_; }

  private:
    [[noreturn]] void fail(const char* what, int err);
    void discard();
    std::filesystem::path path_;
    std::filesystem::path temp_;
    std::ofstream out_;
    std::uint64_t written_ = 0;
    bool pending_ = false;  // a temporary file exists that nobody has renamed or removed
};

}  // namespace zovik
