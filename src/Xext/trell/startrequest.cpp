// Xext/trell/startrequest.cpp - the checks and fields of TrellStartRecording.
#include "Xext/trell/startrequest.h"

#include <cstring>

#include "Proxy/road/wire.h"
#include "Xext/byteswap.h"
#include "Xext/trell/recording.h"

namespace {

const char fixedLayout[] = "bbsssiiiisssssbbs";

// Steps past a NUL-terminated text padded to 4 bytes at *at; false when it
// does not end within the request.
bool skipText(const uint8_t *request, uint32_t length, uint32_t *at, const char **text)
{
    if (*at >= length)
        return false;
    const void *nul = memchr(request + *at, 0, length - *at);
    if (!nul)
        return false;
    *text = (const char *)request + *at;
    *at += wirePad4((uint32_t)((const uint8_t *)nul - (request + *at)) + 1);
    return *at <= length;
}

} // namespace

uint32_t trellStartFlags(const uint8_t *request, int swapped)
{
    return wireGet32(request + 8, swapped);
}

bool trellCheckStartRequest(const uint8_t *request, uint32_t length, int swapped,
                            TrellStartRequest *start)
{
    if (length < trellStartFixedBytes)
        return false;
    uint32_t count = wireGet16(request + 6, swapped);
    uint32_t flags = trellStartFlags(request, swapped);
    uint32_t at = trellStartFixedBytes + trellSelectionBytes * count;
    if (at > length)
        return false;
    const char *text = NULL;
    if (flags & startTexts)
        for (int i = 0; i < 5; i++)
            if (!skipText(request, length, &at, &text))
                return false;
    start->profile = start->key = "none";
    if (flags & startEncoded)
        return skipText(request, length, &at, &start->profile) &&
               skipText(request, length, &at, &start->key);
    return true;
}

void trellSwapStartRequest(uint8_t *request)
{
    uint32_t selectionsEnd = trellStartFixedBytes + trellSelectionBytes * wireGet16(request + 6, 1);
    swapByLayout(fixedLayout, request, request + trellStartFixedBytes);
    swapByLayout("I", request + trellStartFixedBytes, request + selectionsEnd);
}

void trellReadStartRequest(const uint8_t *request, TrellStartRequest *start)
{
    start->version = wireGet16(request + 4);
    start->count = wireGet16(request + 6);
    start->flags = trellStartFlags(request, 0);
    start->reference = wireGet32(request + 12);
    start->stopGrabWindow = wireGet32(request + 16);
    start->indicator = wireGet32(request + 20);
    start->deltaInterval = wireGet16(request + 28);
    start->pollInterval = wireGet16(request + 30);
    start->hotkeyModifiers = wireGet16(request + 36);
    start->hotkeyKeycode = request[38];
    start->track = request[39];
    start->selections = request + trellStartFixedBytes;
}
