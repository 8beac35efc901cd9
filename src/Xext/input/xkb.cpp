// Xext/input/xkb.cpp - the XKEYBOARD block. Every request goes on as it came (in
// the proxy's byte order), only the window of XkbBell translated; replies
// and events reach the client with its sequence number and nothing else
// changed, converted by the XKEYBOARD layouts (Xext/xkbswap) for a client of
// the other byte order.
#include "Xext/input/xkb.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Xext/extblock.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"

#include <iterator>

#include <X11/extensions/XKB.h>

ExtensionRecord *xkbRecord;

namespace {

constexpr uint8_t useExtensionMinor = 0;

// The last XKB event type the protocol defines (ExtensionDeviceNotify).
constexpr uint8_t lastKnownXkbType = 11;

void xkbClose()
{
    xkbRecord = NULL;
}

// ---- XkbUseExtension (0) ----

// The client counts as an XKEYBOARD user from the moment it asks, whatever
// the display answers: a snapshot must switch the extension on before any
// of its later requests.
void useExtension(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    currentClient->xkbUsed = 1;
    xcoreForward(request, length);
}

// ---- XkbBell (3) ----

// A MetaScreen's root becomes the proxy's root window on its first Head;
// None and the client's own windows go on as they are.
void bell(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 24, resToDisplayId(xcoreCard32(request + 24), resKindWindow));
}

// ---- XkbSetDebuggingFlags (101) ----

// Its length follows from the message length at bytes 4-5, so the request
// is converted before it is measured (the row admits the fixed part).
void setDebuggingFlags(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 24 + xcorePad4(xcoreCard16(request + 4))))
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// ---- The event ----

// One event code carries every XKB event type; a type this block does not
// know still reaches the client, converted as far as its sequence number.
int xkbEvent(uint8_t *event)
{
    if (event[1] > lastKnownXkbType)
        logProblem("UNE", __FILE__, __LINE__);
    return extBlockEvent(event);
}

// Lengths in bytes. A layout that begins with H is the XKEYBOARD message's
// own conversion, which stops at the end of the packet whatever its counts
// say.
const ExtRequestRow xkbRequests[] = {
    {.minor = useExtensionMinor,
     .name = "xkbUseExtension",
     .layout = "bbsss",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = useExtension,
     .replyLayout = "bbsiss"},
    {.minor = X_kbSelectEvents,
     .name = "xkbSelectEvents",
     .layout = "H10",
     .length = atLeast(16),
     .tap = extTapState},
    {.minor = X_kbBell,
     .name = "xkbBell",
     .layout = "bbssssbbbbsssii",
     .length = exact(28),
     .tap = extTapState,
     .handler = bell},
    {.minor = X_kbGetState,
     .name = "xkbGetState",
     .layout = "bbss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsibbbbbbssbbbbbbs"},
    {.minor = X_kbLatchLockState,
     .name = "xkbLatchLockState",
     .layout = "bbssbbbbbbbbs",
     .length = exact(16),
     .tap = extTapState},
    {.minor = X_kbGetControls,
     .name = "xkbGetControls",
     .layout = "bbss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsibbbbbbbbssssssssssssssssiii"},
    {.minor = X_kbSetControls,
     .name = "xkbSetControls",
     .layout = "bbssbbbbssssbbssiiissssssssssiiss",
     .length = exact(100),
     .tap = extTapState},
    {.minor = X_kbGetMap,
     .name = "xkbGetMap",
     .layout = "bbssssbbbbbbbbs",
     .length = exact(28),
     .tap = extTapQuery,
     .replyLayout = "H-9"},
    {.minor = X_kbSetMap,
     .name = "xkbSetMap",
     .layout = "H17",
     .length = atLeast(36),
     .tap = extTapState},
    {.minor = X_kbGetCompatMap,
     .name = "xkbGetCompatMap",
     .layout = "bbssbbss",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "H-45"},
    {.minor = X_kbSetCompatMap,
     .name = "xkbSetCompatMap",
     .layout = "H46",
     .length = atLeast(16),
     .tap = extTapState},
    {.minor = X_kbGetIndicatorState,
     .name = "xkbGetIndicatorState",
     .layout = "bbss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsii"},
    {.minor = X_kbGetIndicatorMap,
     .name = "xkbGetIndicatorMap",
     .layout = "bbsssi",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "bbsiiibbsiii[bbbbbbsi]"},
    {.minor = X_kbSetIndicatorMap,
     .name = "xkbSetIndicatorMap",
     .layout = "bbsssi[bbbbbbsi]",
     .length = atLeast(12),
     .tap = extTapState},
    {.minor = X_kbGetNamedIndicator,
     .name = "xkbGetNamedIndicator",
     .layout = "bbsssssi",
     .length = exact(16),
     .tap = extTapQuery,
     .replyLayout = "bbsiibbbbbbbbbbsibbs"},
    {.minor = X_kbSetNamedIndicator,
     .name = "xkbSetNamedIndicator",
     .layout = "bbsssssibbbbbbbbbbsi",
     .length = exact(32),
     .tap = extTapState},
    {.minor = X_kbGetNames,
     .name = "xkbGetNames",
     .layout = "bbsssi",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "H-13"},
    {.minor = X_kbSetNames,
     .name = "xkbSetNames",
     .layout = "H16",
     .length = atLeast(28),
     .tap = extTapState},
    {.minor = X_kbGetGeometry,
     .name = "xkbGetGeometry",
     .layout = "bbsssi",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "H-18"},
    {.minor = X_kbSetGeometry,
     .name = "xkbSetGeometry",
     .layout = "H19",
     .length = atLeast(28),
     .tap = extTapState},
    {.minor = X_kbPerClientFlags,
     .name = "xkbPerClientFlags",
     .layout = "bbsssiiiii",
     .length = exact(28),
     .tap = extTapState,
     .replyLayout = "bbsI"},
    {.minor = X_kbListComponents,
     .name = "xkbListComponents",
     .layout = "bbsss",
     .length = atLeast(8),
     .tap = extTapQuery,
     .replyLayout = "H-12"},
    {.minor = X_kbGetKbdByName,
     .name = "xkbGetKbdByName",
     .layout = "bbssss",
     .length = atLeast(12),
     .tap = extTapState,
     .replyLayout = "H-11"},
    {.minor = X_kbGetDeviceInfo,
     .name = "xkbGetDeviceInfo",
     .layout = "bbsssbbbbss",
     .length = exact(16),
     .tap = extTapQuery,
     .replyLayout = "H-14"},
    {.minor = X_kbSetDeviceInfo,
     .name = "xkbSetDeviceInfo",
     .layout = "H15",
     .length = atLeast(12),
     .tap = extTapState},
    {.minor = X_kbSetDebuggingFlags,
     .name = "xkbSetDebuggingFlags",
     .layout = "bbsssiiii",
     .length = atLeast(24),
     .tap = extTapQuery,
     .handler = setDebuggingFlags,
     .replyLayout = "bbsiiiii"},
};

// The time of every XKB event sits at bytes 4-7.
const ExtEventRow xkbEvents[] = {
    {.name = "xkbEvent",
     .layout = "H8",
     .timeOffset = 4,
     .handler = xkbEvent,
     .code = XkbEventCode},
};

const ExtErrorRow xkbErrors[] = {
    {.name = "xkbBadKeyboard", .logText = "BadKeyboard", .style = extValueHex, .code = XkbKeyboard},
};

// The record is kept outside ProxyState: the close hook clears it.
const ExtensionBlock xkbBlock = {
    "XKEYBOARD",
    xkbRequests,
    std::size(xkbRequests),
    xkbEvents,
    std::size(xkbEvents),
    xkbErrors,
    std::size(xkbErrors),
    xkbClose,
    NULL,
};

} // namespace

const char *xkbInit(ExtensionRecord *slot)
{
    if (const char *message = extBlockInstall(slot, &xkbBlock))
        return message;
    xkbRecord = slot;
    return NULL;
}

void xkbWriteUseExtension(StateCopy *copy)
{
    const ExtensionRecord *record = xkbRecord;
    if (!record)
        return;
    for (ProxyClient *client = clientList; client; client = client->next) {
        if (client->xkbUsed) {
            // The answer is the writer's, the same for every client: one
            // user is enough to decide.
            if (!trellWriterRecordsRequests(copy->writer))
                return;
            RequestWriter *writer = copy->writer;
            uint8_t *request = writer->reserve(writer->user, record->major, useExtensionMinor, 8);
            if (!request)
                return;
            wirePut16(request + 4, record->version / 64, writer->swapped);
            wirePut16(request + 6, record->version % 64, writer->swapped);
            return;
        }
    }
}
