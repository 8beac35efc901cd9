// Xext/glx/indirect/probe.cpp - the values of the display's GLX replies that the GL
// capability probe reads. A display's counts are never trusted: every read
// stays within the bytes the reply really holds.
#include "Xext/glx/indirect/probe.h"

#include "Proxy/road/wire.h"

#include <cstring>

size_t glxProbeReplyString(const uint8_t *reply, size_t size, char *out, size_t outSize)
{
    if (outSize == 0)
        return 0;
    *out = '\0';
    if (size < 32)
        return 0;
    uint64_t count = wireGet32(reply + 12);
    uint64_t available = size - 32;
    if (count > available)
        count = available;
    if (count > outSize - 1)
        count = outSize - 1;
    memcpy(out, reply + 32, count);
    out[count] = '\0';
    // The text ends at its first NUL, wherever the count put the end.
    return strlen(out);
}

uint32_t glxProbeReplyIntegers(const uint8_t *reply, size_t size, int32_t *out, uint32_t count)
{
    if (size < 32)
        return 0;
    uint32_t n = wireGet32(reply + 12);
    if (n == 1 && count >= 1) {
        out[0] = int32_t(wireGet32(reply + 16));
        return 1;
    }
    uint64_t available = (size - 32) / 4;
    uint32_t taken = 0;
    while (taken < n && taken < count && taken < available) {
        out[taken] = int32_t(wireGet32(reply + 32 + 4 * taken));
        taken++;
    }
    return taken;
}
