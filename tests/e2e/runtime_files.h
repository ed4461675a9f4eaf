#pragma once
// Files and ports of the end-to-end tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace zovik::e2e {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("zovik_e2e_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A listening TCP socket on a port of the range kept for the gateway's own tests (21000-21999,
// clear of the ephemeral range, so no outgoing connection takes it once released); the port
// stays taken while it lives.
// Opens a listening socket on a port of [first, first + count) that is free right now. Each test
// group takes its own range, clear of the ephemeral range, so no outgoing connection (the
// gateway's own included) takes the port between this check and the gateway's bind.
inline int bind_free_port(int first, int count, int* listening_fd) {
    std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = first + static_cast<int>(pick() % static_cast<unsigned>(count));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            (listening_fd == nullptr || ::listen(fd, 4) == 0)) {
            if (listening_fd != nullptr) {
                *listening_fd = fd;
            } else {
                ::close(fd);
            }
            return port;
        }
        ::close(fd);
    }
    return 0;
}

// A port of [first, first + 1000) that is free right now.
inline int free_port_in(int first) {
    const int port = bind_free_port(first, 1000, nullptr);
    if (port == 0) ADD_FAILURE() << "no free port in " << first << "-" << first + 999;
    return port;
}

class HeldPort {
public:
    HeldPort() { port_ = bind_free_port(21000, 1000, &fd_); }
    ~HeldPort() { release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Waits until `ready` holds, at most `timeout`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace zovik::e2e
