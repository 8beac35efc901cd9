// Xext/forwarded/record.cpp - the RECORD block. Client specifications and ranges go
// on unchanged: the proxy's clients use the display's id ranges.
#include "Xext/forwarded/record.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/misc.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Xext/extblock.h"

#include <iterator>

#include <X11/Xproto.h>
#include <X11/extensions/recordproto.h>

namespace {

// The header of RecordCreateContext and RecordRegisterClients: context,
// element header, the counts of client specifications (4 bytes each) and
// ranges (24 bytes each).
constexpr uint32_t registerHeader = 20;
constexpr uint32_t rangeSize = 24;
// RecordUnregisterClients: context and the count of client specifications.
constexpr uint32_t unregisterHeader = 12;

// True when the lists the counts announce fit in the request (in 64 bits, so
// no count can wrap); BadLength otherwise.
bool listsFit(const uint8_t *request, uint32_t length, uint64_t needed)
{
    return needed <= length || xcoreRefuseLength(request, length);
}

bool registerListsFit(const uint8_t *request, uint32_t length)
{
    uint64_t clients = xcoreCard32(request + 12), ranges = xcoreCard32(request + 16);
    return listsFit(request, length, registerHeader + 4 * clients + rangeSize * ranges);
}

// The client that created the context, or NULL when the id is no context
// the proxy knows.
ProxyClient *contextCreator(uint32_t context)
{
    return static_cast<ProxyClient *>(resLookup(context, resKindRecordContext));
}

// Recorded before the id is judged, so a refused context has been recorded
// too; only an accepted one is entered and forwarded.
void createContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!registerListsFit(request, length))
        return;
    extBlockTap(row, request, length);
    uint32_t context = xcoreCard32(request + 4);
    if (!extBlockFreshId(context, request, length))
        return;
    if (!resAdd(context, resKindRecordContext, currentClient)) {
        xcoreRefuseForward(request, length);
        return;
    }
    // A context the display never saw leaves no entry behind; the creator's
    // flag belongs to its other contexts.
    if (!xcoreForward(request, length))
        resRemove(context, resKindRecordContext);
}

void registerClients(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!registerListsFit(request, length))
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

void unregisterClients(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!listsFit(request, length, unregisterHeader + 4 * (uint64_t)xcoreCard32(request + 8)))
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// The flag is that of the context's creator, whichever client enables it;
// an unknown context goes on all the same, for the display's error.
void enableContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    ProxyClient *creator = contextCreator(xcoreCard32(request + 4));
    if (xcoreForward(request, length) && creator)
        creator->recordContextEnabled = 1;
}

void disableContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (ProxyClient *creator = contextCreator(xcoreCard32(request + 4)))
        creator->recordContextEnabled = 0;
    xcoreForward(request, length);
}

// Only a context leaves the table: another resource of the client under the
// same id is the display's to refuse.
void freeContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint32_t context = xcoreCard32(request + 4);
    if (xcoreForward(request, length) && contextCreator(context))
        resRemove(context, 0);
}

// Every reply of an enabled context (its start, the recorded data, its end)
// carries the display's server time at bytes 16-19. The recorded protocol
// after the 32-byte header stays in the display's byte order.
void enableReply(uint8_t *reply, uint32_t)
{
    mainNoteServerTime(wireGet32(reply + 16), currentLink);
}

const ExtRequestRow recordRequests[] = {
    // The display's version goes on as it is.
    {.minor = X_RecordQueryVersion,
     .name = "RecordQueryVersion",
     .layout = "bbsss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiss"},
    {.minor = X_RecordCreateContext,
     .name = "RecordCreateContext",
     .layout = "bbsibbsH40",
     .length = atLeast(registerHeader),
     .tap = extTapQuery,
     .handler = createContext},
    {.minor = X_RecordRegisterClients,
     .name = "RecordRegisterClients",
     .layout = "bbsibbsH40",
     .length = atLeast(registerHeader),
     .tap = extTapQuery,
     .handler = registerClients},
    {.minor = X_RecordUnregisterClients,
     .name = "RecordUnregisterClients",
     .layout = "bbsI",
     .length = atLeast(unregisterHeader),
     .tap = extTapQuery,
     .handler = unregisterClients},
    {.minor = X_RecordGetContext,
     .name = "RecordGetContext",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsibbsI"},
    {.minor = X_RecordEnableContext,
     .name = "RecordEnableContext",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = enableContext,
     .replyLayout = "bbsibbsiii",
     .replyFix = enableReply},
    {.minor = X_RecordDisableContext,
     .name = "RecordDisableContext",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = disableContext},
    {.minor = X_RecordFreeContext,
     .name = "RecordFreeContext",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = freeContext},
};

const ExtErrorRow recordErrors[] = {
    {.name = "RecordBadContext",
     .logText = "RecordBadContext",
     .style = extValueHex,
     .code = XRecordBadContext},
};

const ExtensionBlock recordBlock = {
    "RECORD", recordRequests, std::size(recordRequests), NULL,
    0,        recordErrors,   std::size(recordErrors),   NULL,
    NULL,
};

} // namespace

const char *recordInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &recordBlock);
}
