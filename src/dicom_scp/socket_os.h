#pragma once
// The few socket and thread primitives the association server needs from the operating system.
#include <string>

namespace zovik::scp::os {

struct Endpoint {
    std::string address = "?";
    std::string port = "?";
};

// Opens an IPv4 TCP listener on host:port (host: dotted address or a resolvable name; "0.0.0.0"
// for every interface). Throws std::runtime_error naming the host, the port and the reason.
int open_listener(const std::string& host, int port, int backlog);

// The local port a socket is bound to, or -1.
int bound_port(int fd);

// Waits at most timeout_ms for a connection on the listener. Returns the connected (blocking)
// socket and fills `peer`, or -1 when none came or the accept failed.
int accept_connection(int listen_fd, int timeout_ms, Endpoint& peer);

// A second descriptor for the same socket (-1 on failure).
int duplicate_socket(int fd);

// Waits at most timeout_ms for the socket to become readable (data, end of stream or an error).
bool wait_readable(int fd, int timeout_ms);

// Ends both directions of the socket, so every thread blocked on it returns at once.
void shutdown_socket(int fd);

// Ends the receiving direction only: what is still sent goes out, every read returns at once.
void shutdown_receive(int fd);

void close_socket(int fd);

}  // namespace zovik::scp::os
