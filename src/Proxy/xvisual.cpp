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
