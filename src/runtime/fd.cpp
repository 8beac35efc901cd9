// runtime/fd.cpp - descriptor helpers: O_NONBLOCK, poll-based readiness and
// the insisting write.
#include "runtime/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "runtime/logging.h"
#include "runtime/memory.h"

namespace {

bool setNonBlockingFlag(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
        if (fcntl(fd, F_SETFL, flags) != -1)
            return true;
    }
    logEmit(logErrorChannel, __FILE__, __LINE__,
            logFormat("fcntl(O_NONBLOCK) failed: %s", msgErrno(errno)));
    return false;
}

// An interrupted poll is repeated; any other failure ends the wait, since the
// same poll would only fail again (a loop on ENOMEM or EINVAL never ends).
bool waitFor(int fd, short events, int timeout)
{
    pollfd slot = {fd, events, 0};
    for (;;) {
        int ready = poll(&slot, 1, timeout);
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return false;
    }
}

int waitTimeout(int ms)
{
    return ms == 0 ? -1 : ms;
}

} // namespace

bool fdSetNonBlocking(int fd)
{
    return setNonBlockingFlag(fd, true);
}

bool fdSetBlocking(int fd)
{
    return setNonBlockingFlag(fd, false);
}

bool fdIsReadable(int fd)
{
    return waitFor(fd, POLLIN, 0);
}

bool fdIsWritable(int fd)
{
    return waitFor(fd, POLLOUT, 0);
}

bool fdWaitReadable(int fd, int ms)
{
    return waitFor(fd, POLLIN, waitTimeout(ms));
}

bool fdWaitWritable(int fd, int ms)
{
    return waitFor(fd, POLLOUT, waitTimeout(ms));
}

const char *fdWriteAll(int fd, const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written >= 0) {
            bytes += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        // After a timed-out wait errno still holds the EAGAIN that began it.
        if ((errno == EAGAIN || errno == EINTR) && fdWaitWritable(fd, fdWriteWaitMs))
            continue;
        return msgFormat("Can't write %u bytes to fd %d: %s", static_cast<unsigned>(length), fd,
                         msgErrno(errno));
    }
    return nullptr;
}
