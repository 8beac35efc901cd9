// fuzz/startrequest_fuzzer.cpp - libFuzzer target of the checks of
// TrellStartRecording, which comes from a recording tool.
//
// Input: byte 0 bit 0 says the tool's byte order (1: the other one); the
// rest is the request from its first byte, cut to whole words. It lies in a
// heap copy of exactly its size, so AddressSanitizer sees any read past its
// end. A request the check takes must have its client selections and its texts, NUL
// included, inside it, and must swap and read without leaving it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Xext/trell/startrequest.h"

namespace {

void insideOrAbort(const uint8_t *request, size_t length, const void *at, size_t n)
{
    const uint8_t *p = (const uint8_t *)at;
    if (p < request || p > request + length || n > (size_t)(request + length - p))
        abort();
}

void textInsideOrAbort(const uint8_t *request, size_t length, const char *text)
{
    if (!strcmp(text, "none") &&
        ((const uint8_t *)text < request || (const uint8_t *)text >= request + length))
        return; // the default, not from the request
    insideOrAbort(request, length, text, 1);
    if (!memchr(text, 0, (size_t)(request + length - (const uint8_t *)text)))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int swapped = data[0] & 1;
    size_t length = (size - 1) & ~(size_t)3;
    uint8_t *request = (uint8_t *)malloc(length ? length : 1);
    memcpy(request, data + 1, length);
    TrellStartRequest start{};
    if (trellCheckStartRequest(request, (uint32_t)length, swapped, &start)) {
        if (length < trellStartFixedBytes)
            abort();
        textInsideOrAbort(request, length, start.profile);
        textInsideOrAbort(request, length, start.key);
        if (swapped)
            trellSwapStartRequest(request);
        trellReadStartRequest(request, &start);
        insideOrAbort(request, length, start.selections, trellSelectionBytes * start.count);
    }
    free(request);
    return 0;
}
