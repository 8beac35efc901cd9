// encoding/layers.h - the codec layers of the encoded block stream and the
// chains built from them.
//
// A codec layer is one reversible transformation of a block (compression,
// encryption, masking, a checksum). Layers are the rows of layerTable; a row's
// index is the layer id that block headers carry, so the order of the table is
// part of the stream format and never changes.
//
// Every encode and decode gets the destination's capacity in *length and
// leaves the number of bytes written there; no layer writes past the capacity
// it was given, whatever the source holds. A layer instance (its state) is
// used by one thread at a time; the only process-wide state is the one-time
// initialisation of the LZO library.
#pragma once
#include <cstddef>
#include <cstdint>

struct LayerParams {
    int encode; // 1 encoding, 0 decoding
    int level;
    const unsigned char *key; // the owner's copy; read only by open
    size_t keyLength;
};

typedef const char *LayerOpenFunction(const LayerParams *params, void **state);
typedef size_t LayerBoundFunction(size_t n);
// On entry *length is the destination's capacity, on return the bytes written.
typedef const char *LayerCodeFunction(void *state, const unsigned char *source, size_t n,
                                      unsigned char *destination, size_t *length);
typedef const char *LayerCloseFunction(void *state);

enum : uint32_t {
    layerNeedsKey = 0x02,
    layerEncodesInPlace = 0x10, // source and destination may be one buffer
    layerDecodesInPlace = 0x20,
    layerIndependent = 0x40, // a block decodes and encodes without the ones before it
};

struct CodecLayer {
    const char *name;
    uint32_t flags;
    LayerOpenFunction *open;
    LayerBoundFunction *bound; // the largest output that encoding n bytes gives
    LayerCodeFunction *encode;
    LayerCodeFunction *decode;
    LayerCloseFunction *close;
};

constexpr int layerCount = 12;
// A chain never holds more layers than a block header can name.
constexpr int layerChainMax = 15;

// Indexed by layer id; the row after the last is all zero.
extern const CodecLayer layerTable[layerCount + 1];

// Case-insensitive; NULL when no layer has the name.
const CodecLayer *layerByName(const char *name);
// NULL above the last id.
const CodecLayer *layerById(unsigned id);
unsigned layerId(const CodecLayer *layer);

// ---- Opened layers ----

struct LayerInstance {
    const CodecLayer *layer;
    void *state;
    LayerParams params;
};

// Opens the layer with the parameters into the instance (left zeroed on failure).
const char *layerOpen(LayerInstance *instance, const CodecLayer *layer, const LayerParams *params);
// NULL or the close function's text; the instance is zeroed either way.
const char *layerClose(LayerInstance *instance);

// ---- Scratch buffers ----

// Two buffers used in turn by the layers of a chain: each layer writes into the
// buffer the layer before it did not write into.
struct ScratchPair {
    int last; // index of the buffer handed out last
    unsigned char *buffer[2];
    size_t capacity[2];
};

// Switches to the other buffer and makes it hold at least n bytes (a multiple
// of 8192); its old contents are gone. NULL when out of memory.
unsigned char *scratchNext(ScratchPair *pair, size_t n);
// Takes the buffer out of the pair: the caller owns it, its slot is empty.
unsigned char *scratchDetach(ScratchPair *pair, unsigned char *buffer);
// Switches to the other slot, frees what is there and keeps the given buffer
// (or none) with its size; returns the size.
size_t scratchReplace(ScratchPair *pair, unsigned char *buffer, size_t size);
// Frees both buffers; the pair is empty afterwards.
void scratchFree(ScratchPair *pair);

// ---- Reader chains ----

struct BlockReader;

// The layers of one (track, stream id) in decoding order.
struct StreamChain {
    StreamChain *next;
    unsigned streamId;
    int count;
    LayerInstance layers[layerChainMax];
};

// Opens the layer with the reader's parameters at the end of the chain; a
// "none" layer is skipped when the chain already has a layer.
const char *layerOpenForDecoding(BlockReader *reader, StreamChain *chain, const CodecLayer *layer);
// A new chain of the rows in order, appended to the track's list.
const char *layerNewStreamChain(BlockReader *reader, unsigned streamId, unsigned track,
                                const CodecLayer *const *layers, int count, StreamChain **chain);
// Closes the chain's layers, unlinks it from the list and frees it; NULL or
// the first close error.
const char *layerCloseStreamChain(StreamChain **list, StreamChain *chain);
// Every chain of every track; NULL or the first close error (each is logged).
const char *layerCloseAllStreamChains(BlockReader *reader);
