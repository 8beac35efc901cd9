// Xext/forwarded/xinerama.cpp - the XINERAMA block.
#include "Xext/forwarded/xinerama.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"

#include <iterator>

#include <X11/Xproto.h>
#include <X11/extensions/panoramiXproto.h>

namespace {

constexpr uint8_t isActiveMinor = 4;

void xineramaClose()
{
    proxyState->extensions.xineramaRecord = NULL;
}

// The window at bytes 4-7: a MetaScreen's root becomes the proxy's root
// window on its first Head, any other window goes on as it is.
void forwardWithWindow(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), resKindWindow));
}

// XineramaIsActive comes in two forms: the bare request, and one that
// names a window. The row admits both (and swaps "bbsi", which stops short
// of the 4-byte form); everything else is BadLength.
void isActive(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (length != 4 && length != 8) {
        xcoreRefuseLength(request, length);
        return;
    }
    if (length == 8) {
        forwardWithWindow(row, request, length);
        return;
    }
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// One reply of 460 bytes is a list of words from byte 4 on; every other
// reply has its state in bytes 8-11.
int isActiveReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    seqSendReply(reply, length, length == 460 ? "bbsI" : "bbsii");
    return 0;
}

const ExtRequestRow xineramaRequests[] = {
    {.minor = X_PanoramiXQueryVersion, .name = "XineramaQueryVersion", .layout = "bbsbbs",
     .length = exact(8), .tap = extTapQuery, .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
    {.minor = X_PanoramiXGetState, .name = "XineramaGetState", .layout = "bbsi",
     .length = exact(8), .tap = extTapQuery, .handler = forwardWithWindow, .replyLayout = "bbsii"},
    {.minor = X_PanoramiXGetScreenCount, .name = "XineramaGetScreenCount", .layout = "bbsi",
     .length = exact(8), .tap = extTapQuery, .handler = forwardWithWindow, .replyLayout = "bbsi"},
    // The screen number at bytes 8-11 is the display's own.
    {.minor = X_PanoramiXGetScreenSize, .name = "XineramaGetScreenSize", .layout = "bbsii",
     .length = exact(12), .tap = extTapQuery, .handler = forwardWithWindow,
     .replyLayout = "bbsiiiii"},
    {.minor = isActiveMinor, .name = "XineramaIsActive", .layout = "bbsi", .length = atLeast(4),
     .tap = extTapQuery, .handler = isActive, .replyLayout = "bbsii"},
    {.minor = X_XineramaQueryScreens, .name = "XineramaQueryScreens", .layout = "bbs",
     .length = exact(4), .tap = extTapQuery, .replyLayout = "bbsiiS"},
};

const ExtensionBlock xineramaBlock = {
    "XINERAMA", xineramaRequests, std::size(xineramaRequests), NULL, 0, NULL, 0,
    xineramaClose, &ExtensionSlots::xineramaRecord,
};

} // namespace

const char *xineramaInit(ExtensionRecord *slot)
{
    if (const char *message = extBlockInstall(slot, &xineramaBlock))
        return message;
    proxyState->replyHandlers[slot->major + 256 * isActiveMinor] = isActiveReply;
    return NULL;
}

uint16_t xineramaHeadCount(const MetaScreen *screen)
{
    if (!screen)
        screen = proxyState->metaScreens;
    return screen ? screen->headCount : 0;
}
