// Proxy/realdisplay.cpp - opening the real display is not built yet; no Head
// exists, so a reset has only the sequencing free list to give back.
#include "Proxy/realdisplay.h"

#include "Proxy/sequence.h"

Head *mainInitHead(const char *, MetaScreen *, RealDisplay *, uint64_t, int32_t, uint16_t,
                   const char **message)
{
    *message = "Opening the real display is not built yet";
    return nullptr;
}

void mainReleaseDisplays()
{
    seqReleaseFreeList();
}
