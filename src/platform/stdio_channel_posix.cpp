// POSIX: the protocol keeps duplicates of descriptors 0 and 1; descriptor 1 then points at
// standard error and descriptor 0 at the null device.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/stdio_channel.h"

namespace zovik::platform {

// Owns both descriptors. A value of -1 means not held, so an Impl dropped halfway through take
// closes only what it obtained.
struct StdioChannel::Impl {
    int in = -1;
    int out = -1;
    std::string buffer;
    bool eof = false;
    ~Impl() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
};

StdioChannel::StdioChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StdioChannel::StdioChannel(StdioChannel&&) noexcept = default;
StdioChannel& StdioChannel::operator=(StdioChannel&&) noexcept = default;
// Defaulted here, where Impl is a complete type, because unique_ptr needs that to delete it.
StdioChannel::~StdioChannel() = default;

std::optional<StdioChannel> StdioChannel::take(std::string* error) {
    auto impl = std::make_unique<Impl>();
    // The minimum of 3 keeps the duplicates clear of descriptors 0 to 2, and close-on-exec keeps
    // them out of programs started later.
    impl->in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    impl->out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (impl->in < 0 || impl->out < 0 || devnull < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0 ||
        ::dup2(devnull, STDIN_FILENO) < 0) {
        if (error)
            *error = std::string("cannot take the standard streams: ") + std::strerror(errno);
        if (devnull >= 0) ::close(devnull);
        return std::nullopt;
    }
    ::close(devnull);
    // A parent that went away must end the writes with an error, not the process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return StdioChannel(std::move(impl));
}

std::optional<std::string> StdioChannel::read_line() {
    auto& b = impl_->buffer;
    for (;;) {
        // The buffer is searched before reading, so one read that brings "a\nb\n" serves two calls
        // without blocking in the second.
        const size_t nl = b.find('\n');
        if (nl != std::string::npos) {
            std::string line = b.substr(0, nl);
            b.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (impl_->eof) {
            // An unterminated last line is still returned once; the call after it finds the buffer
            // empty and reports the end.
            if (b.empty()) return std::nullopt;
            std::string line = std::move(b);
            b.clear();
            return line;
        }
        char chunk[4096];
        const ssize_t n = ::read(impl_->in, chunk, sizeof chunk);
        // Zero bytes means end of file and sets eof, as does an error other than EINTR; an
        // interrupted read is simply retried.
        if (n > 0) {
            b.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            impl_->eof = true;
        }
    }
}

bool StdioChannel::write_line(std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(impl_->out, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may accept only part of the data, so the loop goes on from the first unsent
        // byte.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zovik::platform
