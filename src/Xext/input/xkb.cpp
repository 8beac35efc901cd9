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
    {useExtensionMinor, "xkbUseExtension", "bbsss", exact(8), extTapQuery, useExtension,
     "bbsiss", NULL},
    {1, "xkbSelectEvents", "H10", atLeast(16), extTapState, NULL, NULL, NULL},
    {3, "xkbBell", "bbssssbbbbsssii", exact(28), extTapState, bell, NULL, NULL},
    {4, "xkbGetState", "bbss", exact(8), extTapQuery, NULL, "bbsibbbbbbssbbbbbbs", NULL},
    {5, "xkbLatchLockState", "bbssbbbbbbbbs", exact(16), extTapState, NULL, NULL, NULL},
    {6, "xkbGetControls", "bbss", exact(8), extTapQuery, NULL,
     "bbsibbbbbbbbssssssssssssssssiii", NULL},
    {7, "xkbSetControls", "bbssbbbbssssbbssiiissssssssssiiss", exact(100), extTapState,
     NULL, NULL, NULL},
    {8, "xkbGetMap", "bbssssbbbbbbbbs", exact(28), extTapQuery, NULL, "H-9", NULL},
    {9, "xkbSetMap", "H17", atLeast(36), extTapState, NULL, NULL, NULL},
    {10, "xkbGetCompatMap", "bbssbbss", exact(12), extTapQuery, NULL,
     "H-45", NULL},
    {11, "xkbSetCompatMap", "H46", atLeast(16), extTapState, NULL, NULL, NULL},
    {12, "xkbGetIndicatorState", "bbss", exact(8), extTapQuery, NULL, "bbsii", NULL},
    {13, "xkbGetIndicatorMap", "bbsssi", exact(12), extTapQuery, NULL,
     "bbsiiibbsiii[bbbbbbsi]", NULL},
    {14, "xkbSetIndicatorMap", "bbsssi[bbbbbbsi]", atLeast(12), extTapState, NULL, NULL,
     NULL},
    {15, "xkbGetNamedIndicator", "bbsssssi", exact(16), extTapQuery, NULL,
     "bbsiibbbbbbbbbbsibbs", NULL},
    {16, "xkbSetNamedIndicator", "bbsssssibbbbbbbbbbsi", exact(32), extTapState, NULL,
     NULL, NULL},
    {17, "xkbGetNames", "bbsssi", exact(12), extTapQuery, NULL, "H-13", NULL},
    {18, "xkbSetNames", "H16", atLeast(28), extTapState, NULL, NULL, NULL},
    {19, "xkbGetGeometry", "bbsssi", exact(12), extTapQuery, NULL, "H-18", NULL},
    {20, "xkbSetGeometry", "H19", atLeast(28), extTapState, NULL, NULL, NULL},
    {21, "xkbPerClientFlags", "bbsssiiiii", exact(28), extTapState, NULL, "bbsI", NULL},
    {22, "xkbListComponents", "bbsss", atLeast(8), extTapQuery, NULL, "H-12", NULL},
    {23, "xkbGetKbdByName", "bbssss", atLeast(12), extTapState, NULL, "H-11", NULL},
    {24, "xkbGetDeviceInfo", "bbsssbbbbss", exact(16), extTapQuery, NULL, "H-14", NULL},
    {25, "xkbSetDeviceInfo", "H15", atLeast(12), extTapState, NULL, NULL, NULL},
    {101, "xkbSetDebuggingFlags", "bbsssiiii", atLeast(24), extTapQuery,
     setDebuggingFlags, "bbsiiiii", NULL},
};

// The time of every XKB event sits at bytes 4-7.
const ExtEventRow xkbEvents[] = {
    {"xkbEvent", "H8", 4, xkbEvent},
};

const ExtErrorRow xkbErrors[] = {
    {"xkbBadKeyboard", "BadKeyboard", extValueHex},
};

// The record is kept outside ProxyState: the close hook clears it.
const ExtensionBlock xkbBlock = {
    "XKEYBOARD", xkbRequests, std::size(xkbRequests), xkbEvents, std::size(xkbEvents),
    xkbErrors, std::size(xkbErrors), xkbClose, NULL,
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
            uint8_t *request =
                writer->reserve(writer->user, record->major, useExtensionMinor, 8);
            if (!request)
                return;
            wirePut16(request + 4, record->version / 64, writer->swapped);
            wirePut16(request + 6, record->version % 64, writer->swapped);
            return;
        }
    }
}
