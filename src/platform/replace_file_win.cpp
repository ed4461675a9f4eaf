// Windows whole-file replacement: temporary file in the target's folder, FlushFileBuffers,
// MoveFileExW over the target.
#include "platform/replace_file.h"

#include "platform/win_util.h"

#include <atomic>
#include <system_error>

namespace zovik::platform {

namespace {

void set_error(std::string* error, const std::string& what, DWORD code) {
    if (error) *error = what + ": " + win::error_text(code);
}

// Goes through the wide form because path::string() converts to the narrow code page, which cannot
// hold every file name.
std::string u8(const std::filesystem::path& p) { return win::to_utf8(p.wstring()); }

}  // namespace

bool replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                  std::string* error) {
    // A reader that has the target open without delete sharing blocks the rename for a moment;
    // a few short retries ride over that.
    DWORD code = ERROR_SUCCESS;
    // Ten tries with 20 ms after each give a blocking program roughly 200 ms to let go. Errors
    // other than the three below end the loop at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (MoveFileExW(source.wstring().c_str(), target.wstring().c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        code = GetLastError();
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED &&
            code != ERROR_LOCK_VIOLATION)
            break;
        // A folder in the way gives "access denied" too; no wait helps then.
        DWORD attr = GetFileAttributesW(target.wstring().c_str());
        if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) break;
        Sleep(20);
    }
    // `code` holds the error of the last move attempt, not that of the attribute query made after
    // it.
    set_error(error, "cannot rename " + u8(source) + " to " + u8(target), code);
    return false;
}

bool write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       std::string* error) {
    const auto dir = target.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec && !std::filesystem::is_directory(dir)) {
            if (error) *error = "cannot create folder " + u8(dir) + ": " + ec.message();
            return false;
        }
    }
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    win::Handle h;
    for (int attempt = 0; attempt < 16 && !h; ++attempt) {
        // For a.json, process 42 and counter 0 the name is .a.json.tmp42.0. plus the tick count,
        // in the target's folder so that the move stays on one volume.
        tmp = (dir.empty() ? std::filesystem::path(L".") : dir) /
              (L"." + target.filename().wstring() + L".tmp" + std::to_wstring(GetCurrentProcessId()) +
               L"." + std::to_wstring(counter.fetch_add(1)) + L"." + std::to_wstring(GetTickCount64()));
        // CREATE_NEW refuses an existing file, so nobody's file is overwritten. Share mode 0 keeps
        // others from opening it while it is half written.
        h.reset(CreateFileW(tmp.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!h) {
        set_error(error, "cannot create temporary file in " + u8(dir), GetLastError());
        return false;
    }
    // Shared failure path: it saves the error code before the cleanup can change it, and closes
    // the handle before deleting, since the file was opened without delete sharing.
    auto abandon = [&](const std::string& what) {
        DWORD code = GetLastError();
        h.reset();
        DeleteFileW(tmp.wstring().c_str());
        set_error(error, what, code);
        return false;
    };
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        // The length is a DWORD, so the content is written in pieces of at most 1 GiB.
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h.get(), p, chunk, &written, nullptr)) return abandon("cannot write " + u8(tmp));
        p += written;
        left -= written;
    }
    // Flushed before the move, so that the target's name does not come to stand for content that
    // is not yet on the disk.
    if (!FlushFileBuffers(h.get())) return abandon("cannot flush " + u8(tmp));
    // Must come before replace_file: while this handle is open without delete sharing, the move
    // would fail with a sharing violation.
    h.reset();
    if (!replace_file(tmp, target, error)) {
        // The old target is still in place; only the temporary file is removed, and `error` was
        // filled by replace_file.
        DeleteFileW(tmp.wstring().c_str());
        return false;
    }
    return true;
}

}  // namespace zovik::platform
