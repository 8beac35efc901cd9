// encoding/enc_rc4.cpp - RC4 over the crypto library's arcfour context (the
// two indices and the 256-byte permutation).
#include "encoding/enc_rc4.h"

#include "runtime/memory.h"

#include <nettle/arcfour.h>

#include <cstdlib>

const char *rc4Open(const LayerParams *params, void **state)
{
    if (params->key == NULL || params->keyLength == 0)
        return "RC4: No encryption key given";
    arcfour_ctx *context = (arcfour_ctx *)memAlloc(sizeof(arcfour_ctx));
    if (context == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    // The key schedule reads only the first 256 key bytes; the library
    // aborts on a longer key instead of ignoring the rest.
    size_t used =
        params->keyLength < ARCFOUR_MAX_KEY_SIZE ? params->keyLength : ARCFOUR_MAX_KEY_SIZE;
    arcfour_set_key(context, used, params->key);
    *state = context;
    return NULL;
}

size_t rc4Bound(size_t n)
{
    return n;
}

const char *rc4Crypt(void *state, const unsigned char *source, size_t n, unsigned char *destination,
                     size_t *length)
{
    if (*length < n) {
        *length = 0;
        return "RC4: Output buffer too small";
    }
    arcfour_crypt((arcfour_ctx *)state, n, destination, source);
    *length = n;
    return NULL;
}

const char *rc4Close(void *state)
{
    free(state);
    return NULL;
}
