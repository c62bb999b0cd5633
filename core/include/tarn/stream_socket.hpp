// A TCP client socket driven in short slices, so the Python layer can wait
// with the GIL released and answer Ctrl-C between slices. Plain POSIX; every
// function returns 0 or an errno value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn::net {

// A non-blocking IPv4 stream socket with SO_REUSEADDR set.
int stream_socket(int& fd);

// Starts connecting to host:port (IPv4, numeric or resolvable name).
// Returns 0 when connected at once, EINPROGRESS when under way, else errno.
int connect_start(int fd, const std::string& host, std::uint16_t port);

// Waits at most `slice` for the socket to become ready for `events` (poll
// flags). `ready` tells whether it did.
int wait_ready(int fd, short events, std::chrono::nanoseconds slice, bool& ready);

// Result of a connect under way, once the socket is writable.
int connect_result(int fd);

// One send without blocking (no SIGPIPE). `n` gets the count written
// (0 with EAGAIN when the buffer is full).
int send_some(int fd, const void* data, std::size_t len, std::size_t& n);

// One receive without blocking. `n` gets the count read; 0 with a return of
// 0 means the peer has closed. EAGAIN when nothing is there yet.
int recv_some(int fd, void* data, std::size_t len, std::size_t& n);

void close_fd(int fd);

}  // namespace tarn::net
