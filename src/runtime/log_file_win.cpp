/*
 * Keeps a Win32 file handle as an integer, with -1 (the value of INVALID_HANDLE_VALUE) meaning no
 * open file, and appends bytes through it in bounded chunks.
 */
#include "runtime/log_file.h"

#include <windows.h>

namespace zovik::detail {
namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

bool AppendFile::open(const std::filesystem::path& path, std::string* error) {
    // Releases the handle of an earlier open(); if the new open fails, the object stays closed and
    // write() returns false.
    close();
    // FILE_SHARE_DELETE lets another process rename the file while this one holds it open.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = "CreateFileW failed with error " + std::to_string(GetLastError());
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

void AppendFile::close() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = -1;
}

bool AppendFile::write(std::string_view data) {
    if (handle_ == -1) return false;
    while (!data.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit length, so each call gets at most 0x40000000 bytes (1 GiB); 2.5
        // GiB would take three calls.
        const DWORD chunk = static_cast<DWORD>(data.size() > 0x40000000 ? 0x40000000 : data.size());
        if (!WriteFile(as_handle(handle_), data.data(), chunk, &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

}  // namespace zovik::detail
