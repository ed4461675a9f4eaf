#pragma once
// UTF-8 text <-> filesystem paths, the same on every platform.
#include <filesystem>
#include <string>
#include <string_view>

namespace zovik {

inline std::filesystem::path utf8_path(std::string_view s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string path_utf8(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace zovik
