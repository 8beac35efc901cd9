// fuzz/pictformats_fuzzer.cpp - libFuzzer target of the rewrite of RENDER's
// QueryPictFormats reply, which comes from a display.
//
// Input: byte 0 chooses what the proxy offers (formats of one id parity,
// screens by their number modulo 3, visuals with bit 1 set, under an id of
// their own; bit 7 keeps the subpixel orders); the rest is the reply from its
// first byte, cut to whole words. It is rewritten in a heap copy of exactly
// its size, so AddressSanitizer sees any access past its end. The result
// must be a whole reply no longer than the input whose counts describe
// exactly the bytes it holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Proxy/road/wire.h"
#include "Xext/render/render.h"

namespace {

uint8_t choice;

bool formatOffered(void *, uint32_t format)
{
    return ((format ^ choice) & 1) != 0;
}

const void *screenShown(void *, uint32_t screen)
{
    static const int shown = 1;
    return screen % 3 != choice % 3 ? &shown : nullptr;
}

uint32_t visualOf(void *, const void *screen, uint32_t visual, uint8_t)
{
    if (!screen)
        abort(); // asked for a screen that was dropped
    return visual & 2 ? visual ^ 0x100 : 0;
}

// The bytes the counts of the rewritten reply describe, or 0 when they run
// past its length.
uint64_t describedBytes(const uint8_t *reply, uint32_t length)
{
    uint64_t at = 32 + 28 * (uint64_t)wireGet32(reply + 8);
    uint64_t depths = 0, visuals = 0;
    for (uint32_t s = 0; s < wireGet32(reply + 12); s++) {
        if (at + 8 > length)
            return 0;
        uint32_t screenDepths = wireGet32(reply + at);
        at += 8;
        for (uint32_t d = 0; d < screenDepths; d++) {
            if (at + 8 > length)
                return 0;
            uint32_t count = wireGet16(reply + at + 2);
            at += 8 + 8 * (uint64_t)count;
            depths++;
            visuals += count;
        }
    }
    if (depths != wireGet32(reply + 16) || visuals != wireGet32(reply + 20))
        return 0;
    return at + 4 * (uint64_t)wireGet32(reply + 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 33)
        return 0;
    choice = data[0];
    uint32_t length = (uint32_t)((size - 1) & ~size_t(3));
    auto *reply = static_cast<uint8_t *>(malloc(length));
    memcpy(reply, data + 1, length);
    PictFormatsFilter filter = {nullptr, formatOffered, screenShown, visualOf,
                                (choice & 0x80) != 0};
    uint32_t rewritten = renderRewritePictFormats(reply, length, &filter);
    if (rewritten > length || rewritten < 32 || (rewritten - 32) % 4 != 0 ||
        wireGet32(reply + 4) != (rewritten - 32) / 4 ||
        describedBytes(reply, rewritten) != rewritten)
        abort();
    if (!filter.subpixels && wireGet32(reply + 24) != 0)
        abort();
    free(reply);
    return 0;
}
