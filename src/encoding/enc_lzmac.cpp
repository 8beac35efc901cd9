// encoding/enc_lzmac.cpp - LZMA blocks over the LZMA SDK's encoder and
// decoder (compiled in single-threaded, see CMakeLists.txt).
#include "encoding/enc_lzmac.h"

#include "runtime/memory.h"

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <cstdlib>

namespace {

// The settings of one layer instance; -1 and 0 pick the library's defaults.
struct LzmaState {
    int level;
    unsigned dictionarySize;
    int lc;
    int lp;
    int pb;
    int fb;
    // Kept from block to block: the library keeps its match finder's tables
    // while the block size stays, and initialises them for every block, so
    // blocks come out as from a fresh encoder without its allocations.
    CLzmaEncHandle encoder;
};

void *sdkAlloc(void *, size_t size)
{
    return size ? memAlloc(size) : NULL;
}

void sdkFree(void *, void *address)
{
    free(address);
}

ISzAlloc sdkAllocator = {sdkAlloc, sdkFree};

const char *lzmaText(int code)
{
    switch (code) {
    case SZ_ERROR_DATA: return "HC3: Input data corrupted";
    case SZ_ERROR_MEM: return "HC3: Out of memory";
    case SZ_ERROR_UNSUPPORTED: return "HC3: Unsupported method in input data";
    case SZ_ERROR_PARAM: return "HC3: Incorrect parameter";
    case SZ_ERROR_INPUT_EOF: return "HC3: Not enough input data";
    case SZ_ERROR_OUTPUT_EOF: return "HC3: Output buffer overflow";
    case SZ_ERROR_THREAD: return "HC3: Thread error";
    default: return "HC3: Unknown error";
    }
}

int compressWith(LzmaState *settings, unsigned char *destination, size_t *destinationLength,
                 const unsigned char *source, size_t sourceLength, unsigned char *props)
{
    CLzmaEncProps encProps;
    LzmaEncProps_Init(&encProps);
    encProps.level = settings->level;
    encProps.dictSize = settings->dictionarySize;
    // The dictionary never needs to be larger than the block: the library
    // then picks the smallest of its sizes that holds it, and a 64 KB block
    // at level 6 does not cost the 32 MB dictionary's hash tables.
    encProps.reduceSize = sourceLength < 0xFFFFFFFFu ? (UInt32)sourceLength : 0xFFFFFFFFu;
    encProps.lc = settings->lc;
    encProps.lp = settings->lp;
    encProps.pb = settings->pb;
    encProps.fb = settings->fb;
    encProps.numThreads = 1;
    if (settings->encoder == NULL)
        settings->encoder = LzmaEnc_Create(&sdkAllocator);
    if (settings->encoder == NULL)
        return SZ_ERROR_MEM;
    SizeT propsSize = lzmaPropsSize;
    SizeT written = *destinationLength;
    int result = LzmaEnc_SetProps(settings->encoder, &encProps);
    if (result == SZ_OK)
        result = LzmaEnc_WriteProperties(settings->encoder, props, &propsSize);
    if (result == SZ_OK)
        result = LzmaEnc_MemEncode(settings->encoder, destination, &written, source, sourceLength,
                                   0, NULL, &sdkAllocator, &sdkAllocator);
    *destinationLength = result == SZ_OK ? written : 0;
    return result;
}

void destroyEncoder(LzmaState *settings)
{
    if (settings->encoder)
        LzmaEnc_Destroy(settings->encoder, &sdkAllocator, &sdkAllocator);
    settings->encoder = NULL;
}

} // namespace

int lzmaCompress(unsigned char *destination, size_t *destinationLength, const unsigned char *source,
                 size_t sourceLength, unsigned char *props, int level)
{
    LzmaState settings = {level, 0, -1, -1, -1, -1, NULL};
    int result =
        compressWith(&settings, destination, destinationLength, source, sourceLength, props);
    destroyEncoder(&settings);
    return result;
}

int lzmaUncompress(unsigned char *destination, size_t *destinationLength,
                   const unsigned char *source, size_t *sourceLength, const unsigned char *props,
                   size_t propsSize)
{
    ELzmaStatus status;
    SizeT written = *destinationLength;
    SizeT consumed = *sourceLength;
    int result = LzmaDecode(destination, &written, source, &consumed, props, (unsigned)propsSize,
                            LZMA_FINISH_ANY, &status, &sdkAllocator);
    *destinationLength = written;
    *sourceLength = consumed;
    return result;
}

// ---- The layer ----

const char *lzmaOpen(const LayerParams *params, void **state)
{
    LzmaState *settings = (LzmaState *)memAlloc(sizeof(LzmaState));
    if (settings == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    *settings = {params->level, 0, -1, -1, -1, -1, NULL};
    *state = settings;
    return NULL;
}

size_t lzmaBound(size_t n)
{
    return 2 * n + 11;
}

const char *lzmaEncode(void *state, const unsigned char *source, size_t n,
                       unsigned char *destination, size_t *length)
{
    if (*length < lzmaPropsSize) {
        *length = 0;
        return lzmaText(SZ_ERROR_OUTPUT_EOF);
    }
    size_t written = *length - lzmaPropsSize;
    int result = compressWith((LzmaState *)state, destination + lzmaPropsSize, &written, source, n,
                              destination);
    *length = result == SZ_OK ? written + lzmaPropsSize : 0;
    return result == SZ_OK ? NULL : lzmaText(result);
}

const char *lzmaDecode(void *, const unsigned char *source, size_t n, unsigned char *destination,
                       size_t *length)
{
    if (n < lzmaPropsSize) {
        *length = 0;
        return lzmaText(SZ_ERROR_INPUT_EOF);
    }
    size_t consumed = n - lzmaPropsSize;
    int result = lzmaUncompress(destination, length, source + lzmaPropsSize, &consumed, source,
                                lzmaPropsSize);
    if (result == SZ_OK || result == SZ_ERROR_INPUT_EOF)
        return NULL;
    *length = 0;
    return lzmaText(result);
}

const char *lzmaClose(void *state)
{
    if (state)
        destroyEncoder((LzmaState *)state);
    free(state);
    return NULL;
}
