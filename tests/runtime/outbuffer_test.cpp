// OutBuffer: chunking of reservations, the data-pending callback, the flush
// with its write limit and locks, and in-place editing of pending data.
#include "runtime/outbuffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "runtime/fd.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

namespace {

// Data room of a chunk of the standard size.
const size_t chunkRoom = outbChunkSize - sizeof(OutChunk);

std::vector<std::string> problems;
void captureEntry(LogChannel *channel, const char *, int, const char *message) {
    if (channel == logProblemChannel)
        problems.push_back(message);
}

int pendingCalls;
int countPending(void *) {
    pendingCalls++;
    return 0;
}

class OutbTest : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    OutBuffer out;

    void SetUp() override {
        SetUpSockets(SOCK_STREAM);
    }
    void SetUpSockets(int type) {
        closeSockets();
        ASSERT_EQ(0, socketpair(AF_UNIX, type, 0, fds));
        ASSERT_TRUE(fdSetNonBlocking(fds[0]));
        ASSERT_TRUE(fdSetNonBlocking(fds[1]));
        pendingCalls = 0;
        outbInit(&out, fds[0], countPending, nullptr);
    }
    void TearDown() override {
        outbRelease(&out);
        closeSockets();
    }
    void closeSockets() {
        for (int &fd : fds)
            if (fd >= 0)
                close(fd);
        fds[0] = fds[1] = -1;
    }
    // Everything the peer can read right now.
    std::string received() {
        std::string text;
        char piece[65536];
        ssize_t got;
        while ((got = read(fds[1], piece, sizeof piece)) > 0)
            text.append(piece, static_cast<size_t>(got));
        return text;
    }
    uint8_t *append(const std::string &text) {
        uint8_t *position = outbReserve(&out, text.size());
        if (position)
            memcpy(position, text.data(), text.size());
        return position;
    }
    std::vector<size_t> chunkSizes() {
        std::vector<size_t> sizes;
        for (OutChunk *chunk = out.first; chunk; chunk = chunk->next)
            sizes.push_back(static_cast<size_t>(chunk->end - chunk->start));
        return sizes;
    }
};

TEST_F(OutbTest, DataPendingFiresOnceEachTimeTheBufferFillsFromEmpty) {
    ASSERT_NE(nullptr, append("abc"));
    EXPECT_EQ(1, pendingCalls);
    EXPECT_EQ(1, outbAppend(&out, "def", 3));
    EXPECT_EQ(1, outbAppendByte(&out, 'g'));
    EXPECT_EQ(1, pendingCalls);
    EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
    EXPECT_EQ(nullptr, out.first);
    EXPECT_EQ(nullptr, out.last);
    EXPECT_EQ("abcdefg", received());
    EXPECT_EQ(1, outbAppendByte(&out, 'h'));
    EXPECT_EQ(2, pendingCalls);
    outbRelease(&out);
    EXPECT_EQ(0u, outbPending(&out));
    EXPECT_EQ(1, outbAppendByte(&out, 'i'));
    EXPECT_EQ(3, pendingCalls);
}

TEST_F(OutbTest, ReservationsShareAChunkWithinItsFirst64K) {
    struct Case {
        const char *name;
        std::vector<size_t> reserve;
        std::vector<size_t> chunks; // data bytes per chunk afterwards
    } cases[] = {
        {"small ones share", {10, 20, 30}, {60}},
        {"exact fit", {chunkRoom - 10, 10}, {chunkRoom}},
        {"one byte over starts a new chunk", {chunkRoom - 10, 11}, {chunkRoom - 10, 11}},
        {"large one alone, next one new", {100000, 1}, {100000, 1}},
        {"large one behind a small one", {10, 100000, 1, 2}, {10, 100000, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        outbRelease(&out);
        size_t total = 0;
        uint8_t *previousEnd = nullptr;
        for (size_t n : c.reserve) {
            uint8_t *position = outbReserve(&out, n);
            ASSERT_NE(nullptr, position);
            memset(position, 0x5a, n); // every reserved byte must be ours
            if (previousEnd && out.first == out.last) {
                EXPECT_EQ(previousEnd, position);
            }
            previousEnd = position + n;
            total += n;
        }
        EXPECT_EQ(c.chunks, chunkSizes());
        EXPECT_EQ(total, outbPending(&out));
        EXPECT_EQ(c.chunks.size() * 65520, outbCapacity(&out));
    }
}

TEST_F(OutbTest, WriteLimitCutsEachFlushButNotTheWaitingFlush) {
    SetUpSockets(SOCK_SEQPACKET); // one message per write() shows each write
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    out.writeLimit = 4096;
    append(data);
    std::vector<size_t> writes;
    std::string got;
    char message[65536];
    int result;
    do {
        result = outbFlush(&out);
        ssize_t length = read(fds[1], message, sizeof message);
        ASSERT_GT(length, 0);
        writes.push_back(static_cast<size_t>(length));
        got.append(message, static_cast<size_t>(length));
    } while (result == OUTB_PENDING);
    EXPECT_EQ(OUTB_EMPTY, result);
    EXPECT_EQ((std::vector<size_t>{4096, 4096, 1808}), writes);
    EXPECT_EQ(data, got);

    append(data);
    EXPECT_EQ(1, outbFlushWait(&out, 1000));
    EXPECT_EQ(10000, read(fds[1], message, sizeof message));
    EXPECT_EQ(4096u, out.writeLimit);
}

TEST_F(OutbTest, FlushStopsInFrontOfALockedChunk) {
    append(std::string(chunkRoom, 'a'));
    uint8_t *second = append("bbbb");
    ASSERT_EQ(2u, chunkSizes().size());
    outbLock(&out, second);
    EXPECT_EQ(OUTB_PENDING, outbFlush(&out));
    EXPECT_EQ(chunkRoom, received().size()); // the chunk before the lock went out
    EXPECT_EQ(4u, outbPending(&out));
    EXPECT_EQ(OUTB_PENDING, outbFlush(&out)); // writable, and still stopped
    EXPECT_EQ(1, outbAppendByte(&out, 'c')); // never appended into a locked chunk
    EXPECT_EQ((std::vector<size_t>{4, 1}), chunkSizes());
    outbUnlock(&out, second, 0);
    EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
    EXPECT_EQ("bbbbc", received());
}

// In front of a locked chunk nothing can progress; the wait must end.
[[noreturn]] void flushWaitInFrontOfLock(OutBuffer *out, int ms) {
    alarm(10);
    _exit(outbFlushWait(out, ms) == 0 ? 0 : 1);
}

using OutbDeathTest = OutbTest;

TEST_F(OutbDeathTest, FlushWaitEndsInFrontOfALockedChunk) {
    uint8_t *position = append("locked");
    outbLock(&out, position);
    for (int ms : {0, 50}) {
        SCOPED_TRACE(ms);
        EXPECT_EXIT(flushWaitInFrontOfLock(&out, ms), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(OutbTest, InsertOpensLockedRoomThatComesOutInOrder) {
    struct Case {
        const char *name;
        size_t offset;
        size_t chunksAfterInsert;
        const char *sentBeforeUnlock;
        const char *sentAfterUnlock;
    } cases[] = {
        {"at the start", 0, 3, "", "abc0123456789Z"},
        {"in the middle", 4, 3, "0123", "abc456789Z"},
        {"at the end", 10, 2, "0123456789", "abcZ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        outbRelease(&out);
        uint8_t *data = append("0123456789");
        uint8_t *room = outbInsert(&out, data + c.offset, 8);
        ASSERT_NE(nullptr, room);
        EXPECT_EQ(c.chunksAfterInsert, chunkSizes().size());
        EXPECT_EQ(1, outbAppendByte(&out, 'Z')); // lands behind the room
        memcpy(room, "abc", 3);
        EXPECT_EQ(OUTB_PENDING, outbFlush(&out));
        EXPECT_EQ(c.sentBeforeUnlock, received());
        outbUnlock(&out, room, 3);
        EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
        EXPECT_EQ(c.sentAfterUnlock, received());
    }
}

int giveUp(uint32_t) {
    return 0;
}

TEST_F(OutbTest, FailedAllocationChangesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations";
#endif
    memSetOutOfMemoryHook(giveUp);
    const size_t impossible = SIZE_MAX / 4;
    uint8_t *reserved = outbReserve(&out, impossible);
    EXPECT_EQ(0, pendingCalls);
    uint8_t *data = append("0123456789");
    uint8_t *room = outbInsert(&out, data + 4, impossible);
    // A chunk that claims more bytes behind the position than memory holds:
    // the room would fit, the chunk for the bytes behind it cannot be had.
    out.first->end = data + impossible;
    uint8_t *roomBeforeRest = outbInsert(&out, data + 4, 8);
    out.first->end = data + 10;
    memResetOutOfMemoryHook();
    EXPECT_EQ(nullptr, reserved);
    EXPECT_EQ(nullptr, room);
    EXPECT_EQ(nullptr, roomBeforeRest);
    EXPECT_EQ((std::vector<size_t>{10}), chunkSizes()); // no empty locked chunk left
    EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
    EXPECT_EQ("0123456789", received());
}

TEST_F(OutbTest, RemoveCutsTrimsOrClosesTheGap) {
    struct Case {
        const char *name;
        size_t offset, n;
        const char *left;
    } cases[] = {
        {"tail", 7, 3, "0123456"},
        {"head", 0, 3, "3456789"},
        {"middle", 3, 4, "012789"},
        {"whole range, locked", 0, 10, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        outbRelease(&out);
        uint8_t *data = append("0123456789");
        outbLock(&out, data);
        outbRemove(data + c.offset, c.n, &out);
        // Only a chunk emptied by the removal loses its lock.
        EXPECT_EQ(*c.left == '\0', out.first->locked == 0);
        outbUnlock(&out, out.first->start, 0);
        EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
        EXPECT_EQ(c.left, received());
    }
}

TEST_F(OutbTest, ExtractedChunkCanBeAppendedAndFilledFurther) {
    uint8_t *data = append("0123456789");
    OutChunk *chunk = outbExtract(&out, data + 3, 4);
    ASSERT_NE(nullptr, chunk);
    EXPECT_EQ(std::string("3456"), std::string(reinterpret_cast<char *>(outbChunkData(chunk)), 4));
    EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
    EXPECT_EQ("012789", received());
    EXPECT_EQ(1, pendingCalls);
    EXPECT_EQ(outbChunkData(chunk), outbAppendChunk(&out, chunk));
    EXPECT_EQ(1, pendingCalls); // linking a chunk is not a reservation
    std::string more(1000, 'm');
    EXPECT_EQ(1, outbAppend(&out, more.data(), more.size()));
    EXPECT_EQ((std::vector<size_t>{4 + more.size()}), chunkSizes());
    EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
    EXPECT_EQ("3456" + more, received());
}

// A block built elsewhere, as a parser reads a large packet into one.
OutChunk *filledBlock(const std::string &text) {
    OutChunk *chunk = static_cast<OutChunk *>(memAlloc(sizeof(OutChunk) + text.size()));
    chunk->start = reinterpret_cast<uint8_t *>(chunk + 1);
    memcpy(chunk->start, text.data(), text.size());
    chunk->end = chunk->start + text.size();
    chunk->next = nullptr;
    chunk->locked = 0;
    return chunk;
}

TEST_F(OutbTest, AdoptedBlockCountsAsOneChunkAndGoesOutInOrderAfterAFlushEmptiedIt) {
    std::string large(outbChunkSize + 100, 'L');
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        pendingCalls = 0;
        outbAdoptChunk(&out, filledBlock(large));
        EXPECT_EQ(1, pendingCalls) << "the owner must learn that data waits";
        append("tail");
        outbAdoptChunk(&out, filledBlock(large));
        EXPECT_EQ(1, pendingCalls);
        // Nothing more was put into the full block.
        EXPECT_EQ((std::vector<size_t>{large.size(), 4, large.size()}), chunkSizes());
        EXPECT_EQ(3 * outbChunkCapacity, outbCapacity(&out));
        std::string got;
        for (int i = 0; i < 100 && outbFlush(&out) != OUTB_EMPTY; i++)
            got += received();
        got += received();
        EXPECT_TRUE(got == large + "tail" + large) << got.size() << " bytes";
    }
}

struct WalkLog {
    std::vector<size_t> pieces;
    std::string bytes;
    size_t stopAt; // the piece whose call returns a text
};

const char *walkPiece(const uint8_t *data, size_t length, void *userData) {
    WalkLog *log = static_cast<WalkLog *>(userData);
    log->pieces.push_back(length);
    log->bytes.append(reinterpret_cast<const char *>(data), length);
    return log->pieces.size() == log->stopAt ? "stop" : nullptr;
}

TEST_F(OutbTest, WalkVisitsPiecesAcrossChunksAndStopsAtAText) {
    std::string head(chunkRoom, 'h');
    head.replace(chunkRoom - 3, 3, "xyz");
    uint8_t *data = append(head);
    append("tail-bytes");
    WalkLog all = {{}, "", 0};
    EXPECT_EQ(nullptr, outbWalk(&out, data + chunkRoom - 3, 8, walkPiece, &all));
    EXPECT_EQ((std::vector<size_t>{3, 5}), all.pieces);
    EXPECT_EQ("xyztail-", all.bytes);
    WalkLog stopped = {{}, "", 1};
    EXPECT_STREQ("stop", outbWalk(&out, data + chunkRoom - 3, 8, walkPiece, &stopped));
    EXPECT_EQ((std::vector<size_t>{3}), stopped.pieces);
}

TEST_F(OutbTest, PositionInNoChunkIsReportedAndIgnored) {
    if (!logProblemChannel) {
        char name[] = "outbuffer_test";
        char *argv[] = {name, nullptr};
        logInit(1, argv, "test", "test");
    }
    LogWriteHook *previous = logWriteHook;
    logWriteHook = captureEntry;
    problems.clear();
    append("0123456789");
    uint8_t elsewhere[16] = {};
    WalkLog log = {{}, "", 0};
    outbLock(&out, elsewhere);
    outbUnlock(&out, elsewhere, 4);
    EXPECT_EQ(nullptr, outbInsert(&out, elsewhere, 4));
    outbRemove(elsewhere, 4, &out);
    EXPECT_EQ(nullptr, outbExtract(&out, elsewhere, 4));
    EXPECT_EQ(nullptr, outbWalk(&out, elsewhere, 4, walkPiece, &log));
    logWriteHook = previous;
    EXPECT_EQ(std::vector<std::string>(6, "UNE"), problems);
    EXPECT_TRUE(log.pieces.empty());
    EXPECT_EQ((std::vector<size_t>{10}), chunkSizes());
    EXPECT_EQ(0u, out.first->locked);
}

} // namespace
