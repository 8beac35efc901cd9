// encoding/enc_rc4.h - the "RC4" layer: the RC4 key stream XORed over the
// data. The key stream continues from block to block of one layer instance,
// so a block decodes only after the blocks before it in its stream.
#pragma once
#include <cstddef>

#include "encoding/layers.h"

const char *rc4Open(const LayerParams *params, void **state);
size_t rc4Bound(size_t n);
// Encoding and decoding are the same operation.
const char *rc4Crypt(void *state, const unsigned char *source, size_t n, unsigned char *destination,
                     size_t *length);
const char *rc4Close(void *state);
