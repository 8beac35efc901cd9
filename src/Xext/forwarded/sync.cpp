// Xext/forwarded/sync.cpp - SYNC 3.0, forwarded. The model holds the counter and
// alarm ids (kind 10); the lists of Await and of the alarm values are
// checked against the request's length before the request goes on, and
// Initialize answers the registered version.
#include "Xext/forwarded/sync.h"

#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"

#include <iterator>

#include <X11/Xproto.h>
#include <X11/extensions/syncproto.h>

namespace {

void syncClose()
{
    proxyState->extensions.syncRecord = NULL;
}

// Await's wait conditions: counter, value type, wait value (64 bits), test
// type, event threshold (64 bits).
constexpr uint32_t waitConditionBytes = 28;

// Alarm attributes by value-mask bit: counter, value type, value, test
// type, delta, events; value and delta take two words.
constexpr uint32_t alarmAttributes = 0x3F;
constexpr uint32_t alarmQuadAttributes = 0x04 | 0x10;

// The bytes an alarm's value list takes by its mask, in 64 bits.
uint64_t alarmValueBytes(uint32_t mask)
{
    return 4 * ((uint64_t)__builtin_popcount(mask & alarmAttributes) +
                (uint64_t)__builtin_popcount(mask & alarmQuadAttributes));
}

// ---- SyncCreateCounter (2), and the id of SyncCreateAlarm (8) ----

// The id is the client's new counter or alarm: recorded first, refused when
// the client may not create it, then entered and forwarded (the entry stays
// when the forward fails, as the id was the client's to take).
void createId(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint32_t id = xcoreCard32(request + 4);
    if (!extBlockFreshId(id, request, length))
        return;
    if (!resAdd(id, resKindSync, proxyState->metaScreens)) {
        xcoreRefuseForward(request, length);
        return;
    }
    xcoreForward(request, length);
}

// ---- SyncDestroyCounter (6), SyncDestroyAlarm (11) ----

// Another kind's id (a window named by mistake) stays in the model: the
// display refuses the request, and the id goes on living there.
void syncDestroy(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint32_t id = xcoreCard32(request + 4);
    if (xcoreForward(request, length) && resLookupKind(id, NULL) == resKindSync)
        resRemove(id, resKindNone);
}

// ---- SyncAwait (7) ----

void syncAwait(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if ((length - 4) % waitConditionBytes != 0) {
        xcoreRefuseLength(request, length);
        return;
    }
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// ---- SyncCreateAlarm (8), SyncChangeAlarm (9) ----

bool alarmListFits(const uint8_t *request, uint32_t length)
{
    return xcoreCheckLength(request, length, 12 + alarmValueBytes(xcoreCard32(request + 8)));
}

void syncCreateAlarm(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (alarmListFits(request, length))
        createId(row, request, length);
}

void syncChangeAlarm(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!alarmListFits(request, length))
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// ---- Replies ----

// The registered version in bytes 8 (major) and 9 (minor).
void syncInitializeReply(uint8_t *reply, uint32_t)
{
    const ExtensionRecord *record = proxyState->extensions.syncRecord;
    reply[8] = (uint8_t)(record->version / 64);
    reply[9] = (uint8_t)(record->version % 64);
}

// The counters of ListSystemCounters carry names of their own lengths: H47
// walks them.
const ExtRequestRow syncRequests[] = {
    {.minor = X_SyncInitialize,
     .name = "SyncInitialize",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsi",
     .replyFix = syncInitializeReply},
    {.minor = X_SyncListSystemCounters,
     .name = "SyncListSystemCounters",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "H-47"},
    {.minor = X_SyncCreateCounter,
     .name = "SyncCreateCounter",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapState,
     .handler = createId},
    {.minor = X_SyncSetCounter,
     .name = "SyncSetCounter",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapState},
    {.minor = X_SyncChangeCounter,
     .name = "SyncChangeCounter",
     .layout = "bbsiii",
     .length = exact(16),
     .tap = extTapState},
    {.minor = X_SyncQueryCounter,
     .name = "SyncQueryCounter",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiii"},
    {.minor = X_SyncDestroyCounter,
     .name = "SyncDestroyCounter",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .handler = syncDestroy},
    {.minor = X_SyncAwait,
     .name = "SyncAwait",
     .layout = "bbsI",
     .length = atLeast(4),
     .tap = extTapState,
     .handler = syncAwait},
    {.minor = X_SyncCreateAlarm,
     .name = "SyncCreateAlarm",
     .layout = "bbsI",
     .length = atLeast(12),
     .tap = extTapState,
     .handler = syncCreateAlarm},
    {.minor = X_SyncChangeAlarm,
     .name = "SyncChangeAlarm",
     .layout = "bbsI",
     .length = atLeast(12),
     .tap = extTapState,
     .handler = syncChangeAlarm},
    {.minor = X_SyncQueryAlarm,
     .name = "SyncQueryAlarm",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiiiiiiii"},
    {.minor = X_SyncDestroyAlarm,
     .name = "SyncDestroyAlarm",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .handler = syncDestroy},
    {.minor = X_SyncSetPriority,
     .name = "SyncSetPriority",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState},
    {.minor = X_SyncGetPriority,
     .name = "SyncGetPriority",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsii"},
};

const ExtEventRow syncEvents[] = {
    {.name = "CounterNotify", .layout = "bbsiiiiiis", .timeOffset = 24, .code = XSyncCounterNotify},
    {.name = "AlarmNotify", .layout = "bbsiiiiii", .timeOffset = 24, .code = XSyncAlarmNotify},
};

const ExtErrorRow syncErrors[] = {
    {.name = "SyncBadCounter",
     .logText = "SyncBadCounter",
     .style = extValueNumber,
     .code = XSyncBadCounter},
    {.name = "SyncBadAlarm",
     .logText = "SyncBadAlarm",
     .style = extValueNumber,
     .code = XSyncBadAlarm},
};

const ExtensionBlock syncBlock = {
    "SYNC",
    syncRequests,
    std::size(syncRequests),
    syncEvents,
    std::size(syncEvents),
    syncErrors,
    std::size(syncErrors),
    syncClose,
    &ExtensionSlots::syncRecord,
};

} // namespace

const char *syncInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &syncBlock);
}
