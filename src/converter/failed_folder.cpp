#include "converter/failed_folder.h"

#include <fmt/format.h>

#include "converter/path_text.h"
#include "runtime/constants.h"
#include "runtime/logger.h"

namespace zovik {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("failed_folder"); }

// The file's own name, or "stem-N.ext" with the first N that is free.
fs::path free_name_in(const fs::path& folder, const fs::path& name) {
    fs::path target = folder / name;
    for (int n = 1; fs::exists(fs::symlink_status(target)); ++n) {
        target = folder / utf8_path(path_utf8(name.stem()) + "-" + std::to_string(n) +
                                    path_utf8(name.extension()));
    }
    return target;
}

// rename() when both folders share a file system; otherwise a copy under a hidden name in the
// target folder, renamed into place once complete, then the source is removed.
void move_whole(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
    const fs::path part = to.parent_path() / utf8_path("." + path_utf8(to.filename()) + ".part");
    // A link is moved as a link: what it points to is never read.
    if (fs::is_symlink(from)) {
        fs::remove(part);
        fs::copy_symlink(from, part);
    } else {
        fs::copy_file(from, part, fs::copy_options::overwrite_existing);
    }
    fs::rename(part, to);
    fs::remove(from);
}

}  // namespace

fs::path failed_folder() { return paths().DATA_DIR / "failed"; }

std::optional<fs::path> move_to_failed(const fs::path& file, const std::string& reason,
                                       const FailedRecorder& record, const ConversionResult& known,
                                       const fs::path& folder) {
    const fs::path dir = folder.empty() ? failed_folder() : folder;
    fs::path target;
    try {
        fs::create_directories(dir);
        target = free_name_in(dir, file.filename());
        move_whole(file, target);
    } catch (const std::exception& e) {
        logger()->error("Could not move {} to the failed folder ({}): {}", path_utf8(file), reason,
                        e.what());
        return std::nullopt;
    }
    logger()->error("Moved {} to the failed folder ({}): {}", path_utf8(file.filename()), reason,
                    path_utf8(target));
    if (record) {
        ConversionResult failed = known;
        failed.status = "error";
        failed.message = reason;
        failed.source_file = path_utf8(target);
        // The caller's record may name outputs; an error record must not point to any.
        failed.jpg.reset();
        failed.pdf.reset();
        try {
            record(failed);
        } catch (const std::exception& e) {
            // The file has already moved, so a failing callback is logged and the new path is
            // still returned.
            log_with_trace(*logger(), spdlog::level::err,
                           fmt::format("Could not record the failed file {}: {}", path_utf8(target),
                                       e.what()));
        }
    }
    return target;
}

}  // namespace zovik
