// runtime/fd.h - small operations on descriptors around the event loop:
// blocking mode, readiness checks and waits, and a write that insists.
//
// Any thread may call these; they keep no state. Waits are poll()s: a hang-up
// or an error on the descriptor counts as readiness, so that the caller's
// next read or write meets the condition and reports it.
#pragma once
#include <cstddef>

// Set or clear O_NONBLOCK; false after a failure, which is logged as
// "fcntl(O_NONBLOCK) failed: ..." on the error channel.
bool fdSetNonBlocking(int fd);
bool fdSetBlocking(int fd);

// Ready right now (no wait).
bool fdIsReadable(int fd);
bool fdIsWritable(int fd);

// Wait up to ms milliseconds for readiness, 0 meaning no time-out. False at
// the time-out and when poll fails with anything but EINTR (errno tells);
// an interrupted poll is repeated with the full time-out.
bool fdWaitReadable(int fd, int ms);
bool fdWaitWritable(int fd, int ms);

// The longest fdWriteAll waits for a full descriptor to take more bytes.
constexpr int fdWriteWaitMs = 120000;

// Writes all bytes, waiting for writability on EAGAIN or EINTR. NULL when
// everything was written, else "Can't write %u bytes to fd %d: %s" with the
// bytes still unwritten.
const char *fdWriteAll(int fd, const void *data, size_t length);
