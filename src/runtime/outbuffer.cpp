// runtime/outbuffer.cpp - chunk chains per output descriptor. Data never
// moves on the flush path: the pending chunks go out together in one writev
// from their starts, and each is freed whole once sent.
#include "runtime/outbuffer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "runtime/fd.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

namespace {

// Lifts any write limit while added, as an unsigned 32-bit value.
constexpr uint32_t limitLift = 0x7fffffff;

uint8_t *chunkData(OutChunk *chunk) {
    return reinterpret_cast<uint8_t *>(chunk + 1);
}

// Chunks of the ordinary size that were sent lately, kept for the next
// reservation of this thread. A stream of small requests fills a chunk every
// thousand or so; a fresh one from the heap is often memory not touched for
// long (or never, faulted in page by page) while the sent one is still in the
// cache. Two per thread keep a chain of two in flight going round; more would
// hold memory that an idle program should give back.
struct ChunkCache {
    OutChunk *kept[2] = {nullptr, nullptr};
    int count = 0;
    ~ChunkCache() {
        while (count)
            free(kept[--count]);
    }
};

thread_local ChunkCache chunkCache;

// Frees a chunk that left its chain, or keeps it when its allocation is of
// about the ordinary size: a large block whose data was cut down would hold
// megabytes as a chunk of 64 KB, and an adopted block that is too small (for
// all the contract says) must never be filled as one.
void dropChunk(OutChunk *chunk) {
    ChunkCache &cache = chunkCache;
    size_t usable = cache.count < 2 ? malloc_usable_size(chunk) : 0;
    if (usable >= outbChunkSize && usable < 2 * outbChunkSize) {
        cache.kept[cache.count++] = chunk;
        return;
    }
    free(chunk);
}

// A chunk with n bytes counted as data, not linked anywhere.
OutChunk *newChunk(size_t n) {
    size_t size = sizeof(OutChunk) + n;
    ChunkCache &cache = chunkCache;
    OutChunk *chunk = size <= outbChunkSize && cache.count ? cache.kept[--cache.count] : nullptr;
    if (!chunk)
        chunk = static_cast<OutChunk *>(memAlloc(size > outbChunkSize ? size : outbChunkSize));
    if (!chunk) {
        logOutOfMemory(__FILE__, __LINE__);
        return nullptr;
    }
    chunk->start = chunkData(chunk);
    chunk->end = chunk->start + n;
    chunk->next = nullptr;
    chunk->locked = 0;
    return chunk;
}

void linkAfter(OutBuffer *outbuffer, OutChunk *before, OutChunk *chunk) {
    chunk->next = before->next;
    before->next = chunk;
    if (outbuffer->last == before)
        outbuffer->last = chunk;
}

bool holds(const OutChunk *chunk, const uint8_t *position) {
    auto at = reinterpret_cast<uintptr_t>(position);
    return at >= reinterpret_cast<uintptr_t>(chunk->start) &&
           at <= reinterpret_cast<uintptr_t>(chunk->end);
}

// The chunk whose unsent range holds the position, or NULL after "UNE".
OutChunk *findChunk(OutBuffer *outbuffer, const uint8_t *position, int line) {
    for (OutChunk *chunk = outbuffer->first; chunk; chunk = chunk->next)
        if (holds(chunk, position))
            return chunk;
    logProblem("UNE", __FILE__, line);
    return nullptr;
}

// The unsent bytes of the chunks in front of the first locked one, as at
// most IOV_MAX pieces of at most budget bytes in all. Empty chunks give no
// piece. Sets *cut when the budget ended the gathering with bytes left.
int gatherChunks(const OutBuffer *outbuffer, iovec *pieces, size_t budget, size_t *total,
                 bool *cut) {
    int count = 0;
    *total = 0;
    *cut = false;
    for (OutChunk *chunk = outbuffer->first; chunk && !chunk->locked; chunk = chunk->next) {
        size_t pending = static_cast<size_t>(chunk->end - chunk->start);
        if (pending == 0)
            continue;
        if (count == IOV_MAX)
            break;
        size_t room = budget - *total;
        *cut = pending > room;
        size_t take = *cut ? room : pending;
        if (take > 0)
            pieces[count++] = {chunk->start, take};
        *total += take;
        if (*cut)
            break;
    }
    return count;
}

// Frees the chunks that written bytes covered, empty ones in front of a lock
// or behind the last byte included, and moves the start of the chunk the
// count ended in. Oversized chunks count towards the next heap trim.
void dropWritten(OutBuffer *outbuffer, size_t written) {
    while (OutChunk *chunk = outbuffer->first) {
        size_t pending = static_cast<size_t>(chunk->end - chunk->start);
        if (chunk->locked || pending > written) {
            chunk->start += written;
            return;
        }
        written -= pending;
        size_t extent = static_cast<size_t>(chunk->end - reinterpret_cast<uint8_t *>(chunk));
        if (extent > outbChunkSize)
            memNoteLargeBlock(extent);
        outbuffer->first = chunk->next;
        if (!chunk->next)
            outbuffer->last = nullptr;
        dropChunk(chunk);
    }
}

// One writev of what gatherChunks offers within the budget, which it lowers
// by the bytes sent. OUTB_EMPTY when the offer went out whole and was not cut.
int writeChunks(OutBuffer *outbuffer, size_t *budget) {
    iovec pieces[IOV_MAX];
    size_t offered;
    bool cut;
    int count = gatherChunks(outbuffer, pieces, *budget, &offered, &cut);
    ssize_t written = count ? writev(outbuffer->fd, pieces, count) : 0;
    if (written < 0)
        return errno == EINTR || errno == EAGAIN ? OUTB_PENDING : OUTB_WRITE_ERROR;
    dropWritten(outbuffer, static_cast<size_t>(written));
    *budget -= static_cast<size_t>(written);
    return static_cast<size_t>(written) == offered && !cut ? OUTB_EMPTY : OUTB_PENDING;
}

int flushAndWait(OutBuffer *outbuffer, int ms) {
    for (;;) {
        int result = outbFlush(outbuffer);
        if (result == OUTB_EMPTY)
            return 1;
        // Nothing in this thread can unlock a chunk while it waits here: give
        // up as on a time-out instead of polling a writable descriptor forever.
        if (result == OUTB_WRITE_ERROR || outbuffer->first->locked)
            return 0;
        if (!fdWaitWritable(outbuffer->fd, ms))
            return 0;
    }
}

} // namespace

void outbInit(OutBuffer *outbuffer, int fd, OrderCallback *dataPending, void *userData) {
    *outbuffer = {nullptr, nullptr, dataPending, userData, fd, INT_MAX};
}

uint8_t *outbReserveInNewChunk(OutBuffer *outbuffer, size_t n) {
    OutChunk *last = outbuffer->last;
    OutChunk *chunk = newChunk(n);
    if (!chunk)
        return nullptr;
    if (last) {
        linkAfter(outbuffer, last, chunk);
    } else {
        outbuffer->first = outbuffer->last = chunk;
        if (outbuffer->dataPending)
            outbuffer->dataPending(outbuffer->userData);
    }
    return chunk->start;
}

int outbAppend(OutBuffer *outbuffer, const void *data, size_t n) {
    uint8_t *position = outbReserve(outbuffer, n);
    if (!position)
        return 0;
    memcpy(position, data, n);
    return 1;
}

int outbAppendByte(OutBuffer *outbuffer, uint8_t byte) {
    return outbAppend(outbuffer, &byte, 1);
}

size_t outbPending(const OutBuffer *outbuffer) {
    size_t pending = 0;
    for (const OutChunk *chunk = outbuffer->first; chunk; chunk = chunk->next)
        pending += static_cast<size_t>(chunk->end - chunk->start);
    return pending;
}

size_t outbCapacity(const OutBuffer *outbuffer) {
    size_t chunks = 0;
    for (const OutChunk *chunk = outbuffer->first; chunk; chunk = chunk->next)
        chunks++;
    return chunks * outbChunkCapacity;
}

int outbFlush(OutBuffer *outbuffer) {
    // The limit caps the flush as a whole; it goes on past one writev only
    // when IOV_MAX pieces were not enough.
    size_t budget = outbuffer->writeLimit;
    while (outbuffer->first) {
        if (outbuffer->first->locked)
            return OUTB_PENDING;
        int result = writeChunks(outbuffer, &budget);
        if (result != OUTB_EMPTY)
            return result;
    }
    return OUTB_EMPTY;
}

int outbFlushWait(OutBuffer *outbuffer, int ms) {
    outbuffer->writeLimit += limitLift;
    int result = flushAndWait(outbuffer, ms);
    outbuffer->writeLimit -= limitLift;
    return result;
}

size_t outbWriteWith(OutBuffer *outbuffer, const iovec *pieces, int count) {
    iovec all[IOV_MAX];
    int queued = 0;
    size_t pending = 0, extra = 0;
    for (int i = 0; i < count; i++)
        extra += pieces[i].iov_len;
    bool together = count <= IOV_MAX;
    for (OutChunk *chunk = outbuffer->first; chunk && together; chunk = chunk->next) {
        size_t bytes = static_cast<size_t>(chunk->end - chunk->start);
        together = !chunk->locked && (bytes == 0 || queued + count < IOV_MAX);
        if (together && bytes)
            all[queued++] = {chunk->start, bytes};
        pending += bytes;
    }
    if (!together || pending + extra > outbuffer->writeLimit) {
        if (count > IOV_MAX || outbFlush(outbuffer) != OUTB_EMPTY)
            return 0;
        ssize_t written = writev(outbuffer->fd, pieces, count);
        return written > 0 ? static_cast<size_t>(written) : 0;
    }
    memcpy(all + queued, pieces, static_cast<size_t>(count) * sizeof *pieces);
    ssize_t written = writev(outbuffer->fd, all, queued + count);
    size_t sent = written > 0 ? static_cast<size_t>(written) : 0;
    size_t ofQueue = sent < pending ? sent : pending;
    // Also frees the empty chunks behind the last byte sent once the queue
    // went whole.
    dropWritten(outbuffer, ofQueue);
    return sent - ofQueue;
}

void outbRelease(OutBuffer *outbuffer) {
    // A long queue let go of at once (a client that stopped reading) counts
    // towards the next heap trim, as its chunks would had they been sent.
    size_t released = 0;
    for (OutChunk *chunk = outbuffer->first; chunk;) {
        OutChunk *next = chunk->next;
        size_t extent = static_cast<size_t>(chunk->end - reinterpret_cast<uint8_t *>(chunk));
        released += extent > outbChunkSize ? extent : outbChunkSize;
        free(chunk);
        chunk = next;
    }
    outbuffer->first = outbuffer->last = nullptr;
    if (released > outbChunkSize)
        memNoteLargeBlock(released);
}

void outbLock(OutBuffer *outbuffer, uint8_t *position) {
    if (OutChunk *chunk = findChunk(outbuffer, position, __LINE__))
        chunk->locked = 1;
}

void outbUnlock(OutBuffer *outbuffer, uint8_t *position, size_t n) {
    OutChunk *chunk = findChunk(outbuffer, position, __LINE__);
    if (!chunk)
        return;
    if (position == chunk->end)
        chunk->end += n;
    chunk->locked = 0;
}

uint8_t *outbInsert(OutBuffer *outbuffer, uint8_t *position, size_t n) {
    OutChunk *chunk = findChunk(outbuffer, position, __LINE__);
    if (!chunk)
        return nullptr;
    size_t behind = static_cast<size_t>(chunk->end - position);
    // Both chunks exist before anything is linked: a lone locked room left by
    // a failed second allocation would stop the flush for good.
    OutChunk *rest = behind ? newChunk(behind) : nullptr;
    OutChunk *room = behind && !rest ? nullptr : newChunk(n);
    if (!room) {
        free(rest);
        return nullptr;
    }
    room->end = room->start;
    room->locked = 1;
    linkAfter(outbuffer, chunk, room);
    if (rest) {
        memcpy(rest->start, position, behind);
        linkAfter(outbuffer, room, rest);
        chunk->end = position;
    }
    return room->start;
}

void outbRemove(uint8_t *position, size_t n, OutBuffer *outbuffer) {
    OutChunk *chunk = findChunk(outbuffer, position, __LINE__);
    if (!chunk)
        return;
    size_t behind = static_cast<size_t>(chunk->end - position);
    if (n > behind) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    if (n == behind) {
        chunk->end = position;
        if (position == chunk->start)
            chunk->locked = 0;
    } else if (position == chunk->start) {
        chunk->start += n;
    } else {
        memmove(position, position + n, behind - n);
        chunk->end -= n;
    }
}

OutChunk *outbExtract(OutBuffer *outbuffer, uint8_t *position, size_t n) {
    OutChunk *chunk = findChunk(outbuffer, position, __LINE__);
    if (!chunk)
        return nullptr;
    if (n > static_cast<size_t>(chunk->end - position)) {
        logProblem("UNE", __FILE__, __LINE__);
        return nullptr;
    }
    // Full-sized like any chunk: once appended again it may take more data.
    OutChunk *extracted = newChunk(n);
    if (!extracted)
        return nullptr;
    memcpy(extracted->start, position, n);
    outbRemove(position, n, outbuffer);
    return extracted;
}

OutChunk *outbNewChunk(size_t n) {
    OutChunk *chunk = newChunk(n);
    if (chunk)
        chunk->end = chunk->start;
    return chunk;
}

uint8_t *outbChunkData(OutChunk *chunk) {
    return chunk->start;
}

uint8_t *outbAppendChunk(OutBuffer *outbuffer, OutChunk *chunk) {
    chunk->next = nullptr;
    if (outbuffer->last)
        linkAfter(outbuffer, outbuffer->last, chunk);
    else
        outbuffer->first = outbuffer->last = chunk;
    return chunk->start;
}

void outbAdoptChunk(OutBuffer *outbuffer, OutChunk *chunk) {
    bool wasEmpty = outbuffer->first == nullptr;
    chunk->locked = 0;
    outbAppendChunk(outbuffer, chunk);
    if (wasEmpty && outbuffer->dataPending)
        outbuffer->dataPending(outbuffer->userData);
}

const char *outbWalk(OutBuffer *outbuffer, uint8_t *position, size_t n,
                     OutbWalkFunction *function, void *userData) {
    OutChunk *chunk = findChunk(outbuffer, position, __LINE__);
    if (!chunk)
        return nullptr;
    const uint8_t *piece = position;
    while (chunk && n > 0) {
        size_t available = static_cast<size_t>(chunk->end - piece);
        size_t length = available < n ? available : n;
        if (length > 0) {
            if (const char *text = function(piece, length, userData))
                return text;
            n -= length;
        }
        chunk = chunk->next;
        if (chunk)
            piece = chunk->start;
    }
    return nullptr;
}
