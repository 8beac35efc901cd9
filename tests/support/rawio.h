// Whole writes and patient reads on a raw socket, for tests that speak the
// X protocol byte by byte.
#pragma once

#include <cstdint>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Writes all the bytes to fd; false when a write fails or writes nothing.
inline bool rawWriteAll(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A connection the other side ended fails the write, not the test
        // program (SIGPIPE); a pipe is written as it is.
        ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK)
            w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += (size_t)w;
    }
    return true;
}

// n bytes read from fd, fewer at the end of input, after timeoutMs of
// silence, or at once when there is no connection.
inline std::vector<uint8_t> rawReceive(int fd, size_t n, int timeoutMs)
{
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    pollfd entry = {fd, POLLIN, 0};
    while (got < n && fd >= 0 && poll(&entry, 1, timeoutMs) == 1) {
        ssize_t r = read(fd, bytes.data() + got, n - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    bytes.resize(got);
    return bytes;
}
