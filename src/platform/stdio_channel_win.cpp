// Windows: the protocol keeps private duplicates of the standard input and output handles; the
// standard output handle and the C runtime's descriptor 1 then point at standard error.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/stdio_channel.h"
#include "platform/win_util.h"

namespace zovik::platform {

// INVALID_HANDLE_VALUE marks a handle that is not held, so the destructor skips it when take gives
// up early.
struct StdioChannel::Impl {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    std::string buffer;
    bool eof = false;
    ~Impl() {
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    }
};

StdioChannel::StdioChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StdioChannel::StdioChannel(StdioChannel&&) noexcept = default;
StdioChannel& StdioChannel::operator=(StdioChannel&&) noexcept = default;
StdioChannel::~StdioChannel() = default;

namespace {

// A private, non-inheritable duplicate of a standard handle.
HANDLE duplicate(DWORD which) {
    HANDLE h = GetStdHandle(which);
    HANDLE copy = INVALID_HANDLE_VALUE;
    // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE on
    // failure; both become the one value that take tests for.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

}  // namespace

std::optional<StdioChannel> StdioChannel::take(std::string* error) {
    auto impl = std::make_unique<Impl>();
    // Both duplicates are made before the standard handles are redirected, since afterwards
    // GetStdHandle would no longer return the protocol's streams.
    impl->in = duplicate(STD_INPUT_HANDLE);
    impl->out = duplicate(STD_OUTPUT_HANDLE);
    if (impl->in == INVALID_HANDLE_VALUE || impl->out == INVALID_HANDLE_VALUE) {
        if (error) *error = "cannot take the standard streams: " + win::error_text(GetLastError());
        return std::nullopt;
    }
    // Console lines from now on go to standard error; a missing standard error is left alone.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) {
        SetStdHandle(STD_OUTPUT_HANDLE, err);
        // Text still buffered in stdout is flushed before _dup2, so it goes where descriptor 1
        // pointed when it was printed. SetStdHandle alone would not move printf output, which goes
        // through the C runtime's descriptor.
        std::fflush(stdout);
        _dup2(_fileno(stderr), _fileno(stdout));
    }
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    // The handle stays open because it is now the process's standard input. If NUL cannot be
    // opened, the standard input handle stays as it was and take still succeeds.
    if (nul != INVALID_HANDLE_VALUE) SetStdHandle(STD_INPUT_HANDLE, nul);
    return StdioChannel(std::move(impl));
}

std::optional<std::string> StdioChannel::read_line() {
    auto& b = impl_->buffer;
    for (;;) {
        const size_t nl = b.find('\n');
        if (nl != std::string::npos) {
            // Bytes after the line feed stay in the buffer for the next call: "a\r\nb" returns "a"
            // and keeps "b".
            std::string line = b.substr(0, nl);
            b.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (impl_->eof) {
            if (b.empty()) return std::nullopt;
            std::string line = std::move(b);
            // A moved-from string has an unspecified value, so clear makes sure the next call
            // finds it empty and reports the end.
            b.clear();
            return line;
        }
        char chunk[4096];
        DWORD n = 0;
        if (ReadFile(impl_->in, chunk, sizeof chunk, &n, nullptr) && n > 0) {
            b.append(chunk, n);
        } else {
            impl_->eof = true;  // broken pipe: the parent closed its end
        }
    }
}

bool StdioChannel::write_line(std::string_view line) {
    // Line and line feed are joined in one buffer, so they normally leave in a single WriteFile.
    std::string data(line);
    data.push_back('\n');
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        DWORD n = 0;
        if (!WriteFile(impl_->out, p, static_cast<DWORD>(left), &n, nullptr)) return false;
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace zovik::platform
