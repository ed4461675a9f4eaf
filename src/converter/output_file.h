#pragma once
// A file written front to back for an output of the converter; failures raise with the path.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace zovik {

class OutputFile {
  public:
    // Creates the parent folder and opens the file for writing, replacing an existing one.
    explicit OutputFile(const std::filesystem::path& path);
    void write(std::string_view bytes);
    void close();
    std::uint64_t position() const { return written_; }

  private:
    void fail(const char* what) const;
    std::filesystem::path path_;
    std::ofstream out_;
    std::uint64_t written_ = 0;
};

}  // namespace zovik
