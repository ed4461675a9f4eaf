#include "converter/output_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "converter/path_text.h"
#include "platform/process.h"
#include "platform/replace_file.h"

namespace zovik {
namespace {

// The temporary name is short and of fixed length, whatever the target's name: it never needs
// more room than the target itself.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    const std::string name =
        fmt::format(".zovik-{:x}-{:x}.tmp", platform::current_process_id(), counter.fetch_add(1));
    return target.parent_path() / name;
}

// ".jpg" and ".pdf", and the folder separator before the name.
constexpr std::size_t kExtensionAndSeparator = 5;

}  // namespace

bool is_transient_write_error(int err) {
    switch (err) {
        case ENOSPC:
        case EFBIG:  // a file size limit or quota in effect
        case EIO:
        case EAGAIN:
        case EBUSY:
        case EINTR:
        case EROFS:  // a disk remounted read-only after errors
        case EACCES:  // a file locked by another program (Windows reports a sharing violation so)
#ifdef EDQUOT
        case EDQUOT:
#endif
#ifdef ETXTBSY
        case ETXTBSY:
#endif
            return true;
        default:
            return false;
    }
}

std::size_t stem_budget(std::initializer_list<std::filesystem::path> folders, std::size_t limit) {
    if (limit == 0) return kMaxStemBytes;
    std::size_t longest = 0;
    for (const auto& folder : folders) {
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(folder, ec);
        longest = std::max(longest, platform::path_length(ec ? folder : full));
    }
    // A UTF-8 stem is never shorter in bytes than in UTF-16 units, so a byte budget that fits the
    // path limit fits it on the system's own terms too.
    const std::size_t used = longest + kExtensionAndSeparator;
    return std::min(kMaxStemBytes, limit > used ? limit - used : 0);
}

OutputFile::OutputFile(const std::filesystem::path& path)
    : path_(path), temp_(temporary_beside(path)) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec && !std::filesystem::is_directory(path.parent_path()))
            throw OutputWriteError(fmt::format("Cannot create the folder {}: {}",
                                               path_utf8(path.parent_path()), ec.message()),
                                   is_transient_write_error(ec.value()));
    }
    errno = 0;
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!out_) fail("Cannot open", errno);
    pending_ = true;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::write(std::string_view bytes) {
    errno = 0;
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) fail("Cannot write", errno);
    written_ += bytes.size();
}

void OutputFile::commit() {
    errno = 0;
    out_.close();
    if (!out_) fail("Cannot write", errno);
    std::string error;
    if (!platform::replace_file(temp_, path_, &error)) {
        discard();
        // The target is held by another program (Windows), or the disk failed: both may pass.
        throw OutputWriteError(fmt::format("Cannot write {}: {}", path_utf8(path_), error), true);
    }
    pending_ = false;
}

void OutputFile::discard() {
    if (!pending_) return;
    pending_ = false;
    if (out_.is_open()) out_.close();
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
}

void OutputFile::fail(const char* what, int err) {
    discard();
    throw OutputWriteError(fmt::format("{} {}{}", what, path_utf8(path_),
                                       err ? std::string(": ") + std::strerror(err) : ""),
                           err == 0 || is_transient_write_error(err));
}

}  // namespace zovik
