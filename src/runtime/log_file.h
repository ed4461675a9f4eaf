#pragma once
// An append-only file for the log: every write goes straight to the operating system in one call
// on a handle opened for appending, so lines of several processes never tear each other.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zovik::detail {

// Identity of a file on disk (device and inode, or volume serial and file index).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

class AppendFile {
public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { close(); }

    // Opens (creating when missing) for appending; false with `error` filled on failure.
    bool open(const std::filesystem::path& path, std::string* error = nullptr);
    void close();
    bool is_open() const { return handle_ != -1; }
    bool write(std::string_view data);
    std::optional<FileId> id() const;

private:
    std::intptr_t handle_ = -1;
};

// The identity of the file a path names now; absent when there is none.
std::optional<FileId> file_id(const std::filesystem::path& path);

}  // namespace zovik::detail
