// encoding/decode.h - block headers of the encoded block stream and the
// reader that turns such a stream (or a headerless one) back into plain bytes.
//
// The stream is a sequence of blocks, each a header and exactly as many
// encoded bytes as the header's stored length says. A header:
//
//   [FF track]      only when the track is not 0 (track 1..255)
//   count|stream    high nibble: layer ids that follow (0..15); low nibble:
//                   the stream id, or 15 when a stream id byte follows
//   [stream id]     when the low nibble is 15 (stream ids 15..255)
//   layer ids       encoding chain's last layer first
//   stored length   varint: encoded bytes behind the header
//   plain length    varint: bytes they decode to
//
// Varints hold 32 bits in groups of 7, most significant first, bit 7 set on
// every byte but the last, 1 to 5 bytes. A header with layer ids is a metadata
// header (both lengths 0): it declares the chain of its (track, stream id) for
// the data blocks after it; a header without is a data block's. A header is
// at most 29 bytes; a header without track never begins with FF, so a chain
// written without track has at most 14 layers when its stream id is 15 or
// more.
//
// A BlockReader belongs to one thread at a time. Texts returned are ring texts
// (runtime/memory.h) or literals.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "encoding/layers.h"

struct DataBlock;

constexpr size_t hdrMaxLength = 29;
// Room a writer keeps for one header.
constexpr size_t hdrRoom = 32;
constexpr int decTrackCount = 256;

struct ParsedHeader {
    unsigned track; // 0 without prefix
    unsigned streamId;
    size_t length; // bytes of the header itself
    uint32_t storedLength;
    uint32_t plainLength;
    int layerCount;
    bool hasLayers;
    const CodecLayer *layers[layerChainMax]; // in header (decoding) order
};

// The distinguished text of a header the bytes end inside; compare by identity.
extern const char hdrIncomplete[];

// The varint of value at out; returns the end of what was written (1..5 bytes).
unsigned char *hdrPutVarint(uint32_t value, unsigned char *out);
// Writes a header with the given layer ids (none for a data block) at out,
// which has room for hdrRoom bytes; returns its length, or 0 for a header that
// cannot be written (more than 15 ids, an id above 11, a track or stream id
// above 255, or an unprefixed header that would begin with FF).
size_t hdrWriteHeader(unsigned track, unsigned streamId, const unsigned char *ids, int count,
                      uint32_t storedLength, uint32_t plainLength, unsigned char *out);
// One header from memory: NULL, hdrIncomplete, or the text of an invalid one.
const char *hdrParse(const unsigned char *bytes, size_t length, ParsedHeader *header);
// One header read byte by byte from the stream: NULL, "end of file", or the
// text of an invalid one (with the stream position after the bad byte).
const char *hdrReadStream(FILE *stream, ParsedHeader *header);

// ---- The reader ----

struct BlockReader {
    unsigned char *input; // read, not yet consumed from position on
    size_t fill;
    size_t position;
    size_t capacity;
    LayerParams params;                 // for every layer opened for decoding
    StreamChain *tracks[decTrackCount]; // each StreamChain::next
    int raw;                            // "noblockheader": the input has no headers
    ScratchPair scratch;
    unsigned char *key;
    size_t keyLength;
    uint32_t lastStoredLength; // of the data block decSkipMetadata stopped at
    char description[layerChainMax * 8 + 8];
    char *report;
};

// NULL and the reader, or "Out of memory (...)".
const char *decCreate(BlockReader **reader);
// A copy of the key for the layers opened from now on.
const char *decSetKey(BlockReader *reader, const void *key, size_t length);
// "noblockheader" (any case) makes the input headerless; any other name adds
// that layer to the chain of stream 0 of the track, which blocks without a
// metadata header of their own use.
const char *decSetRawChain(BlockReader *reader, unsigned track, const char *name);
// The next block, from what is buffered or else from the stream (none: only
// buffered bytes): its header, *data at the header's first byte and *length
// header plus stored bytes; *data NULL and *length 0 when there is no whole
// block. Headerless input is one block of everything buffered and is never
// read from the stream here.
const char *decNextBlock(BlockReader *reader, FILE *stream, ParsedHeader *header,
                         const unsigned char **data, size_t *length);
// Decodes the next block of the stream (and what else is buffered) into the
// buffer; *length is what was decoded (0 after a metadata header).
const char *decDecodeStream(BlockReader *reader, FILE *stream, unsigned char *buffer,
                            size_t capacity, size_t *length);
// Buffers the bytes and decodes every whole block buffered into *out (NULL
// when no data block was whole); a partial block stays for the next call.
const char *decDecodeMemory(BlockReader *reader, const void *bytes, size_t length, DataBlock **out);
// Reads headers from the stream, declaring the chains of metadata headers,
// until a data block: its bytes stay buffered, its plain length is returned.
const char *decSkipMetadata(BlockReader *reader, FILE *stream, uint32_t *plainLength);
// The layers of the most recently declared chain of the lowest track that has
// one, in encoding order joined by "+", or "none". Valid until the next call.
const char *decDescribe(BlockReader *reader);
// A "Track %d" line per track with chains, then a line per layer of each of
// its chains. Valid until the next call or decDestroy.
const char *decReport(BlockReader *reader);
// Drops the buffered input; chains stay.
void decReset(BlockReader *reader);
// Frees the reader (NULL is fine); NULL or the first layer close error.
const char *decDestroy(BlockReader *reader);
