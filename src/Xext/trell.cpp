// Xext/trell.cpp - the recorder's entry points for the proxy core: the
// flushes, and the request and packet taps, which walk the memberships of
// the client and append to each Recording that takes the class. The
// Recordings, their memberships and the stream they write live in trell/.
// The taps that need descriptions of visuals, windows covered and screens
// recorded stand in at the end: none of them is reached while no client
// records that class, and a tap reached all the same means a caller skipped
// its guard.
#include "Xext/trell.h"

#include <cstring>

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/resource.h"
#include "Proxy/window.h"
#include "Proxy/wire.h"
#include "Proxy/xcore.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "runtime/logging.h"
#include "runtime/outbuffer.h"

uint32_t recordingCount;

void trellFlushAllPending()
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        // An encoded block in the making is not in the OutBuffer yet.
        if (recording->ended || (!recording->openBlock && !trellPendingOutput(recording)))
            continue;
        trellLockOutput(recording);
        int result = outbFlush(recording->output);
        trellUnlockOutput(recording);
        if (result == OUTB_WRITE_ERROR)
            trellEndRecording(recording, "Broken connection", stopWait);
    }
}

// ---- Request taps ----
// A walk goes by index and reads the array anew at every step: a Recording
// that ends on the way (its entry could not be reserved) keeps its
// membership until the reap, so the walk simply goes on with the next one
// and no Recording gets an entry twice.

static bool takes(const RecordMembership &m, uint32_t bit)
{
    return (m.types & bit) && !m.recording->ended;
}

static void appendToMembers(ProxyClient *client, uint32_t bit, const uint8_t *request,
                            uint32_t length)
{
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        RecordMembership &m = client->membershipsBegin[i];
        if (takes(m, bit))
            trellAppendRequest(request, length, m.recording);
    }
}

void trellRecordRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeState, request, length);
}

void trellRecordQueryRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeQueries, request, length);
}

void trellRecordGraphicsRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeDrawing, request, length);
}

void trellRecordInputControlRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeInputControl, request, length);
}

void trellRecordBellRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeBell, request, length);
}

// The filter takes the request's target (the drawable resLookupDrawable
// left in the client): every target without a filter, a window related to
// the filter window, another drawable on the filter window's MetaScreen.
static bool filterTakesTarget(const ProxyWindow *filter, const ProxyClient *client)
{
    if (!filter)
        return true;
    if (filter == trellNoWindows)
        return false;
    if (client->lookupKind == resKindWindow)
        return trellFilterCovers(filter, (const ProxyWindow *)client->lookupObject);
    return client->lookupScreen == filter->screen;
}

void trellRecordDrawableRequest(const uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        RecordMembership &m = client->membershipsBegin[i];
        if (takes(m, trellTypeDrawing) && filterTakesTarget(m.filter, client))
            trellAppendRequest(request, length, m.recording);
    }
}

// ---- Packet taps ----

// The event, reply or error entry header: the client, then the opcodes of
// the request answered.
static uint8_t *packetEntry(Recording *recording, uint8_t subCode, uint32_t length,
                            const ProxyClient *client, uint8_t major, uint8_t minor)
{
    uint8_t *entry = trellReserveMeta(recording, subCode, length);
    if (entry) {
        wirePut16(entry + 4, client->index);
        entry[6] = major;
        entry[7] = minor;
    }
    return entry;
}

static void recordEventOf(uint32_t bit, const uint8_t *event)
{
    ProxyClient *client = currentClient;
    uint32_t length = 32;
    if ((event[0] & 0x7F) == 35)
        length += 4 * wireGet32(event + 4);
    uint16_t opcode = currentLink ? currentLink->currentOpcode : 0;
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        RecordMembership &m = client->membershipsBegin[i];
        if (!takes(m, bit))
            continue;
        uint8_t *entry = packetEntry(m.recording, metaEvent, 8 + length, client,
                                     (uint8_t)opcode, (uint8_t)(opcode >> 8));
        if (!entry)
            continue;
        memcpy(entry + 8, event, length);
    }
}

void trellRecordEvent(const uint8_t *event)
{
    recordEventOf(trellTypeEvents, event);
}

void trellRecordKeyEvent(const uint8_t *event)
{
    recordEventOf(trellTypeKeys, event);
}

void trellRecordButtonEvent(const uint8_t *event)
{
    recordEventOf(trellTypeButtons, event);
}

void trellRecordReply(const uint8_t *reply, uint32_t length, uint8_t major, uint16_t minor,
                      ProxyClient *client)
{
    uint32_t padded = wirePad4(length);
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        RecordMembership &m = client->membershipsBegin[i];
        if (!takes(m, trellTypeReplies))
            continue;
        uint8_t *entry = packetEntry(m.recording, metaReply, 8 + padded, client, major,
                                     (uint8_t)minor);
        if (!entry)
            continue;
        memcpy(entry + 8, reply, length);
    }
}

void trellRecordError(ProxyClient *client, const uint8_t *error, const uint8_t *request)
{
    uint8_t major = request[0];
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        RecordMembership &m = client->membershipsBegin[i];
        if (!takes(m, trellTypeErrors))
            continue;
        if (major >= 128 && !m.recording->seenExtensions[major] &&
            !trellDescribeExtension(&proxyState->extensionRecords[major], m.recording, 0))
            continue;
        uint8_t *entry = packetEntry(m.recording, metaError, 40, client, major, request[1]);
        if (!entry)
            continue;
        memcpy(entry + 8, error, 32);
    }
}

// ---- Taps still to come ----

static void unguardedTap(int line)
{
    logProblem("UNE", __FILE__, line);
}

void trellRecordScreenRequest(const uint8_t *, uint32_t, MetaScreen *)
{
    unguardedTap(__LINE__);
}

void trellRecordWindowRequest(ProxyWindow *, const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordSubwindowsRequest(ProxyWindow *, uint8_t *, uint32_t, uint8_t)
{
    unguardedTap(__LINE__);
}

void trellRecordCreateWindow(uint8_t *, uint32_t, ProxyWindow *)
{
    unguardedTap(__LINE__);
}

void trellRecordPutImage(const uint8_t *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordShmPutImage(MetaScreen *, uint32_t, uint32_t, struct _XImage *, int, int)
{
    unguardedTap(__LINE__);
}

void trellRecordClientColorAlloc(const ProxyColormap *, const ColorItem *)
{
    unguardedTap(__LINE__);
}

void trellRecordScreenChange(MetaScreen *, uint32_t)
{
    unguardedTap(__LINE__);
}

void trellRecordScreenImage(MetaScreen *, const uint8_t *, uint32_t, const uint8_t *, uint64_t)
{
    unguardedTap(__LINE__);
}
