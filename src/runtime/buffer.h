// runtime/buffer.h - the growable byte Buffer into which connections are read
// and in which command streams are built.
//
// The owner embeds the Buffer and owns its heap data; an all-zero Buffer is
// empty (NULL data, length and capacity 0). Growth goes in three large steps
// (about 128 KB, 4 MB, 64 MB) and then exactly, so connection input rarely
// reallocates; when memory is short a Buffer settles for less than it asked
// for, and every append checks that the room it needs is really there.
//
// No locks: a Buffer belongs to its owner's thread.
#pragma once
#include <cstdint>

struct Buffer {
    uint8_t *data;     // heap bytes, NULL while empty
    uint32_t length;   // bytes in use
    uint32_t capacity; // bytes allocated
};

// The capacity to ask for when n bytes are needed: 130972, 4194204 or
// 67108764 (powers of two less 100, leaving room for the allocator's own
// header), or n itself beyond that.
uint32_t bufGrowSize(uint32_t n);
// Makes room for at least n more bytes when it can; returns the free bytes
// now available (possibly fewer than n when memory is short), 0 when not even
// one byte could be had. Growth past the first step is noted with
// memNoteLargeBlock.
uint32_t bufGrow(Buffer *buffer, uint32_t n);

// Gives back the room of a Buffer grown far past what it holds, as an idle
// connection's input after a burst: the capacity drops to bufGrowSize of the
// length (an empty Buffer's data is freed). The bytes stay; their address
// may change.
void bufShrink(Buffer *buffer);

// Appends; 1 on success, 0 when the Buffer cannot grow by n (it is then
// unchanged).
int bufAppend(const void *data, uint32_t n, Buffer *buffer);
int bufAppendByte(uint8_t byte, Buffer *buffer);
// Appends all of from to to; 1 for an empty source.
int bufAppendBuffer(const Buffer *from, Buffer *to);
// Appends the bytes of from from offset to its end; 1 when there are none.
int bufAppendTail(const Buffer *from, uint32_t offset, Buffer *to);
// Inserts the bytes in front, the content moving up; 1 or 0 (unchanged).
int bufPrepend(const void *data, uint32_t n, Buffer *buffer);

// Drops the first n bytes; from the length on, frees the data and leaves the
// Buffer empty.
void bufConsume(Buffer *buffer, uint32_t n);
// Hands all fields of from to to and leaves from empty. The fields of to are
// overwritten, not freed: to must be empty or already released.
void bufMove(Buffer *from, Buffer *to);
// Moves the bytes from offset on to the end of to and truncates from to
// offset; offset 0 into an empty to (NULL data) is bufMove. 1, or 0 when out
// of memory with both Buffers unchanged.
int bufSplitAt(Buffer *from, uint32_t offset, Buffer *to);
// Removes n bytes at position, an address inside the data; the rest moves
// down. A range reaching past the length is cut at the length.
void bufRemove(Buffer *buffer, uint8_t *position, uint32_t n);

// Grows by n first when fewer than n bytes are free, then one read() into all
// the free space. 1 when bytes arrived, 0 at end of file or on an error, 2 on
// EAGAIN/EINTR or when no memory could be had (try again later).
int bufReadFd(int fd, uint32_t n, Buffer *buffer);

// Terminates the first line of the data: the first carriage return or line
// feed within the length becomes NUL. Returns the offset of the next line
// (one further, two when a second CR or LF follows at once), 0 when the data
// holds no line end.
uint32_t bufCutLine(Buffer *text);

// Frees the data; the fields are left as they were (reset them yourself).
void bufFree(Buffer *buffer);
// A terminated copy of at most 16383 of the bytes in the temporary string
// ring; "" for NULL data.
const char *bufToText(const void *data, uint32_t n);
// Does nothing: the out-of-memory hook of the recording extension calls it
// before it flushes its record buffers.
void bufNoop();
