// Proxy/xvisual.cpp - look-ups in the VisualRecord lists of MetaScreens.
#include "Proxy/xvisual.h"

#include "Proxy/xscreen.h"

VisualRecord *scrFindVisual(const MetaScreen *screen, uint32_t visualId)
{
    if (!screen || screen->visualCount == 0)
        return NULL;
    VisualRecord *visuals = screen->visuals;
    uint32_t offset = visualId - visuals[0].visualId;
    if (screen->visualIdsConsecutive && offset < screen->visualCount)
        return &visuals[offset];
    for (uint32_t i = screen->visualCount; i-- > 0;)
        if (visuals[i].visualId == visualId)
            return &visuals[i];
    return NULL;
}

void visSetChannelMasks(VisualRecord *visual, uint32_t red, uint32_t green, uint32_t blue)
{
    bool channels = visual->visualClass > 3 || visual->carrierVisualId != 0;
    uint32_t masks[3] = {red, green, blue};
    uint32_t *shifts[3] = {&visual->redShift, &visual->greenShift, &visual->blueShift};
    uint32_t *widths[3] = {&visual->redWidth, &visual->greenWidth, &visual->blueWidth};
    visual->redMask = channels ? red : 0;
    visual->greenMask = channels ? green : 0;
    visual->blueMask = channels ? blue : 0;
    for (int i = 0; i < 3; i++) {
        uint32_t mask = channels ? masks[i] : 0;
        *shifts[i] = mask ? static_cast<uint32_t>(__builtin_ctz(mask)) : 0;
        *widths[i] = static_cast<uint32_t>(__builtin_popcount(mask));
    }
}

uint32_t visGlxAttribValue(uint32_t attribute, const uint32_t *pairs, uint32_t pairCount)
{
    for (uint32_t i = 0; i < pairCount; i++)
        if (pairs[2 * i] == attribute)
            return pairs[2 * i + 1];
    return 0;
}
