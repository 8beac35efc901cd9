// encoding/enc_zlib.cpp - deflate streams and the Adler-32 trailer.
#include "encoding/enc_zlib.h"

#include "runtime/memory.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

struct ZlibState {
    z_stream stream;
    int encode;
};

int deflateLevel(int level)
{
    if (level == 0)
        return Z_DEFAULT_COMPRESSION;
    return level >= 1 && level <= 9 ? level : 9;
}

} // namespace

const char *zlibOpen(const LayerParams *params, void **state)
{
    ZlibState *zs = (ZlibState *)memCalloc(1, sizeof(ZlibState));
    if (zs == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    zs->encode = params->encode;
    int result = zs->encode ? deflateInit(&zs->stream, deflateLevel(params->level))
                            : inflateInit(&zs->stream);
    if (result != Z_OK) {
        free(zs);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    *state = zs;
    return NULL;
}

// Incompressible data leaves the compressor in stored blocks of at most
// 16383 bytes (its symbol buffer), each with up to 42 bits of framing; the
// full flush adds an empty stored block of as much and the stream's first
// block the 2-byte stream header. Blocks that compress are only chosen when
// smaller than stored ones.
size_t zlibBound(size_t n)
{
    return n + 6 * ((n + 16382) / 16383) + 8;
}

const char *zlibEncode(void *state, const unsigned char *source, size_t n,
                       unsigned char *destination, size_t *length)
{
    if (n == 0) {
        // A flush without input is refused by the library after the first.
        *length = 0;
        return NULL;
    }
    z_stream *stream = &((ZlibState *)state)->stream;
    size_t capacity = *length < UINT_MAX ? *length : UINT_MAX;
    stream->next_in = (Bytef *)source;
    stream->avail_in = n <= UINT_MAX ? (uInt)n : UINT_MAX;
    stream->next_out = destination;
    stream->avail_out = (uInt)capacity;
    int result = deflate(stream, Z_FULL_FLUSH);
    *length = capacity - stream->avail_out;
    if (result < 0 && result != Z_BUF_ERROR)
        return msgFormat("MC1: Stream error #%d", -result);
    // With no room left the flush may be unfinished: the library would want
    // another call to complete it.
    if (n > UINT_MAX || stream->avail_in > 0 || stream->avail_out == 0)
        return "MC1: Output buffer too small";
    return NULL;
}

const char *zlibDecode(void *state, const unsigned char *source, size_t n,
                       unsigned char *destination, size_t *length)
{
    if (n == 0) {
        *length = 0;
        return NULL;
    }
    z_stream *stream = &((ZlibState *)state)->stream;
    size_t capacity = *length < UINT_MAX ? *length : UINT_MAX;
    stream->next_in = (Bytef *)source;
    stream->avail_in = n <= UINT_MAX ? (uInt)n : UINT_MAX;
    stream->next_out = destination;
    stream->avail_out = (uInt)capacity;
    int result = inflate(stream, Z_SYNC_FLUSH);
    *length = capacity - stream->avail_out;
    if (result < 0)
        return msgFormat("MC1: Stream error #%d", -result);
    // A block that decodes to more than its room would leave the stream
    // behind its next block.
    if (n > UINT_MAX || stream->avail_in > 0)
        return "MC1: Output buffer too small";
    return NULL;
}

const char *zlibClose(void *state)
{
    ZlibState *zs = (ZlibState *)state;
    if (zs == NULL)
        return NULL;
    if (zs->encode)
        deflateEnd(&zs->stream);
    else
        inflateEnd(&zs->stream);
    free(zs);
    return NULL;
}

// ---- ADLER32 ----

uint32_t adlerSum(const unsigned char *data, size_t n)
{
    // The library answers 1 for a null pointer whatever the start value.
    uLong sum = 0;
    while (n > 0) {
        uInt piece = n < UINT_MAX ? (uInt)n : UINT_MAX;
        sum = adler32(sum, data, piece);
        data += piece;
        n -= piece;
    }
    return (uint32_t)sum;
}

size_t adlerBound(size_t n)
{
    return n + 4;
}

const char *adlerEncode(void *, const unsigned char *source, size_t n, unsigned char *destination,
                        size_t *length)
{
    if (*length < n + 4) {
        *length = 0;
        return "ADLER32: Output buffer too small";
    }
    uint32_t sum = adlerSum(source, n);
    if (n > 0 && destination != source)
        memmove(destination, source, n);
    for (int i = 0; i < 4; i++)
        destination[n + i] = (unsigned char)(sum >> (8 * i));
    *length = n + 4;
    return NULL;
}

const char *adlerDecode(void *, const unsigned char *source, size_t n, unsigned char *destination,
                        size_t *length)
{
    size_t capacity = *length;
    *length = 0;
    if (n < 4)
        return msgFormat("ADLER32: Corrupted data detected, no checksum in %d bytes", (int)n);
    const unsigned char *stored = source + n - 4;
    uint32_t sum = adlerSum(source, n - 4);
    uint32_t expected = stored[0] | stored[1] << 8 | stored[2] << 16 | (uint32_t)stored[3] << 24;
    if (sum != expected)
        return msgFormat("ADLER32: Corrupted data detected, original: %02x%02x%02x%02x, this: "
                         "%08x, size: %d",
                         stored[3], stored[2], stored[1], stored[0], sum, (int)n);
    if (capacity < n - 4)
        return "ADLER32: Output buffer too small";
    if (n > 4 && destination != source)
        memmove(destination, source, n - 4);
    *length = n - 4;
    return NULL;
}
