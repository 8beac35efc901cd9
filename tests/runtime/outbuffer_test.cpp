// OutBuffer: chunking of reservations, the data-pending callback, the flush
// with its write limit and locks, and in-place editing of pending data.
#include "runtime/outbuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <malloc.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "runtime/fd.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "support/sanitizers.h"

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
    // The next message of a SOCK_SEQPACKET pair: one per write call; "" when
    // none is waiting.
    std::string message() {
        std::string text(1 << 20, '\0');
        ssize_t got = read(fds[1], text.data(), text.size());
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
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
    SetUpSockets(SOCK_SEQPACKET); // one message per write call shows each call
    // A short chunk in front: the limit caps the bytes of a call across chunks.
    std::string data(100 + chunkRoom, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    out.writeLimit = 4096;
    append(data.substr(0, 100));
    append(data.substr(100));
    ASSERT_EQ(2u, chunkSizes().size());
    std::vector<size_t> writes;
    std::string got;
    int result;
    do {
        result = outbFlush(&out);
        std::string piece = message();
        ASSERT_FALSE(piece.empty());
        writes.push_back(piece.size());
        got += piece;
    } while (result == OUTB_PENDING && writes.size() < 100);
    EXPECT_EQ(OUTB_EMPTY, result);
    std::vector<size_t> expected(data.size() / 4096, 4096);
    expected.push_back(data.size() % 4096);
    EXPECT_EQ(expected, writes);
    EXPECT_EQ(data, got);

    append(data.substr(0, 100));
    append(data.substr(100));
    EXPECT_EQ(1, outbFlushWait(&out, 1000));
    EXPECT_EQ(data, message());
    EXPECT_EQ(4096u, out.writeLimit);
}

TEST_F(OutbTest, ChunksInFrontOfALockGoOutInOneWriteAndTheFlushStopsThere) {
    SetUpSockets(SOCK_SEQPACKET);
    std::string head(100, 'a'), full(chunkRoom, 'b');
    append(head);
    append(full);
    uint8_t *locked = append("cccc");
    append("d");
    ASSERT_EQ((std::vector<size_t>{100, chunkRoom, 5}), chunkSizes());
    outbLock(&out, locked);
    EXPECT_EQ(1, outbAppendByte(&out, 'e')); // never appended into a locked chunk
    EXPECT_EQ(OUTB_PENDING, outbFlush(&out));
    EXPECT_EQ(head + full, message());
    EXPECT_EQ(OUTB_PENDING, outbFlush(&out)); // writable, and still stopped
    EXPECT_EQ("", message());
    EXPECT_EQ((std::vector<size_t>{5, 1}), chunkSizes());
    outbUnlock(&out, locked, 0);
    EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
    EXPECT_EQ("ccccde", message());
    EXPECT_EQ(nullptr, out.last);
}

TEST_F(OutbTest, PartialWriteInsideTheSecondChunkResumesWhereItEnded) {
    int small = 4096;
    ASSERT_EQ(0, setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    std::string data(1000 + chunkRoom + 500, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7 / 3);
    append(data.substr(0, 1000));
    uint8_t *second = append(data.substr(1000, chunkRoom));
    append(data.substr(1000 + chunkRoom));
    ASSERT_EQ(3u, chunkSizes().size());
    OutChunk *secondChunk = out.first->next;
    EXPECT_EQ(OUTB_PENDING, outbFlush(&out));
    std::string got = received();
    ASSERT_GT(got.size(), 1000u); // the socket took part of the second chunk
    ASSERT_LT(got.size(), 1000 + chunkRoom);
    EXPECT_EQ(secondChunk, out.first); // the first one is freed, data not moved
    EXPECT_EQ(second + (got.size() - 1000), out.first->start);
    EXPECT_EQ(data.size() - got.size(), outbPending(&out));
    int result;
    for (int round = 0; (result = outbFlush(&out)) == OUTB_PENDING && round < 1000; round++)
        got += received();
    EXPECT_EQ(OUTB_EMPTY, result);
    got += received();
    EXPECT_TRUE(data == got) << got.size() << " bytes arrived of " << data.size();
}

TEST_F(OutbTest, MoreChunksThanOneWriteTakesGoOutInOneFlush) {
    SetUpSockets(SOCK_SEQPACKET);
    // Rooms opened at the end each make a chunk of their own.
    std::string data = "#";
    uint8_t *end = append(data) + 1;
    for (int i = 0; i < IOV_MAX + 100; i++) {
        uint8_t *room = outbInsert(&out, end, 2);
        ASSERT_NE(nullptr, room);
        room[0] = static_cast<uint8_t>('A' + i % 26);
        room[1] = static_cast<uint8_t>('0' + i % 10);
        data.append(reinterpret_cast<char *>(room), 2);
        outbUnlock(&out, room, 2);
        end = room + 2;
    }
    ASSERT_EQ(static_cast<size_t>(IOV_MAX + 101), chunkSizes().size());
    EXPECT_EQ(OUTB_EMPTY, outbFlush(&out));
    EXPECT_EQ(data.substr(0, 2 * IOV_MAX - 1), message());
    EXPECT_EQ(data.substr(2 * IOV_MAX - 1), message());
}

// Extra pieces written behind the queue: in the same write as the queue
// when both fit in one, else after a flush that emptied it, else not at all.
TEST_F(OutbTest, PiecesWrittenBehindTheQueueFollowItsBytesOnce) {
    struct Case {
        const char *name;
        bool lockSecond;      // the queue's second chunk is locked
        uint32_t writeLimit;
        std::vector<std::string> messages;
        size_t piecesTaken;
        std::vector<size_t> left;
    };
    std::string full(chunkRoom, 'b');
    const Case cases[] = {
        {"in one write", false, INT_MAX, {"aa" + full + "c" + "XYZ"}, 3, {}},
        {"past the limit", false, 10, {"aa" + full.substr(0, 8)}, 0, {chunkRoom - 8, 1}},
        {"queue flushed first", false, chunkRoom + 5, {"aa" + full + "c", "XYZ"}, 3, {}},
        {"behind a lock", true, INT_MAX, {"aa"}, 0, {chunkRoom, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUpSockets(SOCK_SEQPACKET);
        out.writeLimit = c.writeLimit;
        append("aa");
        uint8_t *second = append(full);
        append("c");
        if (c.lockSecond)
            outbLock(&out, second);
        std::string x = "X", yz = "YZ";
        iovec pieces[] = {{x.data(), 1}, {nullptr, 0}, {yz.data(), 2}};
        EXPECT_EQ(c.piecesTaken, outbWriteWith(&out, pieces, 3));
        for (const std::string &expected : c.messages)
            EXPECT_TRUE(message() == expected) << expected.size() << " bytes expected";
        EXPECT_EQ("", message());
        EXPECT_EQ(c.left, chunkSizes());
        EXPECT_EQ(c.left.empty() ? nullptr : out.last, out.last);
        outbRelease(&out);
    }
}

// A socket that takes part of the queue takes none of the pieces; one that
// takes the queue and part of the pieces reports how much of them.
TEST_F(OutbTest, PiecesWrittenBehindAPartlyTakenQueueCountOnlyTheirOwnBytes) {
    int small = 4096;
    ASSERT_EQ(0, setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    std::string queued(1000, 'q'), image(chunkRoom, 'i');
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        bool longQueue = round == 0;
        append(longQueue ? queued + image : queued);
        iovec piece = {image.data(), image.size()};
        size_t taken = outbWriteWith(&out, &piece, 1);
        std::string got = received();
        size_t fromQueue = longQueue ? queued.size() + image.size() : queued.size();
        ASSERT_GT(got.size(), 0u);
        ASSERT_LT(got.size(), fromQueue + image.size());
        EXPECT_EQ(got.size() > fromQueue ? got.size() - fromQueue : 0, taken);
        EXPECT_EQ(got.size() < fromQueue ? fromQueue - got.size() : 0, outbPending(&out));
        outbRelease(&out);
        received();
    }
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
#if ORT_ASAN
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

// A stream of small writes goes round the chunks it just sent, still in the
// cache, rather than taking fresh heap memory for every 64 KB; a block that
// was cut down from a large one is not kept as one of them.
TEST_F(OutbTest, SentChunksServeTheNextReservationsButACutLargeBlockDoesNot) {
    std::vector<uint8_t *> sent;
    for (int i = 0; i < 2; i++) {
        uint8_t *position = outbReserve(&out, chunkRoom);
        ASSERT_NE(nullptr, position);
        memset(position, 'a' + i, chunkRoom);
        sent.push_back(position);
    }
    size_t got = 0;
    for (int i = 0; i < 10 && outbFlush(&out) != OUTB_EMPTY; i++)
        got += received().size();
    got += received().size();
    ASSERT_EQ(2 * chunkRoom, got);
    // Small blocks taken meanwhile would otherwise be cut out of the freed ones.
    std::vector<void *> others;
    for (int i = 0; i < 64; i++)
        others.push_back(malloc(200));
    std::vector<uint8_t *> reused;
    for (int i = 0; i < 2; i++)
        reused.push_back(outbReserve(&out, chunkRoom));
    for (void *block : others)
        free(block);
    std::sort(sent.begin(), sent.end());
    std::sort(reused.begin(), reused.end());
    EXPECT_EQ(sent, reused);
    for (int i = 0; i < 10 && outbFlush(&out) != OUTB_EMPTY; i++)
        received();
    received();

    // A 1 MB block with all but ten bytes removed goes out as a small chunk.
    OutChunk *large = filledBlock(std::string(1 << 20, 'L'));
    uint8_t *data = outbChunkData(large);
    outbAdoptChunk(&out, large);
    outbRemove(data + 10, (1 << 20) - 10, &out);
    outbReserve(&out, chunkRoom); // takes one kept chunk: room for the block
    for (int i = 0; i < 10 && outbFlush(&out) != OUTB_EMPTY; i++)
        received();
    received();
    for (int i = 0; i < 2; i++) {
        uint8_t *position = outbReserve(&out, 16);
        ASSERT_NE(nullptr, position);
        EXPECT_LT(malloc_usable_size(position - sizeof(OutChunk)), 2 * outbChunkSize);
        outbRelease(&out);
    }
}

// A long queue let go of unsent (its client stopped reading) counts towards
// the heap trim as if it had gone out; a single chunk does not.
TEST_F(OutbTest, ReleasingALongQueueCountsTowardsTheHeapTrim) {
    memTrimHeap();
    append("short");
    outbRelease(&out);
    memTrimDue();
    EXPECT_FALSE(memTrimDue()) << "one chunk";
    outbAdoptChunk(&out, filledBlock(std::string(memTrimAfterBytes, 'L')));
    outbRelease(&out);
    EXPECT_FALSE(memTrimDue()) << "at the first look the burst may go on";
    EXPECT_TRUE(memTrimDue());
    memTrimHeap();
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
