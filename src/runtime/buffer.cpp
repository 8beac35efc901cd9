// runtime/buffer.cpp - growable byte Buffers.
#include "runtime/buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/logging.h"
#include "runtime/memory.h"

static const uint32_t maxTextBytes = 16383; // the largest ring slice less its NUL

static const uint32_t firstStep = 130972;

uint32_t bufGrowSize(uint32_t n)
{
    static const uint32_t steps[] = {firstStep, 4194204, 67108764};
    for (uint32_t step : steps) {
        if (n <= step)
            return step;
    }
    return n;
}

static void *resize(void *data, uint32_t size)
{
    return data ? memRealloc(data, size) : memAlloc(size);
}

uint32_t bufGrow(Buffer *buffer, uint32_t n)
{
    uint32_t length = buffer->length;
    if (n > UINT32_MAX - length)
        n = UINT32_MAX - length;
    if (buffer->capacity - length >= n)
        return buffer->capacity - length;
    uint32_t size = bufGrowSize(length + n);
    void *data = resize(buffer->data, size);
    // Short of memory: settle for exactly what is needed, then for less and
    // less of it; the callers check the room they got.
    while (!data) {
        size = length + n;
        if (size <= buffer->capacity)
            return buffer->capacity - length;
        data = resize(buffer->data, size);
        if (data)
            break;
        logOutOfMemory(__FILE__, __LINE__);
        if (n < 2)
            return 0;
        n /= 2;
    }
    buffer->data = (uint8_t *)data;
    buffer->capacity = size;
    if (size > firstStep)
        memNoteLargeBlock(size);
    return size - length;
}

void bufShrink(Buffer *buffer)
{
    uint32_t size = bufGrowSize(buffer->length);
    if (!buffer->data || buffer->capacity <= size)
        return;
    if (buffer->length == 0) {
        free(buffer->data);
        *buffer = Buffer{};
        return;
    }
    // Plain realloc: a shrink that fails costs nothing, unlike memRealloc's
    // out-of-memory hook.
    if (void *data = realloc(buffer->data, size)) {
        buffer->data = (uint8_t *)data;
        buffer->capacity = size;
    }
}

// Room for n more bytes, or false with the Buffer unchanged.
static bool makeRoom(Buffer *buffer, uint32_t n)
{
    if (buffer->capacity - buffer->length >= n)
        return true;
    if (n > UINT32_MAX - buffer->length)
        return false;
    return bufGrow(buffer, n) >= n;
}

int bufAppend(const void *data, uint32_t n, Buffer *buffer)
{
    if (n == 0)
        return 1;
    if (!makeRoom(buffer, n))
        return 0;
    memcpy(buffer->data + buffer->length, data, n);
    buffer->length += n;
    return 1;
}

int bufAppendByte(uint8_t byte, Buffer *buffer)
{
    return bufAppend(&byte, 1, buffer);
}

int bufAppendBuffer(const Buffer *from, Buffer *to)
{
    return bufAppendTail(from, 0, to);
}

int bufAppendTail(const Buffer *from, uint32_t offset, Buffer *to)
{
    if (offset >= from->length)
        return 1;
    uint32_t n = from->length - offset;
    // Grow first and read from->data afterwards: from may be to itself.
    if (!makeRoom(to, n))
        return 0;
    memcpy(to->data + to->length, from->data + offset, n);
    to->length += n;
    return 1;
}

int bufPrepend(const void *data, uint32_t n, Buffer *buffer)
{
    if (n == 0)
        return 1;
    if (!makeRoom(buffer, n))
        return 0;
    memmove(buffer->data + n, buffer->data, buffer->length);
    memcpy(buffer->data, data, n);
    buffer->length += n;
    return 1;
}

void bufConsume(Buffer *buffer, uint32_t n)
{
    if (n == 0)
        return;
    if (n >= buffer->length) {
        free(buffer->data);
        *buffer = Buffer{};
        return;
    }
    buffer->length -= n;
    memmove(buffer->data, buffer->data + n, buffer->length);
}

void bufMove(Buffer *from, Buffer *to)
{
    if (from == to)
        return;
    *to = *from;
    *from = Buffer{};
}

int bufSplitAt(Buffer *from, uint32_t offset, Buffer *to)
{
    // Moving onto a Buffer that holds data would lose it: append instead.
    if (offset == 0 && !to->data) {
        bufMove(from, to);
        return 1;
    }
    if (offset >= from->length)
        return 1;
    if (!bufAppendTail(from, offset, to))
        return 0;
    if (offset == 0)
        bufConsume(from, from->length);
    else
        from->length = offset;
    return 1;
}

void bufRemove(Buffer *buffer, uint8_t *position, uint32_t n)
{
    if (!buffer->data || position < buffer->data)
        return;
    uint32_t offset = (uint32_t)(position - buffer->data);
    if (offset >= buffer->length)
        return;
    if (n > buffer->length - offset)
        n = buffer->length - offset;
    memmove(position, position + n, buffer->length - offset - n);
    buffer->length -= n;
}

int bufReadFd(int fd, uint32_t n, Buffer *buffer)
{
    if (n == 0)
        n = 1; // a read into no room would look like end of file
    if (buffer->capacity - buffer->length < n && bufGrow(buffer, n) == 0)
        return 2;
    ssize_t got = read(fd, buffer->data + buffer->length, buffer->capacity - buffer->length);
    if (got > 0) {
        buffer->length += (uint32_t)got;
        return 1;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 2;
    return 0;
}

static bool isLineEnd(uint8_t c)
{
    return c == '\r' || c == '\n';
}

uint32_t bufCutLine(Buffer *text)
{
    for (uint32_t i = 0; i < text->length; i++) {
        if (!isLineEnd(text->data[i]))
            continue;
        text->data[i] = 0;
        uint32_t next = i + 1;
        if (next < text->length && isLineEnd(text->data[next]))
            next++;
        return next;
    }
    return 0;
}

void bufFree(Buffer *buffer)
{
    free(buffer->data);
}

const char *bufToText(const void *data, uint32_t n)
{
    if (!data)
        return "";
    if (n > maxTextBytes)
        n = maxTextBytes;
    char *text = msgRingAlloc(n + 1);
    memcpy(text, data, n);
    text[n] = 0;
    return text;
}

void bufNoop() {}
