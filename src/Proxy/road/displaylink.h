// Proxy/road/displaylink.h - DisplayLinks: each client's own raw X connection to
// each real display, in the proxy's byte order. The link carries the
// forwarded requests, and the sequence ring that maps every display sequence
// number back to the client's sequence number and the request's opcode; the
// PendingReplies with which request handlers leave data for reply handlers;
// the ordered reply callbacks; round-trip markers and blocking syncs.
//
// A link belongs to its owner client (links[]), which closes it. The
// RealDisplay record lives here because every link points at one; the real
// display code fills and closes it. Main thread only; the blocking round
// trips stop the event loop until the display answered or their time bound
// passed.
#pragma once
#include <cstdint>

#include "Proxy/road/xproto.h"
#include "runtime/buffer.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"
#include "xhelpers/powerstate.h"

struct ConnTransport;
struct DisplayPictFormat;
struct VisualColormap;
struct _XImage;
struct DisplayLink;
struct ProxyClient;
struct Head;
typedef struct _XDisplay Display;

// One real X server (one Xlib connection). realDisplayList's first entry is
// the default display for the proxy's own Xlib work.
// Spare links kept per RealDisplay while it is connected.
constexpr uint32_t xproxySpareLinks = 8;

struct RealDisplay {
    RealDisplay *next;
    RealDisplay *prev; // the head's prev is the tail
    Display *display;  // NULL while closed; links reach its server
    uint16_t index;
    uint32_t headCount;
    Head *firstHead;
    Order *readWatcher;
    uint8_t pointerButtons;
    uint8_t shmUsable;
    uint8_t emulateDoubleBuffer;
    DisplayPictFormat *renderFormats; // the RENDER extension's, freed with visFreeRenderFormats
    uint32_t renderFormatCount;
    VisualColormap *visualColormaps; // one AllocNone colormap per visual, while connected
    _XImage *imageTemplate;          // the display's image layout (1x1, no data); kept
    uint64_t connectTimeout;         // ms
    PowerState powerState;           // screen saver, DPMS and FBPM as found at connect time
    DisplayLink *spareLinks[xproxySpareLinks]; // opened and handshaken ahead
    uint32_t spareCount;
    Order *spareOrder;     // the refill, once queued
    uint8_t sparesKept;    // this run keeps spares (xproxyRefillSpareLinks)
    uint8_t sparesRefused; // the display refused a spare's setup: none until the next run
    uint8_t syncMajor;     // the SYNC extension's opcode, with timeCounter (misc)
    uint32_t timeCounter;  // its SERVERTIME counter: the display's clock; 0 none
    char name[255];        // "host:number"
    char configuredName[255];
};

extern RealDisplay *realDisplayList; // RealDisplay::next
extern uint16_t realDisplayCount;

void xproxyAppendRealDisplay(RealDisplay *realDisplay);
void xproxyUnlinkRealDisplay(RealDisplay *realDisplay);

// Reserves a request (major, data byte, length in bytes) and returns where its
// fields go, offset 4 on; NULL when out of memory.
typedef uint8_t *RequestReserve(void *user, uint8_t major, uint8_t dataByte, uint32_t length);

struct RequestWriter {
    int32_t state;   // a link's display parser: 0 before the setup answer, 32, -1 stopped
    int32_t swapped; // links speak the proxy's own byte order: always 0
    RequestReserve *reserve;
    void *user;
};

// Client sequence number and opcode word of one request on a link.
struct RingEntry {
    uint16_t clientSequence;
    uint16_t opcode;
};

constexpr uint32_t ringBlockEntries = 4096;

struct RingBlock {
    RingBlock *next;
    RingBlock *prev;  // the first block's prev is the last block
    RingEntry *limit; // the writer changes blocks when it notes this entry
    RingEntry *end;   // the last entry the reader uses here; NULL in the last block
    RingEntry entries[ringBlockEntries];
};

struct PendingReply {
    PendingReply *next;
    uint32_t key; // opcode << 16 | request number & 0xFFFF
    void *data;
    void (*cleanup)(void *data); // run when dropped without being taken
};

// Takes a reply before the reply table does; nonzero on success. An error
// that answers the request comes in the reply's place (byte 0 is 0).
typedef int OrderedReplyFunction(DisplayLink *link, uint8_t *reply, void *user);

struct OrderedReplyCallback {
    OrderedReplyCallback *next;
    uint16_t number;
    OrderedReplyFunction *callback;
    void *user;
    void (*drop)(void *user); // the link closed before the answer; NULL: nothing to free
};

// The data of a round-trip marker's PendingReply (pseudo opcode 127).
struct MarkerRecord {
    void (*replyCallback)(uint8_t *reply, void *data);
    void *data;
    void (*doneCallback)(void *data); // runs exactly once, reply or not
};

// Pseudo opcodes of PendingReplies.
enum { pendingMarker = 127, pendingPointerPoll = 254, pendingUndoCreate = 255 };

struct DisplayLink {
    ConnTransport *transport;
    Buffer input;
    BigPacket bigReply; // a large reply or event being read; input is empty then
    OutBuffer output;
    Order *readOrder; // read watcher, for one pass xproxyReparseLink, or for a
                      // tick the timer that batches a deep pipeline's answers
    Order *writeOrder;
    RequestWriter writer;
    ProxyClient *owner;
    uint32_t requestsSent;
    uint32_t lastDisplaySequence;
    uint32_t resourceBase;
    uint32_t resourceMask;
    uint16_t displayNumber;
    uint16_t authFamily; // 256 local, 0xFFFF otherwise
    uint32_t lastNotedRequest;
    uint32_t parsePosition;
    uint16_t syncRequest;
    uint8_t syncPending;
    uint8_t setupWritten;
    RingBlock *ring;
    uint32_t ringBlocks;     // blocks in the ring: 1 + one per 4094 requests in flight
    uint64_t replyBytesDue;  // the most the large replies asked for since the
                             // last check can bring (xmainExpectReplyBytes)
    uint8_t replyCheckSent;  // a marker will clear replyBytesDue
    uint64_t shmBytesDue;    // image bytes in the proxy's segments the display
                             // has not yet done with (shmSendPutImage)
    struct ShmPool *shmPool; // the proxy's PutImage segments attached on the link
    PendingReply *pendingFirst;
    PendingReply *pendingLast;
    uint16_t currentOpcode;
    OrderedReplyCallback *orderedFirst;
    OrderedReplyCallback *orderedLast;
    RealDisplay *realDisplay;
    uint32_t clockTime; // the display's clock as the link last asked it (misc)
    char name[256];     // host of the display connection
};

// The link whose input is being handled; NULL while client input is parsed.
extern DisplayLink *currentLink;

// Longest a blocking flush or round trip on a link waits for the display.
constexpr int xproxyLinkWaitMs = 15000;

// ---- Links ----

// NULL when the link cannot be made; then *failure (when given) says why:
// "Can't reach the real display %s", or "Maximum number of clients reached"
// when the proxy is short of memory or poll slots.
DisplayLink *xproxyNewLink(ProxyClient *client, RealDisplay *realDisplay,
                           const char **failure = NULL);
// A spare link whose display accepted its setup, now the client's (in its
// links, its setup written, the answer parsed at the next pass), or NULL
// when none is ready; a spare whose display side ended is dropped here, and
// every spare once the display refused one (none is made again until the
// next run). Else a refill of the spares is queued on the loop.
DisplayLink *xproxyTakeSpareLink(ProxyClient *client, RealDisplay *realDisplay);
// From now until xproxyCloseSpareLinks the display keeps spares: queues the
// opening of spares up to xproxySpareLinks (after a connect); each take
// queues a refill.
void xproxyRefillSpareLinks(RealDisplay *realDisplay);
// Closes every spare and keeps none until the next xproxyRefillSpareLinks
// (the display is closing); a refusal is forgotten.
void xproxyCloseSpareLinks(RealDisplay *realDisplay);
// New link with its setup flushed; for a client that enabled BIG-REQUESTS
// a BigReqEnable of the proxy's own follows the setup (bigreqEnableLink).
DisplayLink *xproxyOpenLink(ProxyClient *client, RealDisplay *realDisplay);
const char *xproxyAwaitLinkSetup(DisplayLink *link);
// 1 with heap copies of the proxy's own authorization for the link's
// display, 0 when it holds none (the client's own is then forwarded).
int xproxyLinkAuthorization(DisplayLink *link, char **name, uint32_t *nameLength, uint8_t **data,
                            uint32_t *dataLength);
void xproxyCloseLink(DisplayLink *link);
const char *xproxyFlushLink(DisplayLink *link);
// Write watcher; 0 after it stopped the owner (then forget the client).
int xproxyLinkWritable(void *link);
int xproxyWatchLinkOutput(void *link);
const char *xproxyBrokenLink(DisplayLink *link);
// "Broken connection to %s by %s - Maybe ..." for the link.
const char *xproxyBrokenText(DisplayLink *link);
int xproxyReparseLink(void *link);
// Read watcher; stops the owner on end of input.
int xproxyLinkReadable(void *link);

// ---- Requests ----

uint8_t *xproxyNewRequest(void *link, uint8_t major, uint8_t dataByte, uint32_t length);
// Copies a request of length bytes; returns the copy (offset 0 holds the
// opcode in the ordinary form), NULL when out of memory.
uint8_t *xproxyForwardRequest(const uint8_t *request, uint32_t length, DisplayLink *link);
// The same for a handler that reads its request no more once forwarded: a
// large request read into a block of its own goes to a client's only link as
// that block, and the returned copy is the request itself. Inline: a small
// request, never in a block, is copied without a call in between.
uint8_t *xproxyForwardBlockOrCopy(uint8_t *request, uint32_t length, DisplayLink *link);
inline uint8_t *xproxyForwardInPlace(uint8_t *request, uint32_t length, DisplayLink *link)
{
    return length > xprotoBigPacketBytes ? xproxyForwardBlockOrCopy(request, length, link)
                                         : xproxyForwardRequest(request, length, link);
}
void xproxyNoteRequest(uint16_t opcode, DisplayLink *link);
// Sets currentOpcode, the owner's currentSequence and lastDisplaySequence.
void xproxyMapSequence(DisplayLink *link, uint32_t sequence);

// ---- Pending data ----

// Undo entries (pendingUndoCreate) queued one after the other share one
// PendingReply, whose data is then their batch, not the data queued: only
// xproxyTakePending gives an undo entry's data back.
void xproxyQueuePending(DisplayLink *link, uint8_t opcode, void *data, void (*cleanup)(void *));
void *xproxyTakePending(DisplayLink *link, uint8_t opcode);
void *xproxyPeekPending(DisplayLink *link, uint8_t opcode);
void xproxyDropPendingBefore(DisplayLink *link);
// A packet of the display carries this request number: every undo entry
// (pendingUndoCreate) of an earlier request is settled, its creation having
// succeeded, before its 16-bit number can come round again.
void xproxySettleUndoEntries(DisplayLink *link, uint16_t sequence);
void xproxyRunCleanup(void *markerRecord);

void xproxyQueueReplyCallback(DisplayLink *link, OrderedReplyFunction *callback, void *user);
void xproxyQueueReplyHandler(DisplayLink *link, OrderedReplyFunction *callback, void *user);
// The same with what frees the user data when the link closes before the
// answer came.
void xproxyQueueDroppableCallback(DisplayLink *link, OrderedReplyFunction *callback, void *user,
                                  void (*drop)(void *user));
// Every callback runs between trellEnterSnapshotMode and
// trellLeaveSnapshotMode; trellFinishAsyncSnapshot follows the last one.
int xproxyRunOrderedCallback(DisplayLink *link, uint8_t *reply);
// An error answering the first callback's request goes to that callback
// (logged, never to the client: the request was the proxy's own), which
// leaves the queue; 1 then, else 0.
int xproxyRunOrderedError(DisplayLink *link, uint8_t *error);
int xproxyAcceptReply(DisplayLink *link, uint8_t *reply, void *user);

// The marker's request number, 0 when out of memory.
uint32_t xproxySendMarker(DisplayLink *link, void (*replyCallback)(uint8_t *, void *), void *data,
                          void (*doneCallback)(void *));
int xproxyMarkerReply(uint8_t *reply, uint32_t length);

// ---- Round trips (NULL or a message) ----

const char *xproxySendSync(DisplayLink *link);
const char *xproxyAwaitSync(DisplayLink *link);
const char *xproxySyncLink(DisplayLink *link);
const char *xproxySyncClient(ProxyClient *client);
const char *xproxySyncAllClients();
const char *xproxyStartSyncs();
const char *xproxyFinishSyncs();

// ---- Event masks toward a display ----

// A window's selection goes to the display as the client made it: there an
// extra bit is a selection of its own, which stops propagation and draws
// other clients' sent events. A grab's mask gets ButtonRelease, which
// reaches the grabbing client only, so that the model sees a passively
// activated grab end; the client's own masks filter it (xcoreinput).
uint32_t xproxyGrabEventMask(uint32_t mask);

// ---- Ids toward a display ----

// The id of a drawable on the Head's display: a MetaScreen's root becomes
// the proxy's root window there, every other id passes unchanged.
uint32_t xproxyMapDrawable(uint32_t drawable, const Head *head);
