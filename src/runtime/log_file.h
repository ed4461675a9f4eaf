#pragma once
// An append-only file for the log: every write goes straight to the operating system in one call
// on a handle opened for appending, so lines of several processes never tear each other.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zovik::detail {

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

private:
    std::intptr_t handle_ = -1;
};

}  // namespace zovik::detail
