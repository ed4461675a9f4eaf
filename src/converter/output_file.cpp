#include "converter/output_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "converter/path_text.h"

namespace zovik {

OutputFile::OutputFile(const std::filesystem::path& path) : path_(path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) fail("Cannot open");
}

void OutputFile::write(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) fail("Cannot write");
    written_ += bytes.size();
}

void OutputFile::close() {
    out_.close();
    if (!out_) fail("Cannot write");
}

void OutputFile::fail(const char* what) const {
    const int err = errno;
    throw std::runtime_error(std::string(what) + " " + path_utf8(path_) +
                             (err ? ": " + std::string(std::strerror(err)) : ""));
}

}  // namespace zovik
