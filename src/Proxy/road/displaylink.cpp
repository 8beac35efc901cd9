// Proxy/road/displaylink.cpp - DisplayLinks: opening and closing, the request
// writer and forwarding, the sequence ring, PendingReplies, ordered reply
// callbacks, round-trip markers and blocking syncs.
//
// The ring: every request written on a link stores {client sequence, opcode
// word} at index (request number & 0xFFF) of the last RingBlock, and every
// packet from the display looks its sequence up in the first block. When the
// writer reaches the limit, 4094 requests are outstanding: a marker request
// ends the block and a new block starts behind it; the reader frees the old
// block when it maps the marker's answer.
#include "Proxy/road/displaylink.h"

#include "Proxy/road/wire.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/access/localserver.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Xext/forwarded/bigreq.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/shm.h"
#include "Xext/trell/trell.h"
#include "runtime/fd.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/pool.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

RealDisplay *realDisplayList = NULL;
uint16_t realDisplayCount = 0;
DisplayLink *currentLink = NULL;


// A watcher a link needs but cannot have: its client cannot be served.
static const char noPollSlot[] = "No poll slot for the display connection";

// ---- Real displays ----

void xproxyAppendRealDisplay(RealDisplay *realDisplay)
{
    linkAppend(realDisplayList, realDisplay);
    realDisplayCount++;
}

void xproxyUnlinkRealDisplay(RealDisplay *realDisplay)
{
    linkUnlink(realDisplayList, realDisplay);
    realDisplayCount--;
}

// ---- Opening and closing ----

static void removeFromOwner(DisplayLink *link);

static bool appendToOwner(ProxyClient *client, DisplayLink *link)
{
    void *grown = realloc(client->links, (client->linkCount + 1) * sizeof *client->links);
    if (!grown)
        return false;
    client->links = (DisplayLink **)grown;
    client->links[client->linkCount++] = link;
    return true;
}

static DisplayLink *buildLink(ProxyClient *client, RealDisplay *realDisplay,
                              ConnTransport *transport, int fd)
{
    DisplayLink *link = (DisplayLink *)memCalloc(1, sizeof(DisplayLink));
    RingBlock *block = (RingBlock *)memCalloc(1, sizeof(RingBlock));
    if (!link || !block) {
        free(link);
        free(block);
        return NULL;
    }
    link->transport = transport;
    outbInit(&link->output, fd, xproxyWatchLinkOutput, link);
    link->writer = RequestWriter{0, 0, xproxyNewRequest, link};
    link->owner = client;
    link->realDisplay = realDisplay;
    block->limit = &block->entries[4094];
    block->prev = block;
    link->ring = block;
    link->ringBlocks = 1;
    return link;
}

// A connected link read by readable (none: a spare, read only when taken);
// client NULL: a spare, in no client's links.
static DisplayLink *connectLink(ProxyClient *client, RealDisplay *realDisplay,
                                OrderCallback *readable, const char **failure)
{
    const char *name =
        realDisplay->display ? DisplayString(realDisplay->display) : realDisplay->name;
    int fd = -1, number = 0, family = 0;
    char *host = NULL;
    ConnTransport *transport = connOpenDisplay(name, &fd, &host, &number, &family);
    if (!transport) {
        *failure = msgFormat("Can't reach the real display %s", realDisplay->name);
        return NULL;
    }
    *failure = "Maximum number of clients reached";
    DisplayLink *link = buildLink(client, realDisplay, transport, fd);
    if (link && readable)
        link->readOrder = loopAddReadWatcher(fd, readable, link);
    if (!link || (readable && !link->readOrder) || (client && !appendToOwner(client, link))) {
        if (!link || link->readOrder)
            logOutOfMemory(__FILE__, __LINE__);
        if (link) {
            loopCancel(link->readOrder);
            free(link->ring);
            free(link);
        }
        connClose(transport);
        free(host);
        return NULL;
    }
    link->displayNumber = (uint16_t)number;
    link->authFamily = (uint16_t)family;
    snprintf(link->name, sizeof link->name, "%s", host ? host : "");
    free(host);
    return link;
}

DisplayLink *xproxyNewLink(ProxyClient *client, RealDisplay *realDisplay, const char **failure)
{
    const char *ignored = NULL;
    return connectLink(client, realDisplay, xproxyLinkReadable, failure ? failure : &ignored);
}

// ---- Spare links ----
//
// Opening a client's link in series with its setup costs a connect and the
// display's setup round trip on every connection. Each RealDisplay keeps a
// few links opened and handshaken ahead; a client's setup takes one whole
// (its own connection, so its own id range) and its setup reply is made from
// the display's answer already in hand. The proxy writes a spare's setup
// with its own authorization for the display, or none: a display that
// refuses that gets no spares until the next run, and its clients' own
// authorization goes on their fresh links as before. A spare is on no
// watcher: its answer and its end are read when a client takes it.

namespace {

// The link's connection setup with the authorization the proxy presents to
// its display; 0 when it could not be written.
int writeLinkSetup(DisplayLink *link)
{
    char *name = NULL;
    uint8_t *data = NULL;
    uint32_t nameLength = 0, dataLength = 0;
    int own = xproxyLinkAuthorization(link, &name, &nameLength, &data, &dataLength);
    int written = core11WriteSetup(link, name, nameLength, data, dataLength);
    if (own) {
        free(name);
        free(data);
    }
    return written;
}

// What a spare's ring notes its setup under: a client before its first
// request. No spare is ever read as its owner's.
ProxyClient spareOwner;

// A complete answer in the spare's input: 1 accepted, 0 refused, -1 none yet.
int spareAnswer(const DisplayLink *link)
{
    const Buffer *input = &link->input;
    if (input->length < 8 || input->length < 8 + 4 * (uint32_t)wireGet16(input->data + 6, 0))
        return -1;
    return input->data[0] == 1 ? 1 : 0;
}

// The spares stay in the order they were opened: a take looks at the
// oldest first, whose answer is the likeliest to be in, and so asks the
// fewest of them.
void removeSpare(RealDisplay *realDisplay, uint32_t i)
{
    DisplayLink **links = realDisplay->spareLinks;
    memmove(links + i, links + i + 1, (--realDisplay->spareCount - i) * sizeof *links);
}

void dropSpare(RealDisplay *realDisplay, uint32_t i)
{
    DisplayLink *link = realDisplay->spareLinks[i];
    removeSpare(realDisplay, i);
    xproxyCloseLink(link);
}

// What a take finds on a spare, which no watcher reads meanwhile: on the
// loop, every spare would cost each poll a slot and its answer a wake-up.
enum class SpareState { ready, waiting, ended, refused };

// Whether the spare's display side has ended is asked before its input is
// read: an answer followed by the end reads as a whole answer.
SpareState checkSpare(DisplayLink *link)
{
    int fd = link->transport->fd;
    pollfd entry = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, 0) == 1) {
        if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
            return SpareState::ended;
        if (bufReadFd(fd, 65536, &link->input) == 0)
            return SpareState::ended;
    }
    switch (spareAnswer(link)) {
    case 1: return SpareState::ready;
    case 0: return SpareState::refused;
    default: return SpareState::waiting;
    }
}

DisplayLink *openSpare(RealDisplay *realDisplay)
{
    const char *failure = NULL;
    DisplayLink *link = connectLink(NULL, realDisplay, NULL, &failure);
    if (!link)
        return NULL;
    link->owner = &spareOwner;
    int written = writeLinkSetup(link);
    if (!written || xproxyFlushLink(link)) {
        xproxyCloseLink(link);
        return NULL;
    }
    return link;
}

// Poll slots no spare is made for (a taken spare needs one): they stay for
// clients and their links.
constexpr int spareSlotReserve = 64;

// The descriptor limit, read when a run starts keeping spares: the proxy
// raises it once at start-up, and a read per refill would cost a system
// call on every connection.
rlim_t descriptorLimit = RLIM_INFINITY;

// Descriptors are handed out lowest first, so a spare whose descriptor lies
// this close to the limit took one of the last few: those stay for clients.
bool nearDescriptorLimit(const DisplayLink *link)
{
    return descriptorLimit != RLIM_INFINITY &&
           (rlim_t)link->transport->fd + spareSlotReserve >= descriptorLimit;
}

// Runs behind the pass's other work, so a client that took a spare has its
// answer written before the refill's connect and setup write.
int refillSpares(void *user)
{
    RealDisplay *realDisplay = (RealDisplay *)user;
    loopCancel(realDisplay->spareOrder);
    realDisplay->spareOrder = NULL;
    while (realDisplay->display && !realDisplay->sparesRefused &&
           realDisplay->spareCount < xproxySpareLinks && loopFreeWatchers() > spareSlotReserve) {
        DisplayLink *link = openSpare(realDisplay);
        if (!link)
            break;
        if (nearDescriptorLimit(link)) {
            xproxyCloseLink(link);
            break;
        }
        realDisplay->spareLinks[realDisplay->spareCount++] = link;
    }
    return 1;
}

// Only for a display whose run keeps spares.
void queueRefill(RealDisplay *realDisplay)
{
    if (realDisplay->sparesKept && !realDisplay->spareOrder && !realDisplay->sparesRefused &&
        realDisplay->spareCount < xproxySpareLinks)
        realDisplay->spareOrder = loopAddEveryPassLast(refillSpares, realDisplay);
}

} // namespace

void xproxyRefillSpareLinks(RealDisplay *realDisplay)
{
    rlimit limit;
    descriptorLimit = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
    realDisplay->sparesKept = 1;
    queueRefill(realDisplay);
}

void xproxyCloseSpareLinks(RealDisplay *realDisplay)
{
    loopCancel(realDisplay->spareOrder);
    realDisplay->spareOrder = NULL;
    while (realDisplay->spareCount)
        dropSpare(realDisplay, realDisplay->spareCount - 1);
    realDisplay->sparesKept = 0;
    realDisplay->sparesRefused = 0;
}

DisplayLink *xproxyTakeSpareLink(ProxyClient *client, RealDisplay *realDisplay)
{
    for (uint32_t i = 0; i < realDisplay->spareCount;) {
        DisplayLink *link = realDisplay->spareLinks[i];
        SpareState state = checkSpare(link);
        if (state == SpareState::refused) {
            // The others went out with the same authorization.
            realDisplay->sparesRefused = 1;
            while (realDisplay->spareCount)
                dropSpare(realDisplay, realDisplay->spareCount - 1);
            return NULL;
        }
        if (state == SpareState::ended) {
            dropSpare(realDisplay, i);
            continue;
        }
        if (state == SpareState::waiting || !appendToOwner(client, link)) {
            i++;
            continue;
        }
        removeSpare(realDisplay, i);
        link->owner = client;
        // What came behind the answer (a MappingNotify every client gets)
        // was meant for the clients of that moment, not for this one.
        link->input.length = 8 + 4 * (uint32_t)wireGet16(link->input.data + 6, 0);
        // The answer waits in the input: parsed as if it had just arrived,
        // once the client's parse that took the link has returned, still
        // in this pass (before the refill, which comes later).
        loopCancel(link->readOrder);
        link->readOrder = loopAddEveryPassLast(xproxyReparseLink, link);
        if (!link->readOrder) {
            removeFromOwner(link);
            xproxyCloseLink(link);
            return NULL;
        }
        queueRefill(realDisplay);
        return link;
    }
    queueRefill(realDisplay);
    return NULL;
}

DisplayLink *xproxyOpenLink(ProxyClient *client, RealDisplay *realDisplay)
{
    DisplayLink *link = xproxyNewLink(client, realDisplay);
    if (!link)
        return NULL;
    int written = writeLinkSetup(link);
    // The client may send long requests already: this link must take them
    // before any of them reaches it.
    if (written && client->bigRequests && proxyState->extensions.bigreqRecord)
        written = bigreqEnableLink(link);
    if (!written || xproxyFlushLink(link)) {
        xproxyCloseLink(link);
        return NULL;
    }
    return link;
}

const char *xproxyAwaitLinkSetup(DisplayLink *link)
{
    link->writer.state = 0;
    while (link->writer.state == 0) {
        int fd = link->transport->fd;
        if (!fdWaitReadable(fd, xproxyLinkWaitMs) || bufReadFd(fd, 65536, &link->input) == 0)
            return xproxyBrokenText(link);
        DisplayLink *savedLink = currentLink;
        ProxyClient *savedClient = currentClient;
        currentLink = link;
        currentClient = link->owner;
        xprotoParseDisplay(link);
        currentLink = savedLink;
        currentClient = savedClient;
    }
    if (link->resourceBase)
        return NULL;
    return msgFormat("Failed client setup from %s - Maybe maximum number of clients reached",
                     link->realDisplay->name);
}

// Only MIT-MAGIC-COOKIE-1 is sent as found; the other protocols compute
// what they send from their key, and until they can, the client's own
// authorization goes in their place.
int xproxyLinkAuthorization(DisplayLink *link, char **name, uint32_t *nameLength, uint8_t **data,
                            uint32_t *dataLength)
{
    static const char sentAsFound[] = "MIT-MAGIC-COOKIE-1";
    *name = NULL;
    *data = NULL;
    *nameLength = *dataLength = 0;
    if (!xproxyFindServerCookie(link->name, link->displayNumber, link->authFamily, name, nameLength,
                                data, dataLength))
        return 0;
    if (*nameLength == sizeof sentAsFound - 1 && memcmp(*name, sentAsFound, *nameLength) == 0)
        return 1;
    free(*name);
    free(*data);
    *name = NULL;
    *data = NULL;
    *nameLength = *dataLength = 0;
    return 0;
}

// Ring blocks that every link's answers emptied, for the next: a client that
// sends requests without replies fills a block every 4096 of them.
static RecordPool ringBlockPool = poolOf(sizeof(RingBlock), 4);

// Entries of every link that were answered or dropped, for the next ones: a
// window made and destroyed over and over queues one per CreateWindow, and
// the heap would take and give back each of them. Bounded, so that a burst
// does not keep its peak.
static RecordPool pendingPool = poolOf(sizeof(PendingReply), 4096);

static void releasePending(PendingReply *entry)
{
    poolGive(&pendingPool, entry);
}

static PendingReply *allocatePending()
{
    return static_cast<PendingReply *>(poolTake(&pendingPool));
}

// Undo entries queued one after the other share one PendingReply, whose data
// is an UndoBatch and whose key holds the number of its oldest entry held. A
// client that creates windows by the thousand would otherwise queue a node
// per window, scattered in the heap, and each packet of the display would
// walk them one cache miss after the other; in a batch they lie side by
// side, and a batch whose entries were all settled goes at once.
constexpr uint32_t undoBatchEntries = 256;

struct UndoEntry {
    uint32_t number; // request number & 0xFFFF
    void *data;
    void (*cleanup)(void *data); // NULL for every creation the handlers queue
};

struct UndoBatch {
    uint32_t first;    // the oldest entry held
    uint32_t count;    // entries queued
    uint32_t cleanups; // entries held with a cleanup
    UndoEntry entries[undoBatchEntries];
};

static RecordPool undoBatchPool = poolOf(sizeof(UndoBatch), 8);

static bool isUndoBatch(const PendingReply *entry)
{
    return entry->key >> 16 == pendingUndoCreate;
}

// The cleanups of the entries from first on (dropped untaken), then the batch.
static void freeUndoBatch(void *data)
{
    auto *batch = static_cast<UndoBatch *>(data);
    if (batch->cleanups)
        for (uint32_t i = batch->first; i < batch->count; i++)
            if (batch->entries[i].cleanup)
                batch->entries[i].cleanup(batch->entries[i].data);
    poolGive(&undoBatchPool, batch);
}

// A batch node is found by the display number of its oldest held entry.
static void rekeyUndoBatch(PendingReply *node, const UndoBatch *batch)
{
    node->key = (uint32_t)pendingUndoCreate << 16 | batch->entries[batch->first].number;
}

// Drops the batch's entries before index as settled or untaken; they run
// their cleanups.
static void dropUndoEntries(PendingReply *node, UndoBatch *batch, uint32_t index)
{
    for (; batch->first < index; batch->first++) {
        UndoEntry *entry = &batch->entries[batch->first];
        if (entry->cleanup) {
            batch->cleanups--;
            entry->cleanup(entry->data);
        }
    }
    if (batch->first < batch->count)
        rekeyUndoBatch(node, batch);
}

static void freeQueues(DisplayLink *link)
{
    // A callback never answered lets go of what it carries: the link's
    // answers are gone with it.
    while (OrderedReplyCallback *callback = link->orderedFirst) {
        link->orderedFirst = callback->next;
        if (callback->drop)
            callback->drop(callback->user);
        free(callback);
    }
    link->orderedLast = NULL;
    RingBlock *block = link->ring;
    while (block) {
        RingBlock *next = block->next;
        free(block);
        block = next;
    }
    link->ring = NULL;
    while (PendingReply *entry = link->pendingFirst) {
        link->pendingFirst = entry->next;
        if (entry->cleanup)
            entry->cleanup(entry->data);
        releasePending(entry);
    }
    link->pendingLast = NULL;
}

static void removeFromOwner(DisplayLink *link)
{
    ProxyClient *owner = link->owner;
    for (uint32_t i = 0; i < owner->linkCount; i++) {
        if (owner->links[i] != link)
            continue;
        memmove(owner->links + i, owner->links + i + 1,
                (owner->linkCount - i - 1) * sizeof *owner->links);
        owner->linkCount--;
        return;
    }
}

void xproxyCloseLink(DisplayLink *link)
{
    bufFree(&link->input);
    link->input = Buffer{};
    xprotoFreeBigPacket(&link->bigReply);
    loopCancel(link->readOrder);
    link->readOrder = NULL;
    if (outbPending(&link->output))
        xmainFlushWithin(&link->output, xproxyLinkWaitMs);
    outbRelease(&link->output);
    loopCancel(link->writeOrder);
    link->writeOrder = NULL;
    connClose(link->transport);
    link->transport = NULL;
    trellSnapshotLinkClosed(link);
    freeQueues(link);
    shmFreeLinkPool(link);
    if (link == currentLink) {
        // The parse pass in progress learns from currentLink that it is gone.
        xprotoStopDisplayParse(&link->writer);
        currentLink = NULL;
    }
    removeFromOwner(link);
    free(link);
}

// ---- Flushing ----

static void recheckOwnerFlow(DisplayLink *link)
{
    ProxyClient *owner = link->owner;
    if (owner->transport && !owner->readOrder)
        xmainUpdateFlowControl(owner);
}

const char *xproxyBrokenText(DisplayLink *link)
{
    return msgFormat("Broken connection to %s by %s - Maybe the X Window server has been "
                     "stopped or is unavailable",
                     link->realDisplay ? link->realDisplay->name : "(NULL)",
                     scrClientName(link->owner));
}

const char *xproxyBrokenLink(DisplayLink *link)
{
    logStep("Broken connection to %s by %s after %u requests...",
            link->realDisplay ? link->realDisplay->name : "(NULL)", scrClientName(link->owner),
            link->requestsSent);
    return xproxyBrokenText(link);
}

const char *xproxyFlushLink(DisplayLink *link)
{
    if (!outbPending(&link->output))
        return NULL;
    if (!xmainFlushWithin(&link->output, xproxyLinkWaitMs))
        return xproxyBrokenText(link);
    loopCancel(link->writeOrder);
    link->writeOrder = NULL;
    recheckOwnerFlow(link);
    return NULL;
}

// The write watcher could not be had when output began: one more try, then
// the owner is stopped (here, where nothing else holds it).
static int watchOutputLater(void *user)
{
    DisplayLink *link = (DisplayLink *)user;
    link->writeOrder = loopAddWriteWatcher(link->transport->fd, xproxyLinkWritable, link);
    if (!link->writeOrder) {
        xproxyStopClient(link->owner, noPollSlot, 0);
        return 0;
    }
    return 1;
}

int xproxyWatchLinkOutput(void *user)
{
    DisplayLink *link = (DisplayLink *)user;
    if (link->writeOrder || !link->transport)
        return 0;
    link->writeOrder = loopAddWriteWatcher(link->transport->fd, xproxyLinkWritable, link);
    if (!link->writeOrder)
        link->writeOrder = loopAddTimer(8, watchOutputLater, link);
    return 0;
}

int xproxyLinkWritable(void *user)
{
    DisplayLink *link = (DisplayLink *)user;
    // A large request taken on as its block goes out in pieces while other
    // large packets stream, as they are read (xprotoBigPieceBytes).
    link->output.writeLimit = xprotoBigPieceBytes();
    switch (outbFlush(&link->output)) {
    case OUTB_EMPTY:
        loopCancel(link->writeOrder);
        link->writeOrder = NULL;
        recheckOwnerFlow(link);
        return 1;
    case OUTB_WRITE_ERROR: xproxyStopClient(link->owner, xproxyBrokenText(link), 0); return 0;
    default: xmainUpdateFlowControl(link->owner); return 1;
    }
}

// ---- Reading ----

// Parses with currentLink and currentClient set; false when the link was
// closed meanwhile.
static bool parseAsCurrent(DisplayLink *link)
{
    DisplayLink *savedLink = currentLink;
    ProxyClient *savedClient = currentClient;
    currentLink = link;
    currentClient = link->owner;
    xprotoParseDisplay(link);
    bool alive = currentLink == link;
    currentLink = savedLink == link && !alive ? NULL : savedLink;
    currentClient = savedClient;
    return alive;
}

// An X server that answers a deep pipeline to a reader waiting on every piece
// tends to write its replies in tiny pieces, and each then costs a write and a
// wake-up on both sides (against Xvfb: 2300 writes for 10000 replies, against
// 600 when they are left to gather). So when a read brings only a small piece
// while many requests are still unanswered, the link is left unread for one
// tick of the loop. A lone round trip, a large piece and the last answers of
// a pipeline are read at once. A shorter pause gathers too little: read again
// after a quarter of a millisecond, the server goes back to small pieces, and
// a burst costs it and the proxy several times the CPU of the tick's.
constexpr uint32_t batchDepth = 1024; // unanswered requests on the link
constexpr uint32_t batchPieceBytes = 4096;
constexpr uint64_t batchPauseMs = 1;

static uint32_t unanswered(const DisplayLink *link)
{
    return (link->requestsSent - link->lastDisplaySequence) & 0xFFFF;
}

static int resumeLinkReading(void *user)
{
    DisplayLink *link = (DisplayLink *)user;
    // The timer firing here is cancelled by the loop itself.
    link->readOrder = loopAddReadWatcher(link->transport->fd, xproxyLinkReadable, link);
    if (!link->readOrder) {
        xproxyStopClient(link->owner, noPollSlot, 0);
        return 0;
    }
    return xproxyLinkReadable(link);
}

static void pauseForBatch(DisplayLink *link, uint32_t pieceBytes)
{
    Order *watcher = link->readOrder;
    // A marker's answer frees ring blocks: a client that floods requests
    // without replies may be held until it is read, and holding it back a
    // tick would let the display run out of requests.
    if (!pieceBytes || pieceBytes >= batchPieceBytes || unanswered(link) <= batchDepth ||
        !watcher || watcher->callback != xproxyLinkReadable || link->currentOpcode == pendingMarker)
        return;
    Order *timer = loopAddTimer(batchPauseMs, resumeLinkReading, link);
    if (!timer)
        return;
    loopCancel(watcher);
    link->readOrder = timer;
}

// One read into the input, or into the block of a large reply being
// received (never past that reply); *piece: the bytes that came.
static int readLinkInput(DisplayLink *link, uint32_t *piece)
{
    if (OutChunk *block = link->bigReply.chunk) {
        const uint8_t *before = block->end;
        int result = xprotoReadBigPacket(link->transport->fd, &link->bigReply);
        *piece = (uint32_t)(block->end - before);
        return result;
    }
    uint32_t before = link->input.length;
    int result = xprotoReadInput(link->transport->fd, &link->bigReply, &link->input);
    *piece = result == 1 ? link->input.length - before : 0;
    return result;
}

int xproxyLinkReadable(void *user)
{
    DisplayLink *link = (DisplayLink *)user;
    uint32_t piece = 0;
    int result = readLinkInput(link, &piece);
    if (result == 0) {
        currentLink = NULL;
        xproxyStopClient(link->owner, xproxyBrokenText(link), 0);
        return 0;
    }
    ProxyClient *owner = link->owner;
    if (!parseAsCurrent(link))
        return 0;
    // Answers free ring blocks: a client paused for too many requests in
    // flight may be read again.
    recheckOwnerFlow(link);
    pauseForBatch(link, piece);
    // Answers go out now rather than one poll later: a round trip through
    // the proxy should cost little more than one through a plain relay.
    if (owner->writeOrder)
        return xmainClientWritable(owner);
    return 1;
}

int xproxyReparseLink(void *user)
{
    DisplayLink *link = (DisplayLink *)user;
    Order *reparse = link->readOrder;
    ProxyClient *owner = link->owner;
    if (!parseAsCurrent(link))
        return 0;
    // The pass may have paused the link (flow control cancels its Order);
    // then it stays paused.
    recheckOwnerFlow(link);
    if (link->readOrder == reparse) {
        loopCancel(link->readOrder);
        link->readOrder = loopAddReadWatcher(link->transport->fd, xproxyLinkReadable, link);
        if (!link->readOrder) {
            xproxyStopClient(owner, noPollSlot, 0);
            return 0;
        }
    }
    // As after a read: the answers (a taken spare's setup reply) go out now,
    // not after the next poll.
    if (owner->writeOrder)
        return xmainClientWritable(owner);
    return 1;
}

// ---- Requests and the ring ----

static bool changeBlock(DisplayLink *link, RingBlock *last);

// One store per request; the block changes only at its limit. Inline in the
// request paths: every forwarded request comes through here.
static inline void noteRequest(uint16_t opcode, DisplayLink *link)
{
    RingBlock *last = link->ring->prev;
    uint32_t number = link->requestsSent;
    RingEntry *entry = &last->entries[number & 0xFFF];
    entry->clientSequence = (uint16_t)link->owner->requestCount;
    entry->opcode = opcode;
    if (__builtin_expect(entry == last->limit, 0) && !changeBlock(link, last))
        return;
    link->lastNotedRequest = number;
}

uint8_t *xproxyNewRequest(void *user, uint8_t major, uint8_t dataByte, uint32_t length)
{
    DisplayLink *link = (DisplayLink *)user;
    bool big = length > proxyState->maxRequestBytes;
    uint8_t *request = outbReserve(&link->output, big ? (size_t)length + 4 : length);
    if (!request)
        return NULL;
    request[0] = major;
    request[1] = dataByte;
    request[2] = big ? 0 : (uint8_t)(length / 4);
    request[3] = big ? 0 : (uint8_t)(length / 4 >> 8);
    if (big)
        wirePut32(request + 4, (length + 4) / 4);
    link->requestsSent++;
    noteRequest((uint16_t)(major | dataByte << 8), link);
    return big ? request + 4 : request;
}

uint8_t *xproxyForwardBlockOrCopy(uint8_t *request, uint32_t length, DisplayLink *link)
{
    OutChunk *block = link->owner->linkCount == 1 ? xprotoTakeRequestBlock(request, length) : NULL;
    if (!block)
        return xproxyForwardRequest(request, length, link);
    uint8_t *start = outbChunkData(block);
    if (start != request) {
        // It came in BIG-REQUESTS form and goes on so, the header written
        // before it in the display's order; its fields from byte 4 on stay
        // where they are.
        start[0] = request[0];
        start[1] = request[1];
        start[2] = start[3] = 0;
        wirePut32(request, (length + 4) / 4);
    } else {
        // The ordinary form; its length field is written in the display's
        // order all the same.
        request[2] = (uint8_t)(length / 4);
        request[3] = (uint8_t)(length / 4 >> 8);
    }
    outbAdoptChunk(&link->output, block);
    link->requestsSent++;
    noteRequest((uint16_t)(start[0] | start[1] << 8), link);
    return request;
}

// Most forwarded requests are 8 to 32 bytes: two overlapping moves of a
// fixed size copy them without a call; the queries of one word (the
// pipelines' GetInputFocus) take one move.
static inline void copyRequest(uint8_t *to, const uint8_t *from, uint32_t length)
{
    if (length == 4) {
        memcpy(to, from, 4);
    } else if (length < 8 || length > 32) {
        memcpy(to, from, length);
    } else if (length <= 16) {
        memcpy(to, from, 8);
        memcpy(to + length - 8, from + length - 8, 8);
    } else {
        memcpy(to, from, 16);
        memcpy(to + length - 16, from + length - 16, 16);
    }
}

uint8_t *xproxyForwardRequest(const uint8_t *request, uint32_t length, DisplayLink *link)
{
    bool big = length > proxyState->maxRequestBytes;
    uint8_t *copy = outbReserve(&link->output, big ? (size_t)length + 4 : length);
    if (!copy)
        return NULL;
    if (!big) {
        copyRequest(copy, request, length);
        // A request that came in BIG-REQUESTS form but fits the ordinary
        // form arrives with a zero length field: give it its real length.
        copy[2] = (uint8_t)(length / 4);
        copy[3] = (uint8_t)(length / 4 >> 8);
    } else {
        copy[0] = request[0];
        copy[1] = request[1];
        copy[2] = copy[3] = 0;
        wirePut32(copy + 4, (length + 4) / 4);
        memcpy(copy + 8, request + 4, length - 4);
    }
    link->requestsSent++;
    noteRequest((uint16_t)(request[0] | request[1] << 8), link);
    return big ? copy + 4 : copy;
}

static void replyNoop(uint8_t *, void *) {}

// The writer reached its limit: a marker ends the block, a new one follows.
static bool changeBlock(DisplayLink *link, RingBlock *last)
{
    uint32_t marker = xproxySendMarker(link, replyNoop, NULL, msgNoop);
    if (!marker)
        return true;
    RingBlock *block = (RingBlock *)poolTakeZeroed(&ringBlockPool);
    if (!block) {
        logOutOfMemory(__FILE__, __LINE__);
        return false;
    }
    last->end = &last->entries[marker & 0xFFF];
    block->limit = &block->entries[(marker - 2) & 0xFFF];
    block->entries[marker & 0xFFF] = *last->end;
    block->prev = last;
    last->next = block;
    link->ring->prev = block;
    link->ringBlocks++;
    return true;
}

void xproxyNoteRequest(uint16_t opcode, DisplayLink *link)
{
    noteRequest(opcode, link);
}

void xproxyMapSequence(DisplayLink *link, uint32_t sequence)
{
    RingBlock *block = link->ring;
    RingEntry *entry = &block->entries[sequence & 0xFFF];
    link->currentOpcode = entry->opcode;
    link->owner->currentSequence = entry->clientSequence;
    link->lastDisplaySequence = sequence & 0xFFFF;
    if (entry == block->end && block->next) {
        link->ring = block->next;
        link->ring->prev = block->prev;
        link->ringBlocks--;
        poolGive(&ringBlockPool, block);
    } else {
        block->limit = &block->entries[(sequence - 2) & 0xFFF];
    }
}

// ---- PendingReplies ----

static bool queueUndoEntry(DisplayLink *link, void *data, void (*cleanup)(void *))
{
    PendingReply *node = link->pendingLast;
    UndoBatch *batch = node && isUndoBatch(node) ? static_cast<UndoBatch *>(node->data) : NULL;
    if (!batch || batch->count == undoBatchEntries) {
        batch = static_cast<UndoBatch *>(poolTake(&undoBatchPool));
        node = batch ? allocatePending() : NULL;
        if (!node) {
            poolGive(&undoBatchPool, batch);
            logOutOfMemory(__FILE__, __LINE__);
            return false;
        }
        batch->first = batch->count = batch->cleanups = 0;
        // Keyed by its first entry once that is in.
        *node = PendingReply{NULL, 0, batch, freeUndoBatch};
        if (link->pendingLast)
            link->pendingLast->next = node;
        else
            link->pendingFirst = node;
        link->pendingLast = node;
    }
    batch->entries[batch->count++] = UndoEntry{link->lastNotedRequest & 0xFFFF, data, cleanup};
    if (batch->count == 1)
        rekeyUndoBatch(node, batch);
    if (cleanup)
        batch->cleanups++;
    return true;
}

static bool queuePending(DisplayLink *link, uint8_t opcode, void *data, void (*cleanup)(void *))
{
    if (opcode == pendingUndoCreate)
        return queueUndoEntry(link, data, cleanup);
    PendingReply *entry = allocatePending();
    if (!entry) {
        logOutOfMemory(__FILE__, __LINE__);
        return false;
    }
    *entry = PendingReply{NULL, (uint32_t)opcode << 16 | (link->lastNotedRequest & 0xFFFF), data,
                          cleanup};
    if (link->pendingLast)
        link->pendingLast->next = entry;
    else
        link->pendingFirst = entry;
    link->pendingLast = entry;
    return true;
}

void xproxyQueuePending(DisplayLink *link, uint8_t opcode, void *data, void (*cleanup)(void *))
{
    queuePending(link, opcode, data, cleanup);
}

static PendingReply *findPending(DisplayLink *link, uint32_t key, uint32_t mask)
{
    for (PendingReply *entry = link->pendingFirst; entry; entry = entry->next)
        if ((entry->key & mask) == key)
            return entry;
    return NULL;
}

// Drops every entry in front of found, running their cleanups.
static void dropInFront(DisplayLink *link, PendingReply *found)
{
    while (link->pendingFirst != found) {
        PendingReply *entry = link->pendingFirst;
        // found is on the list, so the walk meets it before the list's end.
        // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
        link->pendingFirst = entry->next;
        if (!link->pendingFirst)
            link->pendingLast = NULL;
        if (entry->cleanup)
            entry->cleanup(entry->data);
        releasePending(entry);
    }
}

// Unlinks the entry, which follows previous (NULL: the first).
static void unlinkPending(DisplayLink *link, PendingReply *previous, PendingReply *entry)
{
    (previous ? previous->next : link->pendingFirst) = entry->next;
    if (link->pendingLast == entry)
        link->pendingLast = previous;
}

// The undo entry of the request the display answers now: every entry in
// front of it goes, as with any taken entry.
static void *takeUndoEntry(DisplayLink *link)
{
    uint32_t number = link->lastDisplaySequence;
    for (PendingReply *node = link->pendingFirst; node; node = node->next) {
        if (!isUndoBatch(node))
            continue;
        auto *batch = static_cast<UndoBatch *>(node->data);
        for (uint32_t i = batch->first; i < batch->count; i++) {
            if (batch->entries[i].number != number)
                continue;
            dropInFront(link, node);
            dropUndoEntries(node, batch, i);
            // Taken: its cleanup does not run.
            void *data = batch->entries[i].data;
            if (batch->entries[i].cleanup)
                batch->cleanups--;
            batch->first = i + 1;
            if (batch->first < batch->count) {
                rekeyUndoBatch(node, batch);
            } else {
                unlinkPending(link, NULL, node);
                poolGive(&undoBatchPool, batch);
                releasePending(node);
            }
            return data;
        }
    }
    return NULL;
}

void *xproxyTakePending(DisplayLink *link, uint8_t opcode)
{
    if (opcode == pendingUndoCreate)
        return takeUndoEntry(link);
    PendingReply *found =
        findPending(link, (uint32_t)opcode << 16 | link->lastDisplaySequence, 0xFFFFFFFFu);
    if (!found)
        return NULL;
    dropInFront(link, found);
    link->pendingFirst = found->next;
    if (!link->pendingFirst)
        link->pendingLast = NULL;
    void *data = found->data;
    releasePending(found);
    return data;
}

void *xproxyPeekPending(DisplayLink *link, uint8_t opcode)
{
    PendingReply *found =
        findPending(link, (uint32_t)opcode << 16 | link->lastDisplaySequence, 0xFFFFFFFFu);
    if (!found)
        return NULL;
    dropInFront(link, found);
    return found->data;
}

void xproxyDropPendingBefore(DisplayLink *link)
{
    PendingReply *found = findPending(link, link->lastDisplaySequence, 0xFFFF);
    if (found)
        dropInFront(link, found);
}

static bool beforeRequest(uint32_t number, uint16_t sequence)
{
    return (int16_t)(uint16_t)(sequence - number) > 0;
}

void xproxySettleUndoEntries(DisplayLink *link, uint16_t sequence)
{
    PendingReply *kept = NULL;
    // The queue is in request order: the walk ends at the first entry of
    // this request or a later one.
    while (PendingReply *entry = kept ? kept->next : link->pendingFirst) {
        if (!beforeRequest(entry->key & 0xFFFF, sequence))
            return;
        if (!isUndoBatch(entry)) {
            kept = entry;
            continue;
        }
        auto *batch = static_cast<UndoBatch *>(entry->data);
        // Entries are in request order too: a batch whose last entry was
        // settled goes whole.
        if (!beforeRequest(batch->entries[batch->count - 1].number, sequence)) {
            uint32_t index = batch->first;
            while (beforeRequest(batch->entries[index].number, sequence))
                index++;
            dropUndoEntries(entry, batch, index);
            return;
        }
        unlinkPending(link, kept, entry);
        freeUndoBatch(batch);
        releasePending(entry);
    }
}

void xproxyRunCleanup(void *user)
{
    MarkerRecord record = *(MarkerRecord *)user;
    free(user);
    record.doneCallback(record.data);
}

// ---- Ordered reply callbacks ----

void xproxyQueueReplyCallback(DisplayLink *link, OrderedReplyFunction *callback, void *user)
{
    xproxyQueueDroppableCallback(link, callback, user, NULL);
}

void xproxyQueueDroppableCallback(DisplayLink *link, OrderedReplyFunction *callback, void *user,
                                  void (*drop)(void *user))
{
    OrderedReplyCallback *entry = (OrderedReplyCallback *)memAlloc(sizeof *entry);
    if (!entry) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    *entry = OrderedReplyCallback{NULL, (uint16_t)link->lastNotedRequest, callback, user, drop};
    if (link->orderedLast)
        link->orderedLast->next = entry;
    else
        link->orderedFirst = entry;
    link->orderedLast = entry;
}

void xproxyQueueReplyHandler(DisplayLink *link, OrderedReplyFunction *callback, void *user)
{
    xproxyQueueReplyCallback(link, callback, user);
}

// An asynchronous snapshot's link finishes its snapshot once its last
// callback has run.
static void unlinkFirstCallback(DisplayLink *link)
{
    OrderedReplyCallback *first = link->orderedFirst;
    link->orderedFirst = first->next;
    if (!link->orderedFirst)
        link->orderedLast = NULL;
    free(first);
    if (!link->orderedFirst)
        trellFinishAsyncSnapshot(link);
}

// What a callback writes for an asynchronous snapshot goes into blocks of
// the snapshot's own.
static int runCallback(DisplayLink *link, OrderedReplyCallback *callback, uint8_t *reply)
{
    trellEnterSnapshotMode(link);
    int done = callback->callback(link, reply, callback->user);
    trellLeaveSnapshotMode(link);
    return done;
}

int xproxyRunOrderedCallback(DisplayLink *link, uint8_t *reply)
{
    OrderedReplyCallback *first = link->orderedFirst;
    if (!first || wireGet16(reply + 2) != first->number)
        return 0;
    if (!runCallback(link, first, reply))
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("Failed X reply order"));
    unlinkFirstCallback(link);
    return 1;
}

// The callback learns that its request failed (the packet is the error) and
// frees what it carries; its result says nothing then.
static void failCallback(DisplayLink *link, OrderedReplyCallback *callback, uint8_t *error)
{
    logEmit(logXerrorChannel, __FILE__, __LINE__,
            logFormat("Unexpected X error %s 0x%x in %s #%u by %s from %s",
                      xprotoErrorName(error[1]),
                      error[4] | error[5] << 8 | error[6] << 16 | (uint32_t)error[7] << 24,
                      xprotoRequestName(error[10], wireGet16(error + 8)), callback->number,
                      scrClientName(link->owner), link->realDisplay->name));
    runCallback(link, callback, error);
}

int xproxyRunOrderedError(DisplayLink *link, uint8_t *error)
{
    OrderedReplyCallback *first = link->orderedFirst;
    uint16_t sequence = (uint16_t)wireGet16(error + 2);
    if (!first || sequence != first->number)
        return 0;
    xproxyMapSequence(link, sequence);
    failCallback(link, first, error);
    unlinkFirstCallback(link);
    return 1;
}

int xproxyAcceptReply(DisplayLink *, uint8_t *, void *)
{
    return 1;
}

// ---- Markers ----

uint32_t xproxySendMarker(DisplayLink *link, void (*replyCallback)(uint8_t *, void *), void *data,
                          void (*doneCallback)(void *))
{
    MarkerRecord *record = (MarkerRecord *)memAlloc(sizeof(MarkerRecord));
    uint8_t *request = record ? outbReserve(&link->output, 4) : NULL;
    if (!request) {
        free(record);
        logOutOfMemory(__FILE__, __LINE__);
        return 0;
    }
    *record = MarkerRecord{replyCallback, data, doneCallback};
    request[0] = 43; // GetInputFocus: the cheapest request with a reply
    request[1] = 0;
    request[2] = 1;
    request[3] = 0;
    uint32_t number = ++link->requestsSent;
    link->lastNotedRequest = number;
    // Queued before it is noted: noting may send a block-change marker, whose
    // entry must come after this one.
    if (!queuePending(link, pendingMarker, record, xproxyRunCleanup))
        xproxyRunCleanup(record);
    xproxyNoteRequest(pendingMarker, link);
    return number;
}

int xproxyMarkerReply(uint8_t *reply, uint32_t)
{
    MarkerRecord *record = (MarkerRecord *)xproxyTakePending(currentLink, pendingMarker);
    if (!record) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("No data in NoOp reply #%u for %s", currentLink->lastDisplaySequence,
                          scrClientName(currentClient)));
        return 0;
    }
    MarkerRecord copy = *record;
    free(record);
    copy.replyCallback(reply, copy.data);
    copy.doneCallback(copy.data);
    return 0;
}

// ---- Syncs ----

const char *xproxySendSync(DisplayLink *link)
{
    // GetAtomName of atom 3 ("ARC"): a reply the sync can recognise.
    static const uint8_t sync[8] = {17, 0, 2, 0, 3, 0, 0, 0};
    if (!outbAppend(&link->output, sync, sizeof sync))
        return msgOutOfMemory(__FILE__, __LINE__);
    if (xproxyFlushLink(link))
        return xproxyBrokenLink(link);
    link->requestsSent++;
    link->syncRequest = (uint16_t)link->requestsSent;
    xproxyNoteRequest(17, link);
    return NULL;
}

// The searches of a round trip walk the input: a large reply that was being
// read into its block moves into the input once whole, and is handled from
// there later (copied, as any reply in the input).
static int readBigForSearch(DisplayLink *link)
{
    int result = xprotoReadBigPacket(link->transport->fd, &link->bigReply);
    if (result != 1 ||
        link->bigReply.chunk->end - link->bigReply.chunk->start < (ptrdiff_t)link->bigReply.length)
        return result;
    return xprotoBigPacketToBuffer(&link->bigReply, &link->input) ? 1 : 0;
}

// Reads more of the link's input; false when the display is gone or silent
// beyond the bound.
static bool readMore(DisplayLink *link)
{
    int fd = link->transport->fd;
    for (;;) {
        if (!fdWaitReadable(fd, xproxyLinkWaitMs))
            return false;
        int result =
            link->bigReply.chunk ? readBigForSearch(link) : bufReadFd(fd, 65536, &link->input);
        if (result == 1)
            return true;
        if (result == 0)
            return false;
    }
}

static bool isSyncReply(const uint8_t *reply, uint32_t length)
{
    return length == 36 && memcmp(reply + 32, "ARC", 3) == 0;
}

// Finds and removes the sync reply; NULL or a message.
static const char *takeSyncReply(DisplayLink *link)
{
    uint32_t from = link->parsePosition;
    for (;;) {
        uint32_t position = 0, length = 0;
        Buffer *input = &link->input;
        if (xprotoFindReply(link->syncRequest, input->data + from, input->length - from, 0,
                            &position, &length)) {
            uint8_t *reply = input->data + from + position;
            if (isSyncReply(reply, length)) {
                bufRemove(input, reply, length);
                return NULL;
            }
            logEmit(logWarningChannel, __FILE__, __LINE__,
                    logFormat("Not sync reply (seq overrun?)"));
            from += position + length;
            continue;
        }
        from += position;
        if (!readMore(link))
            return xproxyBrokenLink(link);
    }
}

// Serves the first callback from the input and removes it with its packet;
// NULL or a message. A callback that ran has freed what it carries, so it
// leaves the queue also when it failed.
static const char *serveCallback(DisplayLink *link, uint32_t *from)
{
    OrderedReplyCallback *callback = link->orderedFirst;
    Buffer *input = &link->input;
    uint32_t position = 0, length = 0;
    const char *message = NULL;
    if (xprotoFindReply(callback->number, input->data + *from, input->length - *from, 0, &position,
                        &length)) {
        uint8_t *reply = input->data + *from + position;
        if (!runCallback(link, callback, reply))
            message = msgOutOfMemory(__FILE__, __LINE__);
        bufRemove(input, reply, length);
    } else if (xprotoFindError(callback->number, input->data + *from, input->length - *from, 0,
                               &position)) {
        uint8_t *error = input->data + *from + position;
        failCallback(link, callback, error);
        bufRemove(input, error, 32);
    } else {
        return msgFormat("No X reply #%u from %s for %s", callback->number, link->realDisplay->name,
                         scrClientName(link->owner));
    }
    *from += position;
    unlinkFirstCallback(link);
    return message;
}

const char *xproxyAwaitSync(DisplayLink *link)
{
    if (exitMessage) // an exit was posted meanwhile: waiting is pointless
        xproxyExit(exitMessage, 0);
    const char *message = takeSyncReply(link);
    uint32_t from = link->parsePosition;
    // Only the callbacks queued before the sync: one that a callback queues
    // has its request behind the sync.
    OrderedReplyCallback *last = link->orderedLast;
    for (bool more = last != NULL; more && !message;) {
        more = link->orderedFirst != last;
        message = serveCallback(link, &from);
    }
    if (message)
        return message;
    // Answers read during the wait are parsed on the next pass; a link that
    // flow control or a server grab has paused (no read Order) stays
    // paused, and its resume parses them.
    if (link->input.length > link->parsePosition && link->readOrder) {
        loopCancel(link->readOrder);
        link->readOrder = loopAddEveryPass(xproxyReparseLink, link);
    }
    return NULL;
}

const char *xproxySyncLink(DisplayLink *link)
{
    const char *message = xproxySendSync(link);
    if (message)
        return message;
    mainIdleFlushRecordings(NULL); // recorders may be waiting for the same display
    return xproxyAwaitSync(link);
}

const char *xproxySyncClient(ProxyClient *client)
{
    for (uint32_t i = 0; i < client->linkCount; i++)
        if (const char *message = xproxySendSync(client->links[i]))
            return message;
    mainIdleFlushRecordings(NULL);
    for (uint32_t i = 0; i < client->linkCount; i++)
        if (const char *message = xproxyAwaitSync(client->links[i]))
            return message;
    return NULL;
}

static bool syncable(const ProxyClient *client)
{
    return client->active && !client->recordContextEnabled;
}

const char *xproxySyncAllClients()
{
    for (ProxyClient *client = clientList; client; client = client->next)
        if (syncable(client))
            if (const char *message = xproxySyncClient(client))
                return message;
    return NULL;
}

const char *xproxyStartSyncs()
{
    for (ProxyClient *client = clientList; client; client = client->next) {
        if (!syncable(client))
            continue;
        for (uint32_t i = 0; i < client->linkCount; i++) {
            DisplayLink *link = client->links[i];
            if (!outbPending(&link->output))
                continue;
            if (const char *message = xproxySendSync(link))
                return message;
            link->syncPending = 1;
        }
    }
    return NULL;
}

const char *xproxyFinishSyncs()
{
    for (ProxyClient *client = clientList; client; client = client->next) {
        if (!client->active)
            continue;
        for (uint32_t i = 0; i < client->linkCount; i++) {
            DisplayLink *link = client->links[i];
            if (!link->syncPending)
                continue;
            link->syncPending = 0;
            if (const char *message = xproxyAwaitSync(link))
                return message;
        }
    }
    return NULL;
}

// ---- Event masks ----

uint32_t xproxyGrabEventMask(uint32_t mask)
{
    return mask | 8;
}

uint32_t xproxyMapDrawable(uint32_t drawable, const Head *head)
{
    // A back-buffer name stands for itself, except where the display
    // emulates DOUBLE-BUFFER: there it is the hidden buffer of its pair.
    if (proxyState->extensions.dbeBackBuffers && head && head->realDisplay &&
        head->realDisplay->emulateDoubleBuffer)
        if (auto *buffer = static_cast<DbeBackBuffer *>(resLookup(drawable, resKindDbeBackBuffer)))
            return dbeHiddenBuffer(buffer);
    return resToDisplayId(drawable, resKindWindow);
}
