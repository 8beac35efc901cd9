// encoding/enc_lzo.cpp - LZO1X-1 blocks.
#include "encoding/enc_lzo.h"

#include "runtime/memory.h"

#include <lzo/lzo1x.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// 64 KB, or what this build of the library asks for when that is more (its
// dictionary entries are pointers here).
constexpr size_t workAreaSize = LZO1X_1_MEM_COMPRESS > 65536 ? LZO1X_1_MEM_COMPRESS : 65536;

// The compressor never checks its output room: this is the library's own
// worst case, which the destination must offer before it is called.
size_t worstCase(size_t n)
{
    return n + n / 16 + 64 + 3;
}

std::once_flag initOnce;
int initResult = LZO_E_ERROR;

} // namespace

const char *lzoOpen(const LayerParams *, void **state)
{
    std::call_once(initOnce, [] { initResult = lzo_init(); });
    if (initResult != LZO_E_OK)
        return "LC1: Can't init encoder";
    *state = memAlloc(workAreaSize);
    return *state ? NULL : msgOutOfMemory(__FILE__, __LINE__);
}

// Past the blocks of 1024 bytes, room for the end-of-stream marker that even
// an empty block gets.
size_t lzoBound(size_t n)
{
    return n + 64 * ((n + 1023) / 1024) + 3;
}

const char *lzoEncode(void *state, const unsigned char *source, size_t n,
                      unsigned char *destination, size_t *length)
{
    size_t room = worstCase(n);
    unsigned char *target = *length >= room ? destination : (unsigned char *)memAlloc(room);
    if (target == NULL) {
        *length = 0;
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    lzo_uint written = room;
    int result = lzo1x_1_compress(source, n, target, &written, state);
    const char *error = result != LZO_E_OK ? "LC1: compression failed" : NULL;
    if (error == NULL && target != destination) {
        if (written <= *length)
            memcpy(destination, target, written);
        else
            error = "LC1: Output buffer too small";
    }
    if (target != destination)
        free(target);
    *length = error ? 0 : written;
    return error;
}

const char *lzoDecode(void *, const unsigned char *source, size_t n, unsigned char *destination,
                      size_t *length)
{
    unsigned char noRoom;
    lzo_uint written = *length;
    int result =
        lzo1x_decompress_safe(source, n, destination ? destination : &noRoom, &written, NULL);
    if (result != LZO_E_OK && result != LZO_E_INPUT_NOT_CONSUMED) {
        *length = 0;
        return "LC1: stream corrupted";
    }
    *length = written;
    return NULL;
}

const char *lzoClose(void *state)
{
    free(state);
    return NULL;
}
