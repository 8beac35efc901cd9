// encoding/enc_zlib.h - the "MC1" layer (one deflate stream per layer
// instance, a full flush ending every block) and the "ADLER32" layer (a
// checksum behind the data).
//
// MC1 blocks decode only after the blocks before them in their stream; an
// empty block is no block for the compressor (it writes nothing and reads
// nothing), as the stream format never carries empty data blocks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "encoding/layers.h"

const char *zlibOpen(const LayerParams *params, void **state);
size_t zlibBound(size_t n);
const char *zlibEncode(void *state, const unsigned char *source, size_t n,
                       unsigned char *destination, size_t *length);
const char *zlibDecode(void *state, const unsigned char *source, size_t n,
                       unsigned char *destination, size_t *length);
const char *zlibClose(void *state);

// The Adler-32 sum with both halves starting at 0 (not the published 1);
// 0 for no bytes, from any pointer.
uint32_t adlerSum(const unsigned char *data, size_t n);
size_t adlerBound(size_t n);
const char *adlerEncode(void *state, const unsigned char *source, size_t n,
                        unsigned char *destination, size_t *length);
const char *adlerDecode(void *state, const unsigned char *source, size_t n,
                        unsigned char *destination, size_t *length);
