// fuzz/parse_displayside.cpp - the display side's bookkeeping as the client
// input parser's fuzzer stands it in: it feeds no display input, so no
// answer is ever mapped, and links are records only. The display input's
// own fuzzer links the real one (Proxy/road/displaylink.cpp) instead.
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"

#include <cstdlib>

RealDisplay *realDisplayList = NULL;
DisplayLink *currentLink = NULL;

DisplayLink *xproxyTakeSpareLink(ProxyClient *, RealDisplay *)
{
    return NULL;
}

DisplayLink *xproxyNewLink(ProxyClient *client, RealDisplay *display, const char **)
{
    DisplayLink *link = (DisplayLink *)calloc(1, sizeof(DisplayLink));
    link->owner = client;
    link->realDisplay = display;
    client->links = (DisplayLink **)realloc(client->links, (client->linkCount + 1) * sizeof link);
    client->links[client->linkCount++] = link;
    return link;
}

int xproxyLinkAuthorization(DisplayLink *, char **, uint32_t *, uint8_t **, uint32_t *)
{
    return 0;
}

void xproxyMapSequence(DisplayLink *, uint32_t) {}

void *xproxyTakePending(DisplayLink *, uint8_t)
{
    return NULL;
}

void xproxyDropPendingBefore(DisplayLink *) {}

void xproxySettleUndoEntries(DisplayLink *, uint16_t) {}

int xproxyRunOrderedCallback(DisplayLink *, uint8_t *)
{
    return 0;
}

int xproxyRunOrderedError(DisplayLink *, uint8_t *)
{
    return 0;
}
