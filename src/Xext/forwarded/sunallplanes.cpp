// Xext/forwarded/sunallplanes.cpp - the SUN_ALLPLANES block. The drawing requests
// carry no GC: only their drawable is translated, the coordinates go on as
// they came.
#include "Xext/forwarded/sunallplanes.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"

#include <iterator>

namespace {

void allplanesClose()
{
    proxyState->extensions.allplanesRecord = NULL;
}

// The drawable is looked up before the tap, which describes it from the
// client's lookup fields; the copy gets the drawable of the MetaScreen's
// first Head.
void drawOnAllPlanes(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t drawable = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, xproxyMapDrawable(drawable, screen ? screen->heads : NULL));
}

const ExtRequestRow allplanesRequests[] = {
    {0, "AllPlanesQueryVersion", "bbs", exact(4), extTapQuery, NULL, "bbsiss",
     extBlockReplyVersion},
    {1, "AllPlanesPolyPoint", "bbsibbS", atLeast(12), extTapDrawable, drawOnAllPlanes,
     NULL, NULL},
    {2, "AllPlanesPolyLine", "bbsibbS", atLeast(12), extTapDrawable, drawOnAllPlanes,
     NULL, NULL},
    // Lists of 8-byte items: swapped whole, then checked for whole items.
    {3, "AllPlanesPolySegment", "bbsiS", listOf8(8), extTapDrawable, drawOnAllPlanes,
     NULL, NULL},
    {4, "AllPlanesPolyRectangle", "bbsiS", listOf8(8), extTapDrawable, drawOnAllPlanes,
     NULL, NULL},
    {5, "AllPlanesPolyFillRectangle", "bbsiS", listOf8(8), extTapDrawable,
     drawOnAllPlanes, NULL, NULL},
};

const ExtensionBlock allplanesBlock = {
    "SUN_ALLPLANES", allplanesRequests, std::size(allplanesRequests), NULL, 0, NULL, 0,
    allplanesClose, &ExtensionSlots::allplanesRecord,
};

} // namespace

const char *allplanesInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &allplanesBlock);
}
