// encoding/enc_lzo.h - the "LC1" layer: LZO1X-1 over whole blocks.
//
// The library is initialised once per process by the first open.
#pragma once
#include <cstddef>

#include "encoding/layers.h"

const char *lzoOpen(const LayerParams *params, void **state);
size_t lzoBound(size_t n);
const char *lzoEncode(void *state, const unsigned char *source, size_t n,
                      unsigned char *destination, size_t *length);
const char *lzoDecode(void *state, const unsigned char *source, size_t n,
                      unsigned char *destination, size_t *length);
const char *lzoClose(void *state);
