// Proxy/realdisplay.cpp - opening the real display is not built yet; no Head
// exists, so a reset has nothing to close.
#include "Proxy/realdisplay.h"

Head *mainInitHead(const char *, MetaScreen *, RealDisplay *, uint64_t, int32_t, uint16_t,
                   const char **message)
{
    *message = "Opening the real display is not built yet";
    return nullptr;
}

void mainReleaseDisplays()
{
}
