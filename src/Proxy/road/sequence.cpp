// Proxy/road/sequence.cpp - SequenceBarriers: holding a client's replies, events
// and errors until every earlier answer on every DisplayLink has arrived.
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Released barriers wait here for reuse (SequenceBarrier::next).
static SequenceBarrier *barrierFreeList = NULL;
static uint32_t barrierIdCounter = 0;

// a is after b in 16-bit sequence order.
static bool after(uint32_t a, uint32_t b)
{
    return xprotoSequenceDelta(a & 0xFFFF, b & 0xFFFF) > 0;
}

static uint32_t eventLength(const uint8_t *event)
{
    return event[0] == 35 ? (uint32_t)(32 + 4 * (uint64_t)wireGet32(event + 4)) : 32;
}

// ---- Barrier list ----

SequenceBarrier *seqFindBarrier(ProxyClient *client, uint32_t sequence)
{
    for (SequenceBarrier *barrier = client->barriers; barrier; barrier = barrier->next)
        if (barrier->sequence == (sequence & 0xFFFF))
            return barrier;
    return NULL;
}

static SequenceBarrier *findFromLast(ProxyClient *client, uint32_t sequence)
{
    if (!client->barriers)
        return NULL;
    SequenceBarrier *barrier = client->barriers->prev;
    for (;;) {
        if (barrier->sequence == (sequence & 0xFFFF))
            return barrier;
        if (barrier == client->barriers)
            return NULL;
        barrier = barrier->prev;
    }
}

SequenceBarrier *seqNewBarrier(ProxyClient *, uint32_t sequence)
{
    SequenceBarrier *barrier = barrierFreeList;
    if (barrier)
        barrierFreeList = barrier->next;
    else
        barrier = (SequenceBarrier *)memAlloc(sizeof(SequenceBarrier));
    if (!barrier) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    memset(barrier, 0, sizeof *barrier);
    barrier->sequence = sequence & 0xFFFF;
    barrier->id = ++barrierIdCounter;
    return barrier;
}

static void linkBefore(ProxyClient *client, SequenceBarrier *barrier, SequenceBarrier *before)
{
    if (!before) { // append
        SequenceBarrier *last = client->barriers->prev;
        last->next = barrier;
        barrier->prev = last;
        barrier->next = NULL;
        client->barriers->prev = barrier;
        return;
    }
    barrier->next = before;
    barrier->prev = before->prev;
    if (before == client->barriers)
        client->barriers = barrier;
    else
        before->prev->next = barrier;
    before->prev = barrier;
}

SequenceBarrier *seqInsertBarrier(ProxyClient *client, uint32_t sequence)
{
    SequenceBarrier *barrier = seqNewBarrier(client, sequence);
    if (!barrier)
        return NULL;
    if (!client->barriers) {
        barrier->prev = barrier;
        barrier->next = NULL;
        client->barriers = barrier;
    } else if (after(sequence, client->barriers->prev->sequence)) {
        linkBefore(client, barrier, NULL);
    } else {
        SequenceBarrier *before = client->barriers;
        while (before && !after(before->sequence, sequence))
            before = before->next;
        linkBefore(client, barrier, before);
    }
    seqSendMarkers(barrier, client);
    return barrier;
}

static void unlinkBarrier(ProxyClient *client, SequenceBarrier *barrier)
{
    if (barrier == client->barriers) {
        client->barriers = barrier->next;
        if (client->barriers)
            client->barriers->prev = barrier->prev;
    } else {
        barrier->prev->next = barrier->next;
        if (barrier->next)
            barrier->next->prev = barrier->prev;
        else
            client->barriers->prev = barrier->prev;
    }
}

void seqSendMarkers(SequenceBarrier *barrier, ProxyClient *client)
{
    barrier->pending = (uint8_t)client->linkCount;
    for (uint32_t i = 0; i < client->linkCount; i++) {
        DisplayLink *link = client->links[i];
        bool connected = link->realDisplay && link->realDisplay->display;
        if (!connected ||
            !xproxySendMarker(link, seqMarkerDone, (void *)(uintptr_t)barrier->id, msgNoop))
            barrier->pending--;
    }
}

// ---- Holding and releasing ----

static void appendHeld(HeldMessage **queue, HeldMessage *message)
{
    message->next = NULL;
    if (!*queue) {
        *queue = message;
    } else {
        (*queue)->tail->next = message;
    }
    (*queue)->tail = message;
}

void seqHoldPacket(const uint8_t *packet, uint32_t length, const char *layout, uint32_t flags,
                   SequenceBarrier *barrier)
{
    uint8_t type = packet[0];
    if (type == 0) {
        if (barrier->firstErrorSeen)
            return;
        barrier->firstErrorSeen = 1;
    }
    HeldMessage *message = (HeldMessage *)memAlloc(sizeof(HeldMessage) + length);
    if (!message) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    message->length = length;
    message->layout = layout;
    message->flags = flags;
    memcpy(message + 1, packet, length);
    HeldMessage **queue = &barrier->other;
    if (type >= 12 && type <= 14)
        queue = &barrier->exposure;
    else if (type == 15)
        queue = &barrier->visibility;
    else if (type >= 16 && type <= 27)
        queue = &barrier->structure;
    appendHeld(queue, message);
}

static void writeQueue(HeldMessage *message, ProxyClient *client, bool filter)
{
    while (message) {
        HeldMessage *next = message->next;
        const uint8_t *packet = (const uint8_t *)(message + 1);
        bool send = true;
        if (filter && (packet[0] == 7 || packet[0] == 8))
            send = (message->flags & heldPassCrossing) != 0;
        else if (filter && packet[0] == 11)
            send = client->lastWrittenType == 7 || client->lastWrittenType == 9;
        if (send)
            xmainWriteToClient(packet, message->length, message->layout, client);
        free(message);
        message = next;
    }
}

void seqReleaseBarrier(SequenceBarrier *barrier, ProxyClient *client)
{
    writeQueue(barrier->structure, client, false);
    writeQueue(barrier->visibility, client, false);
    writeQueue(barrier->exposure, client, false);
    writeQueue(barrier->other, client, true);
    barrier->structure = barrier->visibility = barrier->exposure = barrier->other = NULL;
    unlinkBarrier(client, barrier);
    barrier->next = barrierFreeList;
    barrierFreeList = barrier;
}

void seqMarkerDone(uint8_t *, void *id)
{
    if (!currentLink)
        return;
    ProxyClient *client = currentLink->owner;
    SequenceBarrier *barrier = client->barriers;
    while (barrier && barrier->id != (uint32_t)(uintptr_t)id)
        barrier = barrier->next;
    if (!barrier || --barrier->pending > 0)
        return;
    while (client->barriers != barrier)
        seqReleaseBarrier(client->barriers, client);
    seqReleaseBarrier(barrier, client);
}

static void freeQueue(HeldMessage *message)
{
    while (message) {
        HeldMessage *next = message->next;
        free(message);
        message = next;
    }
}

void seqFreeBarriers(ProxyClient *client)
{
    while (SequenceBarrier *barrier = client->barriers) {
        client->barriers = barrier->next;
        freeQueue(barrier->structure);
        freeQueue(barrier->visibility);
        freeQueue(barrier->exposure);
        freeQueue(barrier->other);
        free(barrier);
    }
}

void seqReleaseFreeList()
{
    while (SequenceBarrier *barrier = barrierFreeList) {
        barrierFreeList = barrier->next;
        free(barrier);
    }
}

// ---- Writers ----

// Held when a barrier at or before the sequence exists; else written now.
static void deliver(ProxyClient *client, const uint8_t *packet, uint32_t length, const char *layout,
                    uint32_t sequence, uint32_t flags)
{
    if (!client->barriers || after(client->barriers->sequence, sequence)) {
        xmainWriteToClient(packet, length, layout, client);
        return;
    }
    SequenceBarrier *barrier = seqFindBarrier(client, sequence);
    if (!barrier)
        barrier = seqInsertBarrier(client, sequence);
    if (barrier)
        seqHoldPacket(packet, length, layout, flags, barrier);
}

void seqSendReply(const uint8_t *reply, uint32_t length, const char *layout)
{
    ProxyClient *client = currentClient;
    if (!client->transport)
        return;
    if (client->recordTypes[recordTypeReplies]) {
        // A reply the proxy makes while parsing the client has no link.
        uint16_t opcode = currentLink ? currentLink->currentOpcode : 0;
        trellRecordReply(reply, length, (uint8_t)opcode, (uint16_t)(opcode >> 8), client);
    }
    deliver(client, reply, length, layout, client->currentSequence & 0xFFFF, 0);
}

static bool isKeymapNotify(const uint8_t *event)
{
    return (event[0] & 0x7F) == 11 || (event[0] == 35 && wireGet32(event + 8) == 11);
}

void seqSendEvent(const uint8_t *event, const char *layout, uint32_t flags)
{
    ProxyClient *client = currentClient;
    if (!client->transport)
        return;
    uint32_t sequence = client->lastEventSequence;
    if (!isKeymapNotify(event)) {
        sequence = wireGet16(event + 2);
        client->lastEventSequence = sequence;
    }
    deliver(client, event, eventLength(event), layout, sequence, flags);
}

void seqSendError(const uint8_t *error, const char *layout)
{
    ProxyClient *client = currentClient;
    if (!client->transport)
        return;
    uint32_t sequence = client->currentSequence & 0xFFFF;
    SequenceBarrier *barrier = seqFindBarrier(client, sequence);
    if (!barrier)
        barrier = seqInsertBarrier(client, sequence);
    if (!barrier) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    seqHoldPacket(error, 32, layout, 0, barrier);
}

void seqHoldOnRequest(const uint8_t *packet, uint32_t length, const char *layout,
                      ProxyClient *client)
{
    uint32_t sequence = wireGet16(packet + 2);
    SequenceBarrier *barrier = findFromLast(client, sequence);
    if (!barrier)
        barrier = seqInsertBarrier(client, sequence);
    if (!barrier) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    seqHoldPacket(packet, length, layout, 0, barrier);
}

void seqSendClientReply(uint8_t major, uint8_t minor, uint8_t *reply, uint32_t length,
                        const char *layout, ProxyClient *client)
{
    reply[0] = 1;
    uint32_t words = (length - 32) / 4;
    reply[4] = (uint8_t)words;
    reply[5] = (uint8_t)(words >> 8);
    reply[6] = (uint8_t)(words >> 16);
    reply[7] = (uint8_t)(words >> 24);
    if (client->recordTypes[recordTypeReplies])
        trellRecordReply(reply, length, major, minor, client);
    seqHoldOnRequest(reply, length, layout, client);
}

void seqSendEventTo(const uint8_t *event, const char *layout, ProxyClient *client)
{
    if (!client->transport)
        return;
    if (client->recordTypes[recordEvents])
        trellRecordClientEvent(client, event);
    seqHoldOnRequest(event, eventLength(event), layout, client);
}

// An earlier answer may still be on its way: something is held already, or
// a link to a connected display has requests whose answers have not all
// been seen (a request without reply counts, as nothing tells it apart).
static bool answersOutstanding(const ProxyClient *client)
{
    if (client->barriers)
        return true;
    for (uint32_t i = 0; i < client->linkCount; i++) {
        const DisplayLink *link = client->links[i];
        bool connected = link->realDisplay && link->realDisplay->display;
        if (connected && ((link->requestsSent - link->lastDisplaySequence) & 0xFFFF) != 0)
            return true;
    }
    return false;
}

void seqSendOwnEvent(const uint8_t *event, const char *layout, ProxyClient *client)
{
    if (!client->transport)
        return;
    if (client->recordTypes[recordEvents])
        trellRecordClientEvent(client, event);
    if (answersOutstanding(client))
        seqHoldOnRequest(event, eventLength(event), layout, client);
    else
        xmainWriteToClient(event, eventLength(event), layout, client);
}
