// fuzz/glxprobe_fuzzer.cpp - libFuzzer target of the readers of the GL
// capability probe's replies (string replies and GetIntegerv), whose counts
// come from a display.
//
// Input: byte 0 chooses the size of the text buffer (0-255) and byte 1 the
// number of integers asked for (0-7); the rest is the reply from its first
// byte. It is read from a heap copy of exactly its size, so AddressSanitizer
// sees any access past its end. The text must be terminated within its
// buffer and the integers no more than were asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Xext/glx/indirect/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t textSize = data[0];
    uint32_t wanted = data[1] & 7;
    size_t replySize = size - 2;
    auto *reply = static_cast<uint8_t *>(malloc(replySize ? replySize : 1));
    memcpy(reply, data + 2, replySize);
    auto *text = static_cast<char *>(malloc(textSize ? textSize : 1));
    size_t length = glxProbeReplyString(reply, replySize, text, textSize);
    if (textSize && (length >= textSize || text[length] != '\0' || strlen(text) != length))
        abort();
    int32_t values[7];
    if (glxProbeReplyIntegers(reply, replySize, values, wanted) > wanted)
        abort();
    free(text);
    free(reply);
    return 0;
}
