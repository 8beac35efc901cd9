// Xext/forwarded/xvideo.cpp - the XVideo block: requests forwarded with their ports
// routed to MetaScreens and their drawables mapped for that MetaScreen's
// first Head; the adaptor lists and port ranges the routing reads; the
// image of a recorded client's xvShmPutImage.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xvlib.h>
#include <X11/extensions/Xvproto.h>

#include "Xext/forwarded/xvideo.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"
#include "Xext/shm.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"
#include "runtime/memory.h"
#include "xhelpers/xtarget.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// ---- Adaptor lists and port ranges ----

void freeAdaptors(Head *head)
{
    if (head->xvAdaptors)
        XvFreeAdaptorInfo(static_cast<XvAdaptorInfo *>(head->xvAdaptors));
    head->xvAdaptors = NULL;
    head->xvAdaptorCount = 0;
}

// The display's adaptors on the Head's screen; a display without XVideo
// leaves the Head without any. A Head without a display keeps what it has.
void queryAdaptors(Head *head)
{
    if (!head->display)
        return;
    freeAdaptors(head);
    unsigned version, revision, requestBase, eventBase, errorBase;
    if (XvQueryExtension(head->display, &version, &revision, &requestBase, &eventBase,
                         &errorBase) != Success)
        return;
    unsigned count = 0;
    XvAdaptorInfo *adaptors = NULL;
    if (XvQueryAdaptors(head->display, head->realRoot, &count, &adaptors) != Success)
        return;
    head->xvAdaptors = adaptors;
    head->xvAdaptorCount = adaptors ? count : 0;
}

// Only the first Head's adaptors route: a port of another Head has no
// MetaScreen of its own to choose.
void addScreenRanges(MetaScreen *screen)
{
    Head *first = screen->heads;
    if (!first || !first->xvAdaptors)
        return;
    auto *adaptors = static_cast<const XvAdaptorInfo *>(first->xvAdaptors);
    for (uint32_t i = 0; i < first->xvAdaptorCount; i++)
        xvAddPortRange(screen, i, (uint32_t)adaptors[i].base_id, (uint16_t)adaptors[i].num_ports,
                       (uint8_t)adaptors[i].type);
}

void xvClose()
{
    scrForEachHead([](Head *head) { freeAdaptors(head); });
    XvPortRange *&ranges = proxyState->extensions.xvPortRanges;
    while (XvPortRange *range = ranges) {
        linkUnlink(ranges, range);
        free(range);
    }
    proxyState->extensions.xvRecord = NULL;
}

// ---- Requests ----

MetaScreen *currentScreen()
{
    auto *screen = static_cast<MetaScreen *>(currentClient->lookupScreen);
    return screen ? screen : proxyState->metaScreens;
}

// The drawable at `at` in the forwarded copy, for the first Head of the
// client's current MetaScreen.
void mapDrawable(uint8_t *copy, const uint8_t *request, uint32_t at)
{
    MetaScreen *screen = currentScreen();
    if (copy && screen)
        wirePut32(copy + at, xproxyMapDrawable(xcoreCard32(request + at), screen->heads));
}

// The port at bytes 4-7 routes the request; "route+" rows also describe it.
void routed(const ExtRequestRow *row, uint8_t *request, uint32_t length, int describe)
{
    xvSelectPortScreen(xcoreCard32(request + 4), describe);
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

void route(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    routed(row, request, length, 0);
}

void routeAndDescribe(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    routed(row, request, length, 1);
}

// Requests with a port and the drawable at bytes 8-11.
void routedDrawable(const ExtRequestRow *row, uint8_t *request, uint32_t length, int describe)
{
    xvSelectPortScreen(xcoreCard32(request + 4), describe);
    extBlockTap(row, request, length);
    mapDrawable(xcoreForward(request, length), request, 8);
}

void routeDrawable(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    routedDrawable(row, request, length, 0);
}

void routeAndDescribeDrawable(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    routedDrawable(row, request, length, 1);
}

// ---- xvQueryAdaptors (1) ----

void queryAdaptorsRequest(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    resLookupDrawable(currentClient, xcoreCard32(request + 4));
    extBlockTap(row, request, length);
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), resKindWindow));
}

// ---- xvSelectVideoNotify (10) ----

void selectVideoNotify(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    resLookupDrawable(currentClient, xcoreCard32(request + 4));
    mapDrawable(xcoreForward(request, length), request, 4);
}

// ---- xvSetPortAttribute (13) ----

// The Recordings learn the attribute's name before the request that
// uses it.
void setPortAttribute(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (recordingCount != 0)
        trellRecordAtomName(xcoreCard32(request + 8));
    routeAndDescribe(row, request, length);
}

// ---- xvShmPutImage (19) ----

// The data size of an image of the format on the port, as the display of
// the port's Head computes it (a round trip of the proxy's own, made only
// for recorded clients); 0 when it cannot tell.
uint64_t imageDataSize(uint32_t port, uint32_t format, uint32_t width, uint32_t height)
{
    XvPortRange *range = xvFindPortRange(port);
    Head *head = range ? range->screen->heads : NULL;
    if (!head || !head->display)
        return 0;
    xtgtTrapErrors(head->display);
    XvImage *image = XvCreateImage(head->display, port, (int)format, NULL, (int)width, (int)height);
    uint64_t size = image && image->data_size > 0 ? (uint64_t)image->data_size : 0;
    if (xtgtUntrapErrors())
        size = 0;
    if (image)
        XFree(image);
    return size;
}

// The xvPutImage that puts the same image (in the proxy's order): the
// request's port, drawable, GC, format and its ten 16-bit fields.
void putImageHeader(const uint8_t *request, uint64_t dataLength, uint8_t *header)
{
    uint64_t words = (40 + xcorePad4(dataLength)) / 4;
    header[0] = request[0];
    header[1] = 18;
    wirePut16(header + 2, words <= 0xFFFF ? (uint32_t)words : 0);
    memcpy(header + 4, request + 4, 12);
    memcpy(header + 16, request + 20, 4);
    memcpy(header + 20, request + 28, 20);
}

// A recorded client's image is written as an xvPutImage with the
// segment's data, so the segment must be one the proxy attached: any other
// is BadAccess, and the request goes nowhere.
void shmPutImage(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    uint32_t port = xcoreCard32(request + 4);
    xvSelectPortScreen(port, 1);
    if (xcoreRecords(recordDrawing)) {
        uint32_t segmentId = xcoreCard32(request + 16);
        ShmClientSegment *segment = shmLookupSegment(segmentId);
        if (!segment) {
            xprotoSendError(BadAccess, segmentId, request, length, NULL);
            return;
        }
        uint64_t imageSize = imageDataSize(port, xcoreCard32(request + 20),
                                           xcoreCard16(request + 44), xcoreCard16(request + 46));
        uint64_t dataLength = 0;
        const uint8_t *data =
            xvShmImageBytes(segment, xcoreCard32(request + 24), imageSize, &dataLength);
        // An offset past the segment's end records nothing; the display
        // refuses the request.
        if (data) {
            uint8_t header[40];
            putImageHeader(request, dataLength, header);
            trellRecordScreenImage(currentScreen(), header, sizeof header, data, dataLength);
        }
    }
    mapDrawable(xcoreForward(request, length), request, 8);
}

// ---- Replies ----

// ---- Rows ----

// The lists of adaptors, encodings, attributes and image formats are the
// display's, turned record by record for a client of the other byte order
// by H-6, H-42, H-43 and H-44.
const ExtRequestRow xvRequests[] = {
    {.minor = xv_QueryExtension,
     .name = "xvQueryExtension",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
    {.minor = xv_QueryAdaptors,
     .name = "xvQueryAdaptors",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = queryAdaptorsRequest,
     .replyLayout = "H-6"},
    {.minor = xv_QueryEncodings,
     .name = "xvQueryEncodings",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = route,
     .replyLayout = "H-42"},
    {.minor = xv_GrabPort,
     .name = "xvGrabPort",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .handler = route,
     .replyLayout = "bbsi"},
    {.minor = xv_UngrabPort,
     .name = "xvUngrabPort",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .handler = route},
    {.minor = xv_PutVideo,
     .name = "xvPutVideo",
     .layout = "bbsiiissssssss",
     .length = atLeast(32),
     .tap = extTapDrawable,
     .handler = routeAndDescribeDrawable},
    {.minor = xv_PutStill,
     .name = "xvPutStill",
     .layout = "bbsiiissssssss",
     .length = atLeast(32),
     .tap = extTapDrawable,
     .handler = routeAndDescribeDrawable},
    {.minor = xv_GetVideo,
     .name = "xvGetVideo",
     .layout = "bbsiiissssssss",
     .length = exact(32),
     .tap = extTapQuery,
     .handler = routeDrawable},
    {.minor = xv_GetStill,
     .name = "xvGetStill",
     .layout = "bbsiiissssssss",
     .length = exact(32),
     .tap = extTapQuery,
     .handler = routeDrawable},
    {.minor = xv_StopVideo,
     .name = "xvStopVideo",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapDrawable,
     .handler = routeAndDescribeDrawable},
    {.minor = xv_SelectVideoNotify,
     .name = "xvSelectVideoNotify",
     .layout = "bbsi",
     .length = exact(12),
     .tap = extTapState,
     .handler = selectVideoNotify},
    {.minor = xv_SelectPortNotify,
     .name = "xvSelectPortNotify",
     .layout = "bbsi",
     .length = exact(12),
     .tap = extTapState,
     .handler = route},
    {.minor = xv_QueryBestSize,
     .name = "xvQueryBestSize",
     .layout = "bbsissss",
     .length = exact(20),
     .tap = extTapQuery,
     .handler = route,
     .replyLayout = "bbsiss"},
    {.minor = xv_SetPortAttribute,
     .name = "xvSetPortAttribute",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapDrawable,
     .handler = setPortAttribute},
    {.minor = xv_GetPortAttribute,
     .name = "xvGetPortAttribute",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery,
     .handler = route,
     .replyLayout = "bbsii"},
    {.minor = xv_QueryPortAttributes,
     .name = "xvQueryPortAttributes",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = route,
     .replyLayout = "H-43"},
    {.minor = xv_ListImageFormats,
     .name = "xvListImageFormats",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = route,
     .replyLayout = "H-44"},
    // The planes' pitches and offsets follow the header.
    {.minor = xv_QueryImageAttributes,
     .name = "xvQueryImageAttributes",
     .layout = "bbsiiss",
     .length = exact(16),
     .tap = extTapQuery,
     .handler = route,
     .replyLayout = "bbsiiissiiiI"},
    {.minor = xv_PutImage,
     .name = "xvPutImage",
     .layout = "bbsiiiissssssssss",
     .length = atLeast(40),
     .tap = extTapDrawable,
     .handler = routeAndDescribeDrawable},
    {.minor = xv_ShmPutImage,
     .name = "xvShmPutImage",
     .layout = "bbsiiiiiissssssssss",
     .length = exact(52),
     .tap = extTapDrawable,
     .handler = shmPutImage},
};

// The port notify's value follows its attribute.
const ExtEventRow xvEvents[] = {
    {.name = "xvVideoNotify", .layout = "bbsiii", .timeOffset = 4, .code = XvVideoNotify},
    {.name = "xvPortNotify", .layout = "bbsiiii", .timeOffset = 4, .code = XvPortNotify},
};

const ExtErrorRow xvErrors[] = {
    {.name = "xvBadPort", .logText = "xvBadPort", .style = extValueDecimal, .code = XvBadPort},
    {.name = "xvBadEncoding",
     .logText = "xvBadEncoding",
     .style = extValueHex,
     .code = XvBadEncoding},
    {.name = "xvBadControl", .logText = "xvBadControl", .style = extValueHex, .code = XvBadControl},
};

const ExtensionBlock xvBlock = {
    "XVideo",
    xvRequests,
    std::size(xvRequests),
    xvEvents,
    std::size(xvEvents),
    xvErrors,
    std::size(xvErrors),
    xvClose,
    &ExtensionSlots::xvRecord,
};

} // namespace

const char *xvInit(ExtensionRecord *slot)
{
    // The close hook frees what the queries keep, also when the
    // registration fails.
    slot->closeHook = xvClose;
    scrForEachHead([](Head *head) { queryAdaptors(head); });
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        addScreenRanges(screen);
    return extBlockInstall(slot, &xvBlock);
}

XvPortRange *xvFindPortRange(uint32_t port)
{
    for (XvPortRange *range = proxyState->extensions.xvPortRanges; range; range = range->next)
        if (port >= range->basePort &&
            (uint64_t)port < (uint64_t)range->basePort + range->portCount)
            return range;
    return NULL;
}

void xvSelectPortScreen(uint32_t port, int describe)
{
    XvPortRange *range = xvFindPortRange(port);
    if (!range)
        return;
    currentClient->lookupScreen = range->screen;
    if (describe && recordingCount != 0)
        trellDescribeXvPort(port);
}

XvPortRange *xvAddPortRange(MetaScreen *screen, uint32_t adaptorIndex, uint32_t basePort,
                            uint16_t portCount, uint8_t type)
{
    if (XvPortRange *existing = xvFindPortRange(basePort))
        return existing;
    auto *range = static_cast<XvPortRange *>(memCalloc(1, sizeof(XvPortRange)));
    if (!range)
        return NULL;
    range->screen = screen;
    range->adaptorIndex = adaptorIndex;
    range->basePort = basePort;
    range->portCount = portCount;
    range->type = type;
    linkAppend(proxyState->extensions.xvPortRanges, range);
    return range;
}

const uint8_t *xvShmImageBytes(const ShmClientSegment *segment, uint64_t offset, uint64_t imageSize,
                               uint64_t *length)
{
    uint64_t size = shmSegmentSize(segment);
    *length = 0;
    if (offset >= size)
        return NULL;
    uint64_t rest = size - offset;
    uint64_t wanted = imageSize != 0 && imageSize < rest ? imageSize : rest;
    const uint8_t *bytes = shmSegmentBytes(segment, offset, wanted);
    if (bytes)
        *length = wanted;
    return bytes;
}
