// Proxy/road/sequence.h - the single way out toward a client for replies, events
// and errors: a client sees them in the order of its requests although they
// arrive over several DisplayLinks and some are made by the proxy itself.
//
// A packet whose request may still have earlier answers outstanding is held
// in a SequenceBarrier of the client; the barrier sends a round-trip marker on
// every link and, when all markers are answered, releases what it holds in a
// fixed order of event classes (structure, visibility, exposure, then the
// rest). Packets with nothing to wait for are written at once.
//
// Sequence numbers are 16-bit and compared by signed 16-bit difference.
// Released barriers are kept on a free list for reuse. Main thread only.
#pragma once
#include <cstdint>

struct ProxyClient;

// One packet held by a barrier; the bytes follow the record.
struct HeldMessage {
    HeldMessage *next;
    HeldMessage *tail; // kept in a queue's first entry: its last entry
    uint32_t length;
    const char *layout; // SwapLayout for the client's byte order
    uint32_t flags;     // heldPassCrossing lets Enter/LeaveNotify out
};

constexpr uint32_t heldPassCrossing = 0x80000000u;

struct SequenceBarrier {
    SequenceBarrier *next;
    SequenceBarrier *prev; // the first's prev is the last
    uint32_t sequence;     // 16-bit client sequence held
    uint8_t firstErrorSeen;
    uint8_t pending;         // markers not yet answered
    uint32_t id;             // carried by the markers
    HeldMessage *structure;  // events 16-27
    HeldMessage *visibility; // event 15
    HeldMessage *exposure;   // events 12-14
    HeldMessage *other;      // the first error, replies, everything else
};

// ---- Writers ----

// A reply or event for the current client (currentSequence mapped).
void seqSendReply(const uint8_t *reply, uint32_t length, const char *layout);
void seqSendEvent(const uint8_t *event, const char *layout, uint32_t flags);
// Always held until every link answered a marker.
void seqSendError(const uint8_t *error, const char *layout);
// A reply made by the proxy; the caller wrote the sequence into bytes 2-3.
void seqSendClientReply(uint8_t major, uint8_t minor, uint8_t *reply, uint32_t length,
                        const char *layout, ProxyClient *client);
// An event made by the proxy for the client, recorded as it is sent.
void seqSendEventTo(const uint8_t *event, const char *layout, ProxyClient *client);
void seqHoldOnRequest(const uint8_t *packet, uint32_t length, const char *layout,
                      ProxyClient *client);
// An event the proxy makes for the client in answer to none of the display's:
// written at once when no answer of the client's may still come from a
// display, else held behind them for a round trip; recorded as it is sent.
void seqSendOwnEvent(const uint8_t *event, const char *layout, ProxyClient *client);

// ---- Barriers ----

SequenceBarrier *seqFindBarrier(ProxyClient *client, uint32_t sequence);
SequenceBarrier *seqInsertBarrier(ProxyClient *client, uint32_t sequence);
SequenceBarrier *seqNewBarrier(ProxyClient *client, uint32_t sequence);
void seqSendMarkers(SequenceBarrier *barrier, ProxyClient *client);
void seqHoldPacket(const uint8_t *packet, uint32_t length, const char *layout, uint32_t flags,
                   SequenceBarrier *barrier);
void seqReleaseBarrier(SequenceBarrier *barrier, ProxyClient *client);
// The markers' reply callback; data is the barrier id.
void seqMarkerDone(uint8_t *reply, void *id);
// Frees every barrier of a stopping client with its held packets unsent.
void seqFreeBarriers(ProxyClient *client);
// Frees the free list (real display release at a reset).
void seqReleaseFreeList();
