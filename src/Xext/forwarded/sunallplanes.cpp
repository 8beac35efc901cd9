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
    {.minor = 0, .name = "AllPlanesQueryVersion", .layout = "bbs", .length = exact(4),
     .tap = extTapQuery, .replyLayout = "bbsiss", .replyFix = extBlockReplyVersion},
    {.minor = 1, .name = "AllPlanesPolyPoint", .layout = "bbsibbS", .length = atLeast(12),
     .tap = extTapDrawable, .handler = drawOnAllPlanes},
    {.minor = 2, .name = "AllPlanesPolyLine", .layout = "bbsibbS", .length = atLeast(12),
     .tap = extTapDrawable, .handler = drawOnAllPlanes},
    // Lists of 8-byte items: swapped whole, then checked for whole items.
    {.minor = 3, .name = "AllPlanesPolySegment", .layout = "bbsiS", .length = listOf8(8),
     .tap = extTapDrawable, .handler = drawOnAllPlanes},
    {.minor = 4, .name = "AllPlanesPolyRectangle", .layout = "bbsiS", .length = listOf8(8),
     .tap = extTapDrawable, .handler = drawOnAllPlanes},
    {.minor = 5, .name = "AllPlanesPolyFillRectangle", .layout = "bbsiS", .length = listOf8(8),
     .tap = extTapDrawable, .handler = drawOnAllPlanes},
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
