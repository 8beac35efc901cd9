// runtime/outbuffer.h - the queue of bytes waiting to go out on one
// descriptor: a chain of 64 KB chunks into which writers reserve space and
// copy (or a chunk built elsewhere, adopted whole), drained by a non-blocking
// flush that the descriptor's write watcher calls.
//
// The OutBuffer is embedded in its owner (a client connection, a display
// link, a stream) and belongs to the main thread; it has no lock, so a worker
// that appends must hold its owner's mutex around the OutBuffer as a whole.
// Positions are addresses inside chunk data; they stay valid until the flush
// sends the bytes or an operation below moves them.
//
// Locking a chunk is how a block is built in place: the flush stops in front
// of a locked chunk, nothing is appended into it, and outbInsert opens locked
// room in the middle of the pending data that outbUnlock later commits.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/orders.h"

struct iovec;

// Heap record followed by its data. A chunk is allocated with
// max(header + n, outbChunkSize) bytes for a first reservation of n; later
// reservations are appended only within its first outbChunkSize bytes.
struct OutChunk {
    uint8_t *end;   // just past the last byte of data
    uint8_t *start; // the first byte not yet sent; start <= end
    OutChunk *next;
    uint32_t locked;
};

struct OutBuffer {
    OutChunk *first; // NULL when empty, and then last is NULL too
    OutChunk *last;
    OrderCallback *dataPending; // called when the buffer goes from empty to
                                // holding a chunk: the owner adds its write watcher
    void *userData;
    int fd;
    uint32_t writeLimit; // most bytes one write() may take
};

constexpr size_t outbChunkSize = 65536;
// What one chunk counts for in outbCapacity: its nominal data room.
constexpr size_t outbChunkCapacity = 65520;

// Results of outbFlush.
enum { OUTB_EMPTY = 0, OUTB_PENDING = 1, OUTB_WRITE_ERROR = 2 };

// Receives one contiguous piece of the walked bytes; a text stops the walk.
typedef const char *OutbWalkFunction(const uint8_t *data, size_t length, void *userData);

// ---- Filling ----

// No chunks, write limit INT_MAX.
void outbInit(OutBuffer *outbuffer, int fd, OrderCallback *dataPending, void *userData);
// The part of outbReserve that starts a new chunk.
uint8_t *outbReserveInNewChunk(OutBuffer *outbuffer, size_t n);
// n bytes at the end, counted as pending at once: fill them before the next
// flush. NULL when out of memory, with nothing changed. Inline while the last
// chunk has room: every forwarded small request reserves.
inline uint8_t *outbReserve(OutBuffer *outbuffer, size_t n)
{
    OutChunk *last = outbuffer->last;
    // An oversized chunk is already past its first outbChunkSize bytes.
    size_t used = last ? static_cast<size_t>(last->end - reinterpret_cast<uint8_t *>(last)) : 0;
    if (last && !last->locked && used <= outbChunkSize && n <= outbChunkSize - used) {
        uint8_t *position = last->end;
        last->end += n;
        return position;
    }
    return outbReserveInNewChunk(outbuffer, n);
}
// 1 appended, 0 out of memory.
int outbAppend(OutBuffer *outbuffer, const void *data, size_t n);
int outbAppendByte(OutBuffer *outbuffer, uint8_t byte);

size_t outbPending(const OutBuffer *outbuffer);
// Chunks times outbChunkCapacity; flow control compares it with its limits.
size_t outbCapacity(const OutBuffer *outbuffer);

// ---- Draining ----

// Writes without blocking, at most writeLimit bytes per write(), up to the
// first locked chunk. OUTB_EMPTY, OUTB_PENDING (would block, cut by the
// limit, or a locked chunk), or OUTB_WRITE_ERROR with all data kept.
int outbFlush(OutBuffer *outbuffer);
// Flushes everything, ignoring the write limit and waiting up to ms for
// writability between writes (0: no time-out). 1 when all was sent; 0 on a
// write error, a timed-out wait, or a locked chunk in the way, which this
// thread cannot unlock while it waits.
int outbFlushWait(OutBuffer *outbuffer, int ms);
// Writes the queue and then count extra pieces in one writev when they fit
// in one (every chunk unlocked, IOV_MAX pieces, the write limit), else
// flushes the queue and writes the pieces only once it emptied. The chunks
// give up what was sent and those emptied are freed; the queue keeps
// whatever of its own bytes did not go. Returns the bytes of the pieces the
// descriptor took: the caller queues the rest behind. A write error leaves
// everything queued for the next flush to report.
size_t outbWriteWith(OutBuffer *outbuffer, const iovec *pieces, int count);
// Frees all chunks and empties the chain; descriptor, callback and limit stay.
void outbRelease(OutBuffer *outbuffer);

// ---- Editing pending data in place ----
// A position that lies in no chunk's unsent range (start to end, both
// included) is reported as "UNE" on the problem channel and nothing is done.

void outbLock(OutBuffer *outbuffer, uint8_t *position);
// When position is its chunk's end, first commits n bytes written there.
void outbUnlock(OutBuffer *outbuffer, uint8_t *position, size_t n);
// Locked room for up to n bytes at a position inside the pending data; the
// bytes behind the position move to a chunk after it. Write, then outbUnlock
// the returned position with the count written. NULL when out of memory,
// with nothing changed.
uint8_t *outbInsert(OutBuffer *outbuffer, uint8_t *position, size_t n);
// Removes n bytes at a position; the range must lie within one chunk.
void outbRemove(uint8_t *position, size_t n, OutBuffer *outbuffer);
// Moves n bytes at a position (below its chunk's end) into a new unlinked
// chunk that the caller owns; NULL when out of memory.
OutChunk *outbExtract(OutBuffer *outbuffer, uint8_t *position, size_t n);
// An unlinked chunk with room for n bytes, none of them data yet; NULL when
// out of memory.
OutChunk *outbNewChunk(size_t n);
uint8_t *outbChunkData(OutChunk *chunk);
// Links an unlinked chunk at the end, without the data-pending callback;
// returns its data position.
uint8_t *outbAppendChunk(OutBuffer *outbuffer, OutChunk *chunk);
// Takes over a chunk that its caller allocated with malloc and filled (data
// from start to end, allocated with at least max(header + data,
// outbChunkSize) bytes like any chunk), linked at the end: a large packet
// read straight into a chunk goes out without another copy. Calls the
// data-pending callback when the buffer was empty.
void outbAdoptChunk(OutBuffer *outbuffer, OutChunk *chunk);
// Calls function over the n bytes after the position, piece by piece across
// chunks; the first text it returns, or NULL when all n were visited.
const char *outbWalk(OutBuffer *outbuffer, uint8_t *position, size_t n, OutbWalkFunction *function,
                     void *userData);
