// encoding/enc_lzmac.h - the "HC1" and "HC3" layers: LZMA over whole blocks.
//
// A block is the 5 LZMA property bytes followed by the compressed data,
// without an end mark: the block header's plain length tells the decoder where
// the data ends. (With the plain length as 8 bytes behind the properties a
// block is an "alone" stream that other LZMA decoders read.)
#pragma once
#include <cstddef>

#include "encoding/layers.h"

constexpr size_t lzmaPropsSize = 5;

// Compresses at the level (0..9) with the library's defaults otherwise and one
// thread: the properties go to props, the data to destination (capacity in
// *destinationLength, bytes written on return). The LZMA SDK's result code.
int lzmaCompress(unsigned char *destination, size_t *destinationLength, const unsigned char *source,
                 size_t sourceLength, unsigned char *props, int level);
// Decompresses at most *destinationLength bytes; *sourceLength is the input
// on entry and what was consumed on return. Input that ends before the
// output is full is the normal end of a block without end mark (code 6).
int lzmaUncompress(unsigned char *destination, size_t *destinationLength,
                   const unsigned char *source, size_t *sourceLength, const unsigned char *props,
                   size_t propsSize);

const char *lzmaOpen(const LayerParams *params, void **state);
size_t lzmaBound(size_t n);
const char *lzmaEncode(void *state, const unsigned char *source, size_t n,
                       unsigned char *destination, size_t *length);
const char *lzmaDecode(void *state, const unsigned char *source, size_t n,
                       unsigned char *destination, size_t *length);
const char *lzmaClose(void *state);
