// An echo server on the event loop and an OutBuffer, over a real socket pair:
// a client thread streams a known pattern in, a slow reader thread checks
// every byte that comes back, while a timer and an idle Order keep firing.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/fd.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"

namespace {

constexpr size_t totalBytes = 50 * 1024 * 1024 + 12345;
// Reading pauses while the reply queue holds more chunks than this allows.
constexpr size_t queueLimit = 4 * 65520;
constexpr uint32_t writeLimit = 16384;

// A shift or a reordering anywhere shows as a mismatch.
uint8_t patternByte(uint64_t position)
{
    return static_cast<uint8_t>((static_cast<uint32_t>(position) * 2654435761u) >> 24);
}

struct EchoServer {
    int fd;
    OutBuffer out;
    Order *reader;
    Order *writer;
    bool eof;
    int pauses;
};

int serverReadable(void *userData);

void updateFlowControl(EchoServer *server)
{
    bool full = outbCapacity(&server->out) > queueLimit;
    if (full && server->reader) {
        loopCancel(server->reader);
        server->reader = nullptr;
        server->pauses++;
    } else if (!full && !server->reader && !server->eof) {
        server->reader = loopAddReadWatcher(server->fd, serverReadable, server);
    }
}

int serverWritable(void *userData)
{
    EchoServer *server = static_cast<EchoServer *>(userData);
    int result = outbFlush(&server->out);
    if (result == OUTB_WRITE_ERROR) {
        loopStop("write failed");
        return 0;
    }
    if (result == OUTB_EMPTY) {
        loopCancel(server->writer);
        server->writer = nullptr;
        if (server->eof) {
            shutdown(server->fd, SHUT_WR);
            loopStop("done");
            return 0;
        }
    }
    updateFlowControl(server);
    return 1;
}

int watchOutput(void *userData)
{
    EchoServer *server = static_cast<EchoServer *>(userData);
    if (!server->writer)
        server->writer = loopAddWriteWatcher(server->fd, serverWritable, server);
    return 0;
}

int serverReadable(void *userData)
{
    EchoServer *server = static_cast<EchoServer *>(userData);
    uint8_t piece[65536];
    ssize_t got = read(server->fd, piece, sizeof piece);
    if (got < 0)
        return 0; // EAGAIN: another watcher's event woke the pass
    if (got == 0) {
        server->eof = true;
        loopCancel(server->reader);
        server->reader = nullptr;
        if (!server->writer)
            loopStop("done");
        return 0;
    }
    if (!outbAppend(&server->out, piece, static_cast<size_t>(got))) {
        loopStop("out of memory");
        return 0;
    }
    updateFlowControl(server);
    return 1;
}

struct Ticks {
    int timer;
    int idle;
};

int timerTick(void *userData)
{
    static_cast<Ticks *>(userData)->timer++;
    loopAddTimer(10, timerTick, userData); // a timer fires once: re-arm
    return 0;
}

int idleTick(void *userData)
{
    static_cast<Ticks *>(userData)->idle++;
    return 0;
}

int giveUp(void *)
{
    loopStop("timed out");
    return 0;
}

void sendPattern(int fd)
{
    static const size_t sizes[] = {1, 100, 4095, 65536, 30000, 777};
    std::vector<uint8_t> piece(65536);
    uint64_t sent = 0;
    for (size_t turn = 0; sent < totalBytes; turn++) {
        size_t n = std::min<uint64_t>(sizes[turn % 6], totalBytes - sent);
        for (size_t i = 0; i < n; i++)
            piece[i] = patternByte(sent + i);
        for (size_t done = 0; done < n;) {
            ssize_t put = send(fd, piece.data() + done, n - done, MSG_NOSIGNAL);
            if (put <= 0)
                return;
            done += static_cast<size_t>(put);
        }
        sent += n;
    }
    shutdown(fd, SHUT_WR);
}

struct Received {
    uint64_t bytes = 0;
    uint64_t mismatches = 0;
    uint64_t firstMismatch = 0;
};

// Small, uneven reads with pauses keep the server's queue full and its
// descriptor unwritable for stretches, so flow control and partial writes
// take part.
void readSlowly(int fd, Received *received)
{
    static const size_t sizes[] = {1, 512, 3000, 8191, 20000};
    std::vector<uint8_t> piece(20000);
    usleep(20000);
    uint64_t nextPause = 1 << 20;
    for (size_t turn = 0;; turn++) {
        ssize_t got = read(fd, piece.data(), sizes[turn % 5]);
        if (got <= 0)
            return;
        for (ssize_t i = 0; i < got; i++, received->bytes++)
            if (piece[i] != patternByte(received->bytes) && received->mismatches++ == 0)
                received->firstMismatch = received->bytes;
        if (received->bytes >= nextPause) {
            nextPause += 1 << 20;
            usleep(1000);
        }
    }
}

TEST(EchoTest, FiftyMegabytesComeBackByteForByteThroughTheLoop)
{
    loopSetClock(nullptr);
    loopFreeAll();
    loopInit();
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_TRUE(fdSetNonBlocking(fds[0]));
    // A small send buffer makes the kernel take writes in part.
    int sendBuffer = 8192;
    ASSERT_EQ(0, setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer));

    EchoServer server = {fds[0], {}, nullptr, nullptr, false, 0};
    outbInit(&server.out, fds[0], watchOutput, &server);
    server.out.writeLimit = writeLimit;
    server.reader = loopAddReadWatcher(fds[0], serverReadable, &server);
    Ticks ticks = {0, 0};
    loopAddTimer(10, timerTick, &ticks);
    loopAddIdle(2, idleTick, &ticks);
    loopAddTimer(60000, giveUp, nullptr);

    Received received;
    std::thread client(sendPattern, fds[1]);
    std::thread reader(readSlowly, fds[1], &received);
    const char *result = loopRun();
    close(fds[0]); // ends the client threads if the run failed half-way
    client.join();
    reader.join();
    close(fds[1]);

    EXPECT_STREQ("done", result);
    EXPECT_EQ(totalBytes, received.bytes);
    EXPECT_EQ(0u, received.mismatches) << "first at byte " << received.firstMismatch;
    EXPECT_EQ(0u, outbPending(&server.out));
    EXPECT_GT(server.pauses, 0); // the slow reader really held the server back
    EXPECT_GT(ticks.timer, 0);
    EXPECT_GT(ticks.idle, 0);
    outbRelease(&server.out);
    loopFreeAll();
}

} // namespace
