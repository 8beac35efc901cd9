// Xext/xvideo.cpp - the XVideo block: requests forwarded with their ports
// routed to MetaScreens and their drawables mapped for that MetaScreen's
// first Head; the adaptor lists and port ranges the routing reads; the
// replies whose lists of records a client of the other byte order needs
// turned record by record.
#include <X11/Xlib.h>
#include <X11/extensions/Xvlib.h>

#include "Xext/xvideo.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/realdisplay.h"
#include "Proxy/resource.h"
#include "Proxy/sequence.h"
#include "Proxy/wire.h"
#include "Proxy/xproto.h"
#include "Proxy/xscreen.h"
#include "Xext/byteswap.h"
#include "Xext/extblock.h"
#include "Xext/trell.h"
#include "runtime/links.h"
#include "runtime/memory.h"

#include <cstdlib>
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
        xvAddPortRange(screen, i, (uint32_t)adaptors[i].base_id,
                       (uint16_t)adaptors[i].num_ports, (uint8_t)adaptors[i].type);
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

// A recorded client's image is written as an xvPutImage with the
// segment's data, so the segment must be one the proxy attached: any other
// is BadAccess. Reading the segment waits for the MIT-SHM block; until a
// client can attach one through the proxy no segment id is known, and a
// recorded client's request always ends here.
void shmPutImage(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    xvSelectPortScreen(xcoreCard32(request + 4), 1);
    if (xcoreRecords(recordDrawing)) {
        uint32_t segment = xcoreCard32(request + 16);
        if (resLookup(segment, resKindShmSegment) == NULL) {
            xprotoSendError(BadAccess, segment, request, length, NULL);
            return;
        }
    }
    mapDrawable(xcoreForward(request, length), request, 8);
}

// ---- Replies ----

// Lists of records a client of the other byte order needs turned one by
// one: each record of `fixed` bytes by its layout, followed by a name whose
// length its 16- or 32-bit field at nameAt gives, read before the turn.
struct RecordList {
    const char *header;   // bytes 0-31
    bool wideCount;       // the record count at byte 8 is 32 bits
    const char *layout;
    uint32_t fixed;
    uint32_t nameAt;      // 0: the records carry no name
    bool wideName;
};

void turnRecords(uint8_t *reply, uint32_t length, const RecordList &list)
{
    uint32_t count = list.wideCount ? wireGet32(reply + 8) : wireGet16(reply + 8);
    uint64_t at = 32;
    for (uint32_t i = 0; i < count && at + list.fixed <= length; i++) {
        uint64_t name = 0;
        if (list.nameAt)
            name = list.wideName ? wireGet32(reply + at + list.nameAt)
                                 : wireGet16(reply + at + list.nameAt);
        swapByLayout(list.layout, reply + at, reply + at + list.fixed);
        at += list.fixed + xcorePad4(name);
    }
    swapByLayout(list.header, reply, reply + 32);
}

int listReply(uint8_t *reply, uint32_t length, const RecordList &list)
{
    xcoreReplySequence(reply);
    if (currentClient->parser.swapped && length >= 32)
        turnRecords(reply, length, list);
    // Already in the client's order.
    seqSendReply(reply, length, "");
    return 0;
}

const RecordList encodings = {"bbsis", false, "issssii", 20, 4, false};
const RecordList attributes = {"bbsiii", true, "iiii", 16, 12, true};
// id, type, byte order, GUID, bits per pixel, planes, depth, the masks,
// format, the sample bits and periods, component order, scanline order.
const RecordList imageFormats = {
    "bbsii", true,
    "ibbs" "bbbbbbbbbbbbbbbb" "bbsbbsiiibbsiiiiiiiii"
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" "bbsii",
    128, 0, false,
};

int queryEncodingsReply(uint8_t *reply, uint32_t length)
{
    return listReply(reply, length, encodings);
}

int queryPortAttributesReply(uint8_t *reply, uint32_t length)
{
    return listReply(reply, length, attributes);
}

int listImageFormatsReply(uint8_t *reply, uint32_t length)
{
    return listReply(reply, length, imageFormats);
}

// ---- Rows ----

constexpr ExtLength exact(uint32_t bytes)
{
    return {extExact, bytes};
}

constexpr ExtLength atLeast(uint32_t bytes)
{
    return {extAtLeast, bytes};
}

constexpr uint8_t queryEncodingsMinor = 2;
constexpr uint8_t queryPortAttributesMinor = 15;
constexpr uint8_t listImageFormatsMinor = 16;

// The lists of adaptors, encodings, attributes and image formats are the
// display's; the handlers above turn the last three for a client of the
// other byte order, H-6 the adaptors.
const ExtRequestRow xvRequests[] = {
    {0, "xvQueryExtension", "bbs", exact(4), extTapQuery, NULL, "bbsiss",
     extBlockReplyVersion},
    {1, "xvQueryAdaptors", "bbsi", exact(8), extTapQuery, queryAdaptorsRequest, "H-6", NULL},
    {queryEncodingsMinor, "xvQueryEncodings", "bbsi", exact(8), extTapQuery, route, "bbsis",
     NULL},
    {3, "xvGrabPort", "bbsii", exact(12), extTapState, route, "bbsi", NULL},
    {4, "xvUngrabPort", "bbsii", exact(12), extTapState, route, NULL, NULL},
    {5, "xvPutVideo", "bbsiiissssssss", atLeast(32), extTapDrawable, routeAndDescribeDrawable,
     NULL, NULL},
    {6, "xvPutStill", "bbsiiissssssss", atLeast(32), extTapDrawable, routeAndDescribeDrawable,
     NULL, NULL},
    {7, "xvGetVideo", "bbsiiissssssss", exact(32), extTapQuery, routeDrawable, NULL, NULL},
    {8, "xvGetStill", "bbsiiissssssss", exact(32), extTapQuery, routeDrawable, NULL, NULL},
    {9, "xvStopVideo", "bbsii", exact(12), extTapDrawable, routeAndDescribeDrawable, NULL,
     NULL},
    {10, "xvSelectVideoNotify", "bbsi", exact(12), extTapState, selectVideoNotify, NULL, NULL},
    {11, "xvSelectPortNotify", "bbsi", exact(12), extTapState, route, NULL, NULL},
    {12, "xvQueryBestSize", "bbsissss", exact(20), extTapQuery, route, "bbsiss", NULL},
    {13, "xvSetPortAttribute", "bbsiii", exact(16), extTapDrawable, setPortAttribute, NULL,
     NULL},
    {14, "xvGetPortAttribute", "bbsii", exact(12), extTapQuery, route, "bbsii", NULL},
    {queryPortAttributesMinor, "xvQueryPortAttributes", "bbsi", exact(8), extTapQuery, route,
     "bbsiii", NULL},
    {listImageFormatsMinor, "xvListImageFormats", "bbsi", exact(8), extTapQuery, route,
     "bbsii", NULL},
    // The planes' pitches and offsets follow the header.
    {17, "xvQueryImageAttributes", "bbsiiss", exact(16), extTapQuery, route, "bbsiiissiiiI",
     NULL},
    {18, "xvPutImage", "bbsiiiissssssssss", atLeast(40), extTapDrawable,
     routeAndDescribeDrawable, NULL, NULL},
    {19, "xvShmPutImage", "bbsiiiiiissssssssss", exact(52), extTapDrawable, shmPutImage, NULL,
     NULL},
};

// The port notify's value follows its attribute.
const ExtEventRow xvEvents[] = {
    {"xvVideoNotify", "bbsiii", 4, NULL},
    {"xvPortNotify", "bbsiiii", 4, NULL},
};

const ExtErrorRow xvErrors[] = {
    {"xvBadPort", "xvBadPort", extValueDecimal},
    {"xvBadEncoding", "xvBadEncoding", extValueHex},
    {"xvBadControl", "xvBadControl", extValueHex},
};

const ExtensionBlock xvBlock = {
    "XVideo", xvRequests, std::size(xvRequests), xvEvents, std::size(xvEvents),
    xvErrors, std::size(xvErrors), xvClose, &ExtensionSlots::xvRecord,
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
    if (const char *message = extBlockInstall(slot, &xvBlock))
        return message;
    uint32_t major = slot->major;
    proxyState->replyHandlers[major + 256 * queryEncodingsMinor] = queryEncodingsReply;
    proxyState->replyHandlers[major + 256 * queryPortAttributesMinor] = queryPortAttributesReply;
    proxyState->replyHandlers[major + 256 * listImageFormatsMinor] = listImageFormatsReply;
    return NULL;
}

XvPortRange *xvFindPortRange(uint32_t port)
{
    for (XvPortRange *range = proxyState->extensions.xvPortRanges; range; range = range->next)
        if (port >= range->basePort && (uint64_t)port < (uint64_t)range->basePort + range->portCount)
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
