// encoding/layers.cpp - the table of codec layers, the layers without a
// module of their own (copies, bzip2, the fixed masks), scratch buffers and
// the reader's chains.
#include "encoding/layers.h"

#include "encoding/arbitrator.h"
#include "encoding/decode.h"
#include "encoding/enc_lzmac.h"
#include "encoding/enc_lzo.h"
#include "encoding/enc_rc4.h"
#include "encoding/enc_zlib.h"
#include "encoding/encode.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

#include <bzlib.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char *openNothing(const LayerParams *, void **state)
{
    *state = NULL;
    return NULL;
}

const char *closeNothing(void *)
{
    return NULL;
}

size_t sameBound(size_t n)
{
    return n;
}

// Copies the source to the destination unless they are the same buffer.
const char *copyInto(const char *layerName, const unsigned char *source, size_t n,
                     unsigned char *destination, size_t *length)
{
    if (*length < n) {
        *length = 0;
        return msgFormat("%s: Output buffer too small", layerName);
    }
    if (n > 0 && destination != source)
        memmove(destination, source, n);
    *length = n;
    return NULL;
}

const char *copyNone(void *, const unsigned char *source, size_t n, unsigned char *destination,
                     size_t *length)
{
    return copyInto("none", source, n, destination, length);
}

const char *copyImage(void *, const unsigned char *source, size_t n, unsigned char *destination,
                      size_t *length)
{
    return copyInto("IM1", source, n, destination, length);
}

// ---- HC2: bzip2 ----

size_t bzipBound(size_t n)
{
    return n + n / 100 + 600;
}

// The library takes no null pointer, not even for no bytes.
unsigned char noBytes;

const char *bzipEncode(void *, const unsigned char *source, size_t n, unsigned char *destination,
                       size_t *length)
{
    source = source ? source : &noBytes;
    destination = destination ? destination : &noBytes;
    unsigned written = *length < UINT_MAX ? (unsigned)*length : UINT_MAX;
    int result = n <= UINT_MAX ? BZ2_bzBuffToBuffCompress((char *)destination, &written,
                                                          (char *)source, (unsigned)n, 3, 0, 30)
                               : BZ_PARAM_ERROR;
    *length = result == BZ_OK ? written : 0;
    if (result == BZ_OUTBUFF_FULL)
        return "HC2: Output buffer too small";
    return result == BZ_OK ? NULL : "HC2: Internal error";
}

const char *bzipDecode(void *, const unsigned char *source, size_t n, unsigned char *destination,
                       size_t *length)
{
    source = source ? source : &noBytes;
    destination = destination ? destination : &noBytes;
    unsigned written = *length < UINT_MAX ? (unsigned)*length : UINT_MAX;
    int result = n <= UINT_MAX ? BZ2_bzBuffToBuffDecompress((char *)destination, &written,
                                                            (char *)source, (unsigned)n, 0, 0)
                               : BZ_PARAM_ERROR;
    *length = result == BZ_OK ? written : 0;
    return result == BZ_OK ? NULL : "HC2: stream error";
}

// ---- The fixed masks ----

// memXorKey32 takes the key's most significant byte first; the BE and LE
// variants take their mask from the least significant byte.
constexpr uint32_t s32Mask = 0x5A17C3E9;
constexpr uint32_t s32LeMask = 0x3C81D4F6;

const char *maskWith(const char *layerName, uint32_t key, const unsigned char *source, size_t n,
                     unsigned char *destination, size_t *length)
{
    const char *error = copyInto(layerName, source, n, destination, length);
    if (error == NULL)
        memXorKey32(destination, key, n);
    return error;
}

const char *maskS32(void *, const unsigned char *source, size_t n, unsigned char *destination,
                    size_t *length)
{
    return maskWith("S32", s32Mask, source, n, destination, length);
}

const char *maskS32Be(void *, const unsigned char *source, size_t n, unsigned char *destination,
                      size_t *length)
{
    return maskWith("S32BE", __builtin_bswap32(s32Mask), source, n, destination, length);
}

const char *maskS32Le(void *, const unsigned char *source, size_t n, unsigned char *destination,
                      size_t *length)
{
    return maskWith("S32LE", __builtin_bswap32(s32LeMask), source, n, destination, length);
}

} // namespace

// The row index is the layer id that block headers carry: never reorder.
const CodecLayer layerTable[layerCount + 1] = {
    {"none", 0x78, openNothing, sameBound, copyNone, copyNone, closeNothing},
    {"HC1", 0x01, lzmaOpen, lzmaBound, lzmaEncode, lzmaDecode, lzmaClose},
    {"HC2", 0x41, openNothing, bzipBound, bzipEncode, bzipDecode, closeNothing},
    {"MC1", 0x01, zlibOpen, zlibBound, zlibEncode, zlibDecode, zlibClose},
    {"LC1", 0x41, lzoOpen, lzoBound, lzoEncode, lzoDecode, lzoClose},
    {"IM1", 0x00, openNothing, sameBound, copyImage, copyImage, closeNothing},
    {"RC4", 0x02, rc4Open, rc4Bound, rc4Crypt, rc4Crypt, rc4Close},
    {"S32", 0x78, openNothing, sameBound, maskS32, maskS32, closeNothing},
    {"S32BE", 0x78, openNothing, sameBound, maskS32Be, maskS32Be, closeNothing},
    {"S32LE", 0x78, openNothing, sameBound, maskS32Le, maskS32Le, closeNothing},
    {"HC3", 0x01, lzmaOpen, lzmaBound, lzmaEncode, lzmaDecode, lzmaClose},
    {"ADLER32", 0x40, openNothing, adlerBound, adlerEncode, adlerDecode, closeNothing},
    {NULL, 0, NULL, NULL, NULL, NULL, NULL},
};

const CodecLayer *layerByName(const char *name)
{
    for (const CodecLayer *layer = layerTable; name && layer->name; layer++)
        if (strcasecmp(layer->name, name) == 0)
            return layer;
    return NULL;
}

const CodecLayer *layerById(unsigned id)
{
    return id < layerCount ? &layerTable[id] : NULL;
}

unsigned layerId(const CodecLayer *layer)
{
    return (unsigned)(layer - layerTable);
}

const char *layerOpen(LayerInstance *instance, const CodecLayer *layer, const LayerParams *params)
{
    void *state = NULL;
    const char *error = layer->open(params, &state);
    if (error) {
        *instance = {};
        return error;
    }
    *instance = {layer, state, *params};
    return NULL;
}

const char *layerClose(LayerInstance *instance)
{
    const char *error = instance->layer ? instance->layer->close(instance->state) : NULL;
    *instance = {};
    return error;
}

// ---- Scratch buffers ----

unsigned char *scratchNext(ScratchPair *pair, size_t n)
{
    int slot = pair->last ^ 1;
    pair->last = slot;
    if (pair->buffer[slot] && pair->capacity[slot] >= n)
        return pair->buffer[slot];
    free(pair->buffer[slot]);
    size_t size = (n + 8191) / 8192 * 8192;
    pair->buffer[slot] = (unsigned char *)memAlloc(size ? size : 8192);
    pair->capacity[slot] = pair->buffer[slot] ? (size ? size : 8192) : 0;
    return pair->buffer[slot];
}

unsigned char *scratchDetach(ScratchPair *pair, unsigned char *buffer)
{
    for (int slot = 0; slot < 2; slot++)
        if (buffer && pair->buffer[slot] == buffer) {
            pair->buffer[slot] = NULL;
            pair->capacity[slot] = 0;
        }
    return buffer;
}

size_t scratchReplace(ScratchPair *pair, unsigned char *buffer, size_t size)
{
    int slot = pair->last ^ 1;
    pair->last = slot;
    free(pair->buffer[slot]);
    pair->buffer[slot] = buffer;
    pair->capacity[slot] = buffer ? size : 0;
    return pair->capacity[slot];
}

void scratchFree(ScratchPair *pair)
{
    free(pair->buffer[0]);
    free(pair->buffer[1]);
    *pair = {};
}

// ---- Reader chains ----

const char *layerOpenForDecoding(BlockReader *reader, StreamChain *chain, const CodecLayer *layer)
{
    if (layer == &layerTable[0] && chain->count > 0)
        return NULL;
    if (chain->count >= layerChainMax)
        return msgFormat("Too many layers in encoding chain (at most %d)", layerChainMax);
    const char *error = layerOpen(&chain->layers[chain->count], layer, &reader->params);
    if (error == NULL)
        chain->count++;
    return error;
}

const char *layerNewStreamChain(BlockReader *reader, unsigned streamId, unsigned track,
                                const CodecLayer *const *layers, int count, StreamChain **chain)
{
    *chain = NULL;
    StreamChain *made = (StreamChain *)memCalloc(1, sizeof(StreamChain));
    if (made == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    made->streamId = streamId;
    for (int i = 0; i < count; i++) {
        const char *error = layerOpenForDecoding(reader, made, layers[i]);
        if (error) {
            for (int k = 0; k < made->count; k++)
                layerClose(&made->layers[k]);
            free(made);
            return error;
        }
    }
    StreamChain **tail = &reader->tracks[track % decTrackCount];
    while (*tail)
        tail = &(*tail)->next;
    *tail = made;
    *chain = made;
    return NULL;
}

const char *layerCloseStreamChain(StreamChain **list, StreamChain *chain)
{
    for (StreamChain **link = list; *link; link = &(*link)->next)
        if (*link == chain) {
            *link = chain->next;
            break;
        }
    const char *first = NULL;
    for (int i = 0; i < chain->count; i++) {
        const char *error = layerClose(&chain->layers[i]);
        if (first == NULL)
            first = error;
    }
    free(chain);
    return first;
}

const char *layerCloseAllStreamChains(BlockReader *reader)
{
    const char *first = NULL;
    for (int track = 0; track < decTrackCount; track++)
        while (reader->tracks[track]) {
            const char *error =
                layerCloseStreamChain(&reader->tracks[track], reader->tracks[track]);
            if (error) {
                logProblem(error, __FILE__, __LINE__);
                if (first == NULL)
                    first = error;
            }
        }
    return first;
}

// ---- Encoder chains ----

const char *layerNewChain(Encoder *encoder, char letter, LayerChain **chain)
{
    *chain = (LayerChain *)memCalloc(1, sizeof(LayerChain));
    if (*chain == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    (*chain)->letter = letter;
    LayerChain **tail = &encoder->chains;
    while (*tail)
        tail = &(*tail)->next;
    *tail = *chain;
    return NULL;
}

const char *layerAddSpec(Encoder *encoder, const char *layerName, LayerChain *chain, int level)
{
    const CodecLayer *layer = layerByName(layerName);
    if (layer == NULL)
        return msgFormat("Unknown encoding algorithm '%s'", layerName);
    if (chain->count > 0 && chain->specs[0].layer == &layerTable[0]) {
        chain->count--;
        memmove(chain->specs, chain->specs + 1, chain->count * sizeof(LayerSpec));
    }
    // A header without track that names 15 layers and a stream id from 15
    // on would begin with FF, the track prefix.
    int most = encoder->track ? layerChainMax : layerChainMax - 1;
    if (chain->count >= most)
        return msgFormat("Too many layers in the encoding chain of '%c' (at most %d)",
                         chain->letter, most);
    // An LZMA block has no end mark: only as the last layer to decode (the
    // first to encode) is it given exactly its plain length as room.
    if (layer->encode == lzmaEncode && chain->count > 0)
        return msgFormat("%s must be the first layer of an encoding chain", layer->name);
    chain->specs[chain->count++] = {layer, level};
    return NULL;
}

const char *layerBuildChains(Encoder *encoder, const char *profile)
{
    const CodecLayer *named = layerByName(profile);
    const char *error = NULL;
    if (named == NULL)
        error = arbSetupProfile(encoder, profile);
    for (const char *letter = "HRI"; named && error == NULL && *letter; letter++) {
        LayerChain *chain;
        error = layerNewChain(encoder, *letter, &chain);
        bool masked = *letter == 'H' && named != &layerTable[0];
        if (error == NULL)
            error = layerAddSpec(encoder, masked ? "S32" : named->name, chain, 0);
    }
    bool noChains = encoder->chains == NULL;
    for (const char *letter = "HRI"; error == NULL && noChains && *letter; letter++) {
        LayerChain *chain;
        error = layerNewChain(encoder, *letter, &chain);
        if (error == NULL)
            error = layerAddSpec(encoder, "none", chain, 0);
    }
    return error;
}

void layerFreeChains(Encoder *encoder)
{
    while (LayerChain *chain = encoder->chains) {
        encoder->chains = chain->next;
        free(chain);
    }
}

const char *layerCloseStream(EncodingStream *stream)
{
    const char *first = NULL;
    for (int i = 0; i < stream->layerCount; i++) {
        const char *error = layerClose(&stream->layers[i]);
        if (first == NULL)
            first = error;
    }
    stream->layerCount = 0;
    scratchFree(&stream->scratch);
    stream->metadataLength = 0;
    return first;
}

const char *layerCloseStreams(Encoder *encoder)
{
    const char *first = NULL;
    while (EncodingStream *stream = encoder->streams) {
        encoder->streams = stream->next;
        if (encoder->streams)
            encoder->streams->prev = stream->prev;
        const char *error = layerCloseStream(stream);
        if (first == NULL)
            first = error;
        free(stream);
    }
    return first;
}
