// Xext/trell/stream.cpp - the record stream writer: entries reserved in
// place, blocks opened and closed around them, time deltas, extension
// descriptions, client switches, the encoded-block path through the Encoder,
// and the status message that ends a stream.
#include "Xext/trell/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/extregistry.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Xext/forwarded/bigreq.h"
#include "Xext/byteswap.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/flow.h"
#include "Xext/trell/recording.h"
#include "encoding/encode.h"
#include "runtime/fd.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"
#include "runtime/threadlib.h"
#include "runtime/timeval.h"
#include "runtime/units.h"

uint8_t trellMajorOpcode;
uint32_t trellFailingReservation;

const char trellHeaderLayout[] = "bbsiiiiii";

const char *const trellStopReasons[trellStopReasonCount] = {
    "?",           "stopped by GUI", "paused by GUI",      "skip snapshot",   "OUT OF MEMORY",
    "error",       "done",           "initialized",        "new file",        "window closed",
    "size limit reached", "timeout reached", "end of file", "SIGUSR2",        "SIGUSR1",
    "exit signal", "hotkey",         "GUI",                "stdin",           "startup",
};

static const char outOfMemory[] = "OUT OF MEMORY";

// A piece of an encoded block's payload in the making. Pieces never move,
// so an entry stays where it was reserved until the block closes.
struct StagePiece {
    StagePiece *next;
    uint32_t used;
    uint32_t capacity;
    uint8_t data[];
};

// The first piece holds a whole block: the payload limit, the entry that
// passes it (an image band at most, as long as no long-form entry comes)
// and what goes in front of that entry. The Encoder then reads the block
// where it was staged; only a block that needed more pieces is copied
// together. Pages of it that no entry touched cost no memory.
constexpr uint32_t stageFirstPieceBytes = trellBlockPayloadLimit + 2 * (trellShortEntryMax + 4);
constexpr uint32_t stagePieceBytes = 65536 - sizeof(StagePiece);

// Entries of an encoded block read where the request put them: the pieces
// the Encoder's worker copies behind the staged payload (the small ones,
// band headers and padding, copied into this record after the pieces), and
// the hold that keeps the others' bytes until the worker is done.
struct GatheredTail {
    GatheredTail *next;
    TrellHold hold;
    uint32_t bytes;
    int count;
    iovec pieces[];
};

// An encoded block on its way through the Encoder: the queued header and the
// locked room its output goes to. Listed in the Recording (under its lock)
// until its output is appended; a job that fails appends nothing, and the
// Recording's end then empties what is left.
struct PendingBlock {
    PendingBlock *next;
    PendingBlock *nextToSubmit;
    uint8_t *header;
    uint8_t *room;
    uint32_t textArea;
    uint8_t *source;               // NULL: the payload lies in pieces
    void *sourceAllocation;        // what holds the source
    bool sourceIsFirstPiece;       // it is a StagePiece that may be kept
    // A payload staged in several pieces: the Encoder's worker copies them
    // together and gives them back (piecesConsumed); under the lock.
    StagePiece *pieces;
    GatheredTail *tail;            // after the staged payload, or NULL
    uint32_t payload;
    size_t roomBytes;
    char text[4];
};

static uint32_t textAreaOf(const char *text)
{
    return wirePad4((uint32_t)strlen(text) + 1);
}

// The Recording's lock is held around the OutBuffer while an Encoder could
// be appending to it.
static void lockIfEncoded(Recording *recording)
{
    if (recording->encoder)
        pthread_mutex_lock(&recording->lock);
}

static void unlockIfEncoded(Recording *recording)
{
    if (recording->encoder)
        pthread_mutex_unlock(&recording->lock);
}

// ---- Staged payload (encoded Recordings) ----

// A first piece whose block was encoded is kept for the next block: a fresh
// one of several MB comes from pages the kernel must fault in and clear
// again, a quarter of the main thread's time in an image flood. As many are
// kept as such a flood had blocks staged and in flight at once, about twice
// the jobs that may run; each holds the pages its largest block touched
// until the Recording is freed.
static uint32_t spareStageLimit(const Recording *recording)
{
    Encoder *encoder = recording->encoder;
    uint32_t workers = encoder && encoder->pool ? thrPoolThreadCount(encoder->pool) : 0;
    return 2 * (workers + 1) + 2;
}

static StagePiece *takeSparePiece(Recording *recording)
{
    pthread_mutex_lock(&recording->lock);
    StagePiece *piece = recording->spareStage;
    if (piece) {
        recording->spareStage = piece->next;
        recording->spareStageCount--;
    }
    pthread_mutex_unlock(&recording->lock);
    return piece;
}

// Gives back what held an encoded block's source: a first piece is kept
// while there is room for it. The caller holds the Recording's lock.
static void releaseSource(Recording *recording, void *allocation, bool firstPiece)
{
    auto *piece = (StagePiece *)allocation;
    if (!firstPiece || recording->spareStageCount >= spareStageLimit(recording)) {
        free(allocation);
        return;
    }
    piece->next = recording->spareStage;
    recording->spareStage = piece;
    recording->spareStageCount++;
}

void trellFreeSpareStage(Recording *recording)
{
    for (StagePiece *piece = recording->spareStage, *next; piece; piece = next) {
        next = piece->next;
        free(piece);
    }
    recording->spareStage = NULL;
    recording->spareStageCount = 0;
}

static uint8_t *stageReserve(Recording *recording, uint32_t n)
{
    StagePiece *last = recording->stageLast;
    if (last && last->capacity - last->used >= n) {
        uint8_t *at = last->data + last->used;
        last->used += n;
        return at;
    }
    uint32_t least = last ? stagePieceBytes : stageFirstPieceBytes;
    uint32_t capacity = n > least ? n : least;
    StagePiece *piece = capacity == stageFirstPieceBytes ? takeSparePiece(recording) : NULL;
    if (!piece)
        piece = (StagePiece *)memAlloc(sizeof(StagePiece) + capacity);
    if (!piece)
        return NULL;
    piece->next = NULL;
    piece->used = n;
    piece->capacity = capacity;
    if (last)
        last->next = piece;
    else
        recording->stageFirst = piece;
    recording->stageLast = piece;
    return piece->data;
}

static void letGo(TrellHold hold)
{
    if (hold.letGo)
        hold.letGo(hold.held);
}

// The tail's hold goes on the main thread; the caller holds the lock.
static void tailDone(Recording *recording, GatheredTail *tail)
{
    if (!tail)
        return;
    tail->next = recording->doneTails;
    __atomic_store_n(&recording->doneTails, tail, __ATOMIC_RELEASE);
}

void trellLetGoOfDoneTails(Recording *recording)
{
    // Read without the lock first: most passes have nothing to let go of,
    // and a tail put there meanwhile is seen at the next.
    if (!__atomic_load_n(&recording->doneTails, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&recording->lock);
    GatheredTail *tails = recording->doneTails;
    __atomic_store_n(&recording->doneTails, (GatheredTail *)NULL, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&recording->lock);
    for (GatheredTail *tail = tails, *next; tail; tail = next) {
        next = tail->next;
        letGo(tail->hold);
        free(tail);
    }
}

void trellDropStaged(Recording *recording)
{
    for (StagePiece *piece = recording->stageFirst, *next; piece; piece = next) {
        next = piece->next;
        free(piece);
    }
    recording->stageFirst = recording->stageLast = NULL;
    if (GatheredTail *tail = recording->openTail) {
        recording->openTail = NULL;
        letGo(tail->hold);
        free(tail);
    }
    trellLetGoOfDoneTails(recording);
}

// The staged payload, taken out of the Recording: the one piece it lies in,
// which the Encoder reads where it is (*firstPiece set when that is a first
// piece), or NULL with the pieces in *pieces, which the Encoder's worker
// copies together; the main thread never copies a block.
static uint8_t *takeStaged(Recording *recording, uint32_t length, StagePiece **pieces,
                           bool *firstPiece)
{
    StagePiece *first = recording->stageFirst;
    recording->stageFirst = recording->stageLast = NULL;
    *firstPiece = false;
    *pieces = NULL;
    if (first && !first->next && first->used == length) {
        *firstPiece = first->capacity == stageFirstPieceBytes;
        return first->data;
    }
    *pieces = first;
    return NULL;
}

// Gives back the pieces of a block; the caller holds the Recording's lock.
static void releasePieces(Recording *recording, StagePiece *pieces)
{
    for (StagePiece *piece = pieces, *next; piece; piece = next) {
        next = piece->next;
        releaseSource(recording, piece, piece->capacity == stageFirstPieceBytes);
    }
}

// ---- Entries ----

static uint8_t *failEntry(Recording *recording)
{
    trellEndRecording(recording, outOfMemory, stopOrderly);
    return NULL;
}

static bool blockFull(const Recording *recording)
{
    return !recording->openBlock || recording->openPayload > trellBlockPayloadLimit;
}

// Reserves an entry in the open block (opening one when due) with bytes 0-3
// (and the long form's length) written; nothing else is written before it.
static uint8_t *reserveInBlock(Recording *recording, uint8_t opcode, uint8_t dataByte,
                               uint32_t length)
{
    if (blockFull(recording) && !trellOpenBlock(recording, "R"))
        return failEntry(recording);
    if (recording->ended)
        return NULL;
    bool big = length > trellShortEntryMax;
    uint32_t size = big ? length + 4 : length;
    uint8_t *entry = NULL;
    if (!trellFailingReservation || --trellFailingReservation != 0)
        entry = recording->encoder ? stageReserve(recording, size)
                                   : outbReserve(recording->output, size);
    if (!entry)
        return failEntry(recording);
    recording->openPayload += size;
    entry[0] = opcode;
    entry[1] = dataByte;
    wirePut16(entry + 2, big ? 0 : length / 4);
    if (!big)
        return entry;
    wirePut32(entry + 4, (length + 4) / 4);
    return entry + 4;
}

static uint8_t *reserveMetaInBlock(Recording *recording, uint8_t subCode, uint32_t length)
{
    uint8_t *entry = reserveInBlock(recording, trellMajorOpcode, subCode, length);
    if (entry)
        memset(entry + 4, 0, length - 4);
    return entry;
}

// The client's name as entries carry it: its WM_CLASS class, else WM_NAME.
static const char *entryClientName(const ProxyClient *client)
{
    static char name[33];
    const char *from = client->wmClass[0] ? client->wmClass : client->wmName;
    memcpy(name, from, 32);
    name[32] = 0;
    return name;
}

static bool writeClientSwitch(Recording *recording, ProxyClient *client)
{
    const char *name = entryClientName(client);
    uint32_t n = (uint32_t)strlen(name);
    uint8_t *entry = reserveMetaInBlock(recording, metaClientSwitch, 8 + wirePad4(n + 1));
    if (!entry)
        return false;
    wirePut16(entry + 4, client->index);
    wirePut16(entry + 6, client->requestCount);
    memcpy(entry + 8, name, n);
    return true;
}

static bool deltaDue(const Recording *recording)
{
    // Without time deltas the clock is not read at all.
    return !recording->holdDeltas && recording->nextDeltaDue != ~(uint64_t)0 &&
           (uint64_t)loopNowMs() >= recording->nextDeltaDue;
}

// What goes in front of an entry: an open block, the description of its
// extension, a client switch, a time delta due. false when the Recording
// ended on the way.
static bool writeEntryPrelude(Recording *recording, uint8_t opcode)
{
    if (blockFull(recording) && !trellOpenBlock(recording, "R")) {
        failEntry(recording);
        return false;
    }
    if (!recording->seenExtensions[opcode] &&
        !trellDescribeExtension(&proxyState->extensionRecords[opcode], recording, 0))
        return false;
    ProxyClient *client = currentClient;
    if (recording->kinds[kindStateMembers] && client && client != recording->lastClient) {
        recording->lastClient = client;
        if (!writeClientSwitch(recording, client))
            return false;
    }
    return !deltaDue(recording) || trellWriteTimeDelta(recording);
}

uint8_t *trellReserveEntry(void *user, uint8_t opcode, uint8_t dataByte, uint32_t length)
{
    Recording *recording = (Recording *)user;
    if (recording->ended || !writeEntryPrelude(recording, opcode))
        return NULL;
    if (length > trellShortEntryMax) {
        const ExtensionRecord *bigreq = proxyState->extensions.bigreqRecord;
        if (bigreq && !recording->seenExtensions[bigreq->major]) {
            if (!trellDescribeExtension(bigreq, recording, 1) ||
                !bigreqWriteEnable(&recording->writer))
                return recording->ended ? NULL : failEntry(recording);
        }
    }
    return reserveInBlock(recording, opcode, dataByte, length);
}

uint8_t *trellReserveMeta(Recording *recording, uint8_t subCode, uint32_t length)
{
    uint8_t *entry = trellReserveEntry(recording, trellMajorOpcode, subCode, length);
    if (entry)
        memset(entry + 4, 0, length - 4);
    return entry;
}

// A recorded request of the Trell extension itself (a second tool's start,
// change or stop) has the opcode of every meta entry, and its minor would
// read as the sub-code of that number: a TrellStartRecording as a snapshot
// end, a TrellChangeRecording as a text. Such a request is written with bit
// 7 of its data byte set (trellRecordedTrellRequest). No meta entry has a
// sub-code from 128 to 254 and no Trell minor reaches 128, so a reader tells
// the two apart by the data byte alone and clears the bit to get the
// request back whole; every meta entry stays as it was.
int trellAppendRequest(const uint8_t *request, uint32_t length, Recording *recording)
{
    uint8_t dataByte = request[1];
    if (request[0] == trellMajorOpcode && trellMajorOpcode)
        dataByte |= trellRecordedTrellRequest;
    uint8_t *entry = trellReserveEntry(recording, request[0], dataByte, length);
    if (!entry)
        return 0;
    memcpy(entry + 4, request + 4, length - 4);
    return 1;
}

int trellWriteText(Recording *recording, uint16_t kind, const char *text)
{
    uint32_t n = (uint32_t)strlen(text);
    if (n > 0xFFFF)
        n = 0xFFFF;
    uint8_t *entry = trellReserveMeta(recording, metaText, 8 + wirePad4(n));
    if (!entry)
        return 0;
    wirePut16(entry + 4, kind);
    wirePut16(entry + 6, n);
    memcpy(entry + 8, text, n);
    return 1;
}

int trellDescribeExtension(const ExtensionRecord *extension, Recording *recording, int ownBehalf)
{
    if (!extension->name || !extension->nameLength)
        return 1;
    uint32_t n = extension->nameLength;
    uint8_t *entry = reserveMetaInBlock(recording, metaExtension, 8 + wirePad4(n + 1));
    if (!entry)
        return 0;
    entry[4] = (uint8_t)(extension->major ^ (ownBehalf ? 0x80 : 0));
    entry[5] = extension->firstEvent;
    entry[6] = extension->firstError;
    entry[7] = (uint8_t)(16 * (extension->version >> 6) + (extension->version & 63));
    memcpy(entry + 8, extension->name, n);
    recording->seenExtensions[extension->major] = 1;
    return 1;
}

uint8_t *trellWriteTimeDelta(Recording *recording)
{
    // The block the delta goes into is opened first: its header carries the
    // time position of the deltas before it, which a reader adds up.
    if (blockFull(recording) && !trellOpenBlock(recording, "R"))
        return failEntry(recording);
    if (recording->ended)
        return NULL;
    uint64_t now = (uint64_t)loopNowMs();
    int32_t delta = (int32_t)((uint32_t)now - (uint32_t)recording->fileStartMs -
                              (uint32_t)recording->timePosition);
    recording->timePosition += (int64_t)delta;
    // Scheduled before the entry is reserved: the reservation must not find
    // it due again.
    recording->nextDeltaDue = now + recording->deltaInterval;
    uint8_t *entry = reserveMetaInBlock(recording, metaTimeDelta, 8);
    if (entry)
        wirePut32(entry + 4, (uint32_t)delta);
    return entry;
}

int trellWriteSetupPrefix(Recording *recording)
{
    // Not an entry: the reader knows the 12 bytes by their place, first in
    // the stream. Bytes 2-3 are the protocol's major version, not a length.
    uint8_t *prefix = reserveInBlock(recording, 'l', 0, 12);
    if (!prefix)
        return 0;
    wirePut16(prefix + 2, 11);
    memset(prefix + 4, 0, 8);
    return 1;
}

int trellBeginStream(Recording *recording)
{
    if ((recording->startFlags & startSetupPrefix) && !trellWriteSetupPrefix(recording))
        return 0;
    recording->kinds[kindTimeStamps] = recording->startFlags & startTimeStamps ? 1 : 0;
    return 1;
}

// ---- Entries written from where their data lies ----
// An image's bands would otherwise be copied into the OutBuffer only to be
// copied again into the socket. Closing the block behind them makes its
// header final, so once everything queued has gone they can be handed to
// the kernel straight from the client's request; what the socket does not
// take is queued in a chunk made before the block closed, so that the
// stream cannot end up with a header whose entries are lost.

// The pieces as a tail of the open block for its Encoder, which then closes.
static int writeGatheredEncoded(Recording *recording, uint8_t opcode, const iovec *pieces,
                                int count, uint32_t total, TrellHold hold)
{
    trellLetGoOfDoneTails(recording);
    size_t copied = 0;
    for (int i = 0; i < count; i++)
        if (pieces[i].iov_len <= trellCopiedPieceBytes)
            copied += pieces[i].iov_len;
    size_t listBytes = (size_t)count * sizeof(iovec);
    auto *tail = (GatheredTail *)memAlloc(sizeof(GatheredTail) + listBytes + copied);
    if (!tail) {
        letGo(hold);
        return -1;
    }
    *tail = GatheredTail{NULL, hold, total, count};
    uint8_t *to = (uint8_t *)tail->pieces + listBytes;
    for (int i = 0; i < count; i++) {
        tail->pieces[i] = pieces[i];
        if (pieces[i].iov_len <= trellCopiedPieceBytes) {
            memcpy(to, pieces[i].iov_base, pieces[i].iov_len);
            tail->pieces[i].iov_base = to;
            to += pieces[i].iov_len;
        }
    }
    if (recording->openBlock && recording->openPayload + total > trellBlockPayloadLimit)
        trellCloseBlock(recording);
    if (recording->ended || !writeEntryPrelude(recording, opcode)) {
        letGo(hold);
        free(tail);
        return 0;
    }
    recording->openPayload += total;
    recording->openTail = tail;
    trellCloseBlock(recording);
    return 1;
}

int trellWriteGathered(Recording *recording, uint8_t opcode, const iovec *pieces, int count,
                       uint32_t total, TrellHold hold)
{
    if (recording->ended || (recording->encoder && !hold.letGo) || count > IOV_MAX ||
        total > trellBlockPayloadLimit) {
        letGo(hold);
        return recording->ended ? 0 : -1;
    }
    if (recording->encoder)
        return writeGatheredEncoded(recording, opcode, pieces, count, total, hold);
    letGo(hold);
    OutBuffer *output = recording->output;
    if (total > output->writeLimit)
        return -1;
    OutChunk *rest = outbNewChunk(total);
    if (!rest)
        return -1;
    // A block stays near its limit: the entries go in a fresh one when they
    // would take it past.
    if (recording->openBlock && recording->openPayload + total > trellBlockPayloadLimit)
        trellCloseBlock(recording);
    if (recording->ended || !writeEntryPrelude(recording, opcode)) {
        free(rest);
        return 0;
    }
    recording->openPayload += total;
    trellCloseBlock(recording);
    size_t written = outbWriteWith(output, pieces, count);
    uint8_t *to = outbChunkData(rest);
    for (int i = 0; i < count; i++) {
        size_t length = pieces[i].iov_len;
        size_t skip = written < length ? written : length;
        written -= skip;
        memcpy(to, (const uint8_t *)pieces[i].iov_base + skip, length - skip);
        to += length - skip;
    }
    if (to == outbChunkData(rest)) {
        free(rest);
        return 1;
    }
    rest->end = to;
    outbAdoptChunk(output, rest);
    return 1;
}

// ---- Blocks ----

static void buildHeader(Recording *recording, const char *text, uint8_t *header)
{
    uint32_t textArea = textAreaOf(text);
    memset(header, 0, trellBlockHeaderBytes + textArea);
    header[0] = 1;
    header[1] = recording->nextBlockKind;
    recording->nextBlockKind = 0;
    wirePut16(header + 2, recording->client->requestCount);
    wirePut32(header + 4, textArea / 4);
    wirePut32(header + 16, recording->fileStartSeconds);
    wirePut32(header + 20, (uint32_t)recording->timePosition);
    header[28] = 'l';
    header[30] = recording->snapshotMode;
    header[31] = (uint8_t)textArea;
    memcpy(header + trellBlockHeaderBytes, text, strlen(text));
}

// What the tool's socket may hold: a block of images, or images written
// straight from a request, then go in one write, not in the kernel's
// default of a few hundred KB, with the rest copied into the queue and sent
// in pieces, a wake-up of the tool each. The system's maximum may cap it.
constexpr int toolSendBufferBytes = 4 << 20;

static void raiseSendBuffer(Recording *recording)
{
    recording->sendBufferRaised = 1;
    int size = toolSendBufferBytes;
    int current = 0;
    socklen_t length = sizeof current;
    int fd = recording->output->fd;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current < size)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int trellOpenBlock(Recording *recording, const char *text)
{
    trellCloseBlock(recording);
    if (recording->ended)
        return 0;
    if (!recording->sendBufferRaised)
        raiseSendBuffer(recording);
    uint32_t textArea = textAreaOf(text);
    strncpy(recording->openText, text, sizeof recording->openText - 1);
    recording->openPayload = 0;
    recording->openedMs = (uint64_t)loopNowMs();
    if (recording->encoder) {
        buildHeader(recording, text, recording->stagedHeader);
        recording->openBlock = recording->stagedHeader;
    } else {
        uint8_t header[trellBlockHeaderBytes + 8];
        buildHeader(recording, text, header);
        uint8_t *queued = outbReserve(recording->output, trellBlockHeaderBytes + textArea);
        if (!queued)
            return 0;
        memcpy(queued, header, trellBlockHeaderBytes + textArea);
        if (recording->byteOrder)
            swapByLayout(trellHeaderLayout, queued, queued + trellBlockHeaderBytes);
        // A flush stops in front of the header until the block is closed and
        // its length final; entries go into the chunks behind it.
        outbLock(recording->output, queued);
        recording->openBlock = queued;
    }
    if (recording->kinds[kindTimeStamps]) {
        recording->holdDeltas = 1;
        uint8_t *entry = reserveMetaInBlock(recording, metaBlockStart, 8);
        recording->holdDeltas = 0;
        if (!entry)
            return recording->ended ? 1 : 0;
        entry[4] = recording->track;
        entry[5] = 'l';
    }
    return 1;
}

static void putHeaderLength(Recording *recording, uint8_t *header, uint32_t units)
{
    uint8_t *field = header + 4;
    if (recording->byteOrder) {
        field[0] = (uint8_t)(units >> 24);
        field[1] = (uint8_t)(units >> 16);
        field[2] = (uint8_t)(units >> 8);
        field[3] = (uint8_t)units;
    } else {
        wirePut32(field, units);
    }
}

static void unlistPending(Recording *recording, PendingBlock *block)
{
    for (PendingBlock **at = &recording->pendingBlocks; *at; at = &(*at)->next)
        if (*at == block) {
            *at = block->next;
            return;
        }
}

// Runs on a pool thread (inline without threads): the encoded block lands in
// its room, the header takes its final length, and both chunks go free for
// the flush.
static void appendEncoded(void *userData, void *extra, const unsigned char *,
                          size_t, const unsigned char *, size_t outputLength)
{
    Recording *recording = (Recording *)userData;
    PendingBlock *block = (PendingBlock *)extra;
    uint32_t padding = (uint32_t)(wirePad4((uint32_t)outputLength) - outputLength);
    pthread_mutex_lock(&recording->lock);
    unlistPending(recording, block);
    memset(block->room + outputLength, 0, padding);
    block->header[29] = (uint8_t)padding;
    putHeaderLength(recording, block->header,
                    (block->textArea + (uint32_t)outputLength + padding) / 4);
    outbUnlock(recording->output, block->room, outputLength + padding);
    outbUnlock(recording->output, block->header, 0);
    releaseSource(recording, block->sourceAllocation, block->sourceIsFirstPiece);
    releasePieces(recording, block->pieces);
    tailDone(recording, block->tail);
    pthread_mutex_unlock(&recording->lock);
    free(block);
}

// Runs on the pool thread that copied the block's pieces together; a tail's
// hold is let go of by the main thread, which the wake-up calls at once.
static void piecesConsumed(void *userData, void *extra)
{
    Recording *recording = (Recording *)userData;
    PendingBlock *block = (PendingBlock *)extra;
    pthread_mutex_lock(&recording->lock);
    releasePieces(recording, block->pieces);
    block->pieces = NULL;
    bool tail = block->tail != NULL;
    if (tail) {
        releaseSource(recording, block->sourceAllocation, block->sourceIsFirstPiece);
        block->sourceAllocation = NULL;
        block->sourceIsFirstPiece = false;
        tailDone(recording, block->tail);
        block->tail = NULL;
    }
    pthread_mutex_unlock(&recording->lock);
    if (tail)
        trellWakeMainThread();
}

// Nothing will come for the block's room: it goes out empty, so that what
// follows it is not held for good. The caller holds the lock.
static void emptyBlock(Recording *recording, PendingBlock *block)
{
    putHeaderLength(recording, block->header, block->textArea / 4);
    outbUnlock(recording->output, block->room, 0);
    outbUnlock(recording->output, block->header, 0);
    releaseSource(recording, block->sourceAllocation, block->sourceIsFirstPiece);
    releasePieces(recording, block->pieces);
    tailDone(recording, block->tail);
    free(block);
}

// Queues the header of the closing block with locked room behind it for
// the encoded payload, and lists the block as pending; *out is NULL for an
// empty block. NULL or a message.
static const char *prepareEncodedBlock(Recording *recording, PendingBlock **out)
{
    *out = NULL;
    uint32_t payload = recording->openPayload;
    uint32_t textArea = recording->stagedHeader[31];
    GatheredTail *tail = recording->openTail;
    recording->openTail = NULL;
    StagePiece *pieces;
    bool firstPiece;
    uint8_t *source = takeStaged(recording, payload - (tail ? tail->bytes : 0), &pieces,
                                 &firstPiece);
    // What holds a source read in place.
    void *allocation = source ? source - offsetof(StagePiece, data) : NULL;
    PendingBlock *block = (PendingBlock *)memCalloc(1, sizeof(PendingBlock));
    const char *error = NULL;
    size_t room = payload ? encMaxEncodedSize(recording->encoder, payload, recording->openText,
                                              &error)
                          : 0;
    if (!block || error) {
        pthread_mutex_lock(&recording->lock);
        releaseSource(recording, allocation, firstPiece);
        releasePieces(recording, pieces);
        tailDone(recording, tail);
        pthread_mutex_unlock(&recording->lock);
        free(block);
        return error ? error : msgOutOfMemory(__FILE__, __LINE__);
    }
    pthread_mutex_lock(&recording->lock);
    uint8_t *header = outbReserve(recording->output, trellBlockHeaderBytes + textArea);
    if (header) {
        memcpy(header, recording->stagedHeader, trellBlockHeaderBytes + textArea);
        if (recording->byteOrder)
            swapByLayout(trellHeaderLayout, header, header + trellBlockHeaderBytes);
        if (payload) {
            outbLock(recording->output, header);
            block->room = outbInsert(recording->output, header + trellBlockHeaderBytes + textArea,
                                     room + 3);
            if (!block->room)
                outbUnlock(recording->output, header, 0);
        }
    }
    bool failed = !header || (payload && !block->room);
    if (!failed && payload) {
        block->header = header;
        block->textArea = textArea;
        block->source = source;
        block->sourceAllocation = allocation;
        block->sourceIsFirstPiece = firstPiece;
        block->pieces = pieces;
        block->tail = tail;
        block->payload = payload;
        block->roomBytes = room;
        memcpy(block->text, recording->openText, sizeof block->text);
        block->next = recording->pendingBlocks;
        recording->pendingBlocks = block;
        *out = block;
    }
    if (failed || !payload) {
        releaseSource(recording, allocation, firstPiece);
        releasePieces(recording, pieces);
        tailDone(recording, tail);
    }
    pthread_mutex_unlock(&recording->lock);
    if (failed || !payload)
        free(block);
    return failed ? msgOutOfMemory(__FILE__, __LINE__) : NULL;
}

// Hands a prepared block to the Encoder. Should the submit wait for the
// pool after all (no wake-up could be had), its threads take the
// Recording's lock to append: never called while this thread holds it.
static const char *submitEncodedBlock(Recording *recording, PendingBlock *block)
{
    trellEncoderSubmitting(recording);
    // A reader may start decoding at a header block.
    if (block->text[0] == 'H')
        encNewGeneration(recording->encoder);
    const char *error;
    if (block->source && !block->tail) {
        error = encEncodeBlockAsync(recording->encoder, block->source, block->payload,
                                    block->text, block->room, block->roomBytes, appendEncoded,
                                    recording, block);
    } else {
        GatheredTail *tail = block->tail;
        int count = block->source ? 1 : 0;
        for (StagePiece *piece = block->pieces; piece; piece = piece->next)
            count++;
        count += tail ? tail->count : 0;
        iovec *list = (iovec *)memAlloc((size_t)(count ? count : 1) * sizeof(iovec));
        int n = 0;
        if (list && block->source)
            list[n++] = {block->source, block->payload - tail->bytes};
        for (StagePiece *piece = block->pieces; piece && list; piece = piece->next)
            list[n++] = {piece->data, piece->used};
        if (list && tail)
            memcpy(list + n, tail->pieces, (size_t)tail->count * sizeof(iovec));
        error = list ? encEncodeGatheredAsync(recording->encoder, list, count, block->payload,
                                              block->text, block->room, block->roomBytes,
                                              appendEncoded, piecesConsumed, recording, block)
                     : msgOutOfMemory(__FILE__, __LINE__);
        free(list);
    }
    if (error) {
        pthread_mutex_lock(&recording->lock);
        unlistPending(recording, block);
        emptyBlock(recording, block);
        pthread_mutex_unlock(&recording->lock);
    }
    return error;
}

// Submits the blocks closed under the lock, in the order they were closed;
// after an error the rest stay pending, and the Recording's end empties them.
static const char *submitClosedBlocks(Recording *recording)
{
    const char *error = NULL;
    while (PendingBlock *block = recording->toSubmit) {
        recording->toSubmit = block->nextToSubmit;
        if (!error)
            error = submitEncodedBlock(recording, block);
    }
    return error;
}

void trellDropPendingBlocks(Recording *recording)
{
    recording->toSubmit = NULL;
    pthread_mutex_lock(&recording->lock);
    while (PendingBlock *block = recording->pendingBlocks) {
        recording->pendingBlocks = block->next;
        emptyBlock(recording, block);
    }
    pthread_mutex_unlock(&recording->lock);
}

// Ends the Recording with the error, or leaves that to trellUnlockOutput
// while the lock is held: the end waits for the Encoder's jobs, whose
// appends take the lock.
static void endOnError(Recording *recording, const char *error)
{
    if (!error)
        return;
    if (recording->outputLocks) {
        if (!recording->lockedCloseError)
            recording->lockedCloseError = error;
        return;
    }
    trellEndRecording(recording, error, stopOrderly);
}

void trellCloseBlock(Recording *recording)
{
    if (!recording->openBlock)
        return;
    uint32_t payload = recording->openPayload;
    const char *error = NULL;
    if (recording->encoder) {
        PendingBlock *block = NULL;
        error = prepareEncodedBlock(recording, &block);
        if (block) {
            PendingBlock **at = &recording->toSubmit;
            while (*at)
                at = &(*at)->nextToSubmit;
            *at = block;
        }
        if (!error && !recording->outputLocks)
            error = submitClosedBlocks(recording);
    } else {
        uint8_t *header = recording->openBlock;
        putHeaderLength(recording, header, (header[31] + payload) / 4);
        outbUnlock(recording->output, header, 0);
    }
    recording->openBlock = NULL;
    recording->openPayload = 0;
    recording->totalBytes += payload;
    endOnError(recording, error);
}

void trellLockOutput(Recording *recording)
{
    // The lock first, so that nothing a worker appends can fall between the
    // close and the flush; the closed block's job waits for the unlock.
    lockIfEncoded(recording);
    recording->outputLocks++;
    trellCloseBlock(recording);
}

void trellUnlockOutput(Recording *recording)
{
    recording->outputLocks--;
    unlockIfEncoded(recording);
    if (recording->outputLocks)
        return;
    const char *error = recording->lockedCloseError;
    recording->lockedCloseError = NULL;
    if (!error && recording->toSubmit && recording->encoder)
        error = submitClosedBlocks(recording);
    endOnError(recording, error);
}

size_t trellPendingOutput(Recording *recording)
{
    lockIfEncoded(recording);
    size_t pending = outbPending(recording->output);
    unlockIfEncoded(recording);
    return pending;
}

// ---- Status ----

void trellSendStatus(int remoteControl, uint32_t startSeconds, int32_t clockOffset,
                     uint32_t durationMs, uint64_t bytes, const char *text, uint32_t hints,
                     ProxyClient *client)
{
    // What is queued goes first, as far as the socket takes it now; the
    // status queues behind the rest and the write watcher sends it, so that
    // a tool that does not read holds nobody.
    xmainFlushClient(client);
    uint32_t n = (uint32_t)strlen(text);
    uint32_t area = wirePad4(n + 1);
    uint8_t status[32] = {};
    status[0] = 1;
    status[1] = 1;
    wirePut16(status + 2, client->requestCount);
    wirePut32(status + 4, area / 4);
    wirePut32(status + 8, (uint32_t)(bytes >> 32));
    wirePut32(status + 12, (uint32_t)bytes);
    wirePut32(status + 16, startSeconds + (uint32_t)clockOffset);
    wirePut32(status + 20, durationMs);
    wirePut32(status + 24, (uint32_t)clockOffset);
    status[28] = 'l';
    status[29] = remoteControl ? 1 : 0;
    status[30] = 202;
    status[31] = (uint8_t)hints;
    uint8_t *queued = outbReserve(&client->output, 32 + area);
    if (!queued) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    memcpy(queued, status, 32);
    if (client->parser.swapped)
        swapByLayout(trellHeaderLayout, queued, queued + 32);
    memset(queued + 32, 0, area);
    memcpy(queued + 32, text, n);
    // A client that is going away gets what its socket takes now; its
    // connection's close tries once more.
    if (hints & stopWait)
        xmainFlushClient(client);
    if (client->output.first)
        xproxyWatchClientOutput(client);
}

// ---- Flushing the recording client ----
// The write watcher sends an open block only once it holds sendPayloadBytes
// or has waited sendDelayMs: closing a block in every loop pass would cost
// a block header, a write and a wake-up of the tool per round trip of the
// clients it records. A timer sends the young block later.

constexpr uint32_t sendPayloadBytes = 65536;
constexpr uint64_t sendDelayMs = 10;

static int flushOutput(Recording *recording)
{
    trellLockOutput(recording);
    int result = outbFlush(recording->output);
    trellUnlockOutput(recording);
    return result;
}

// The write watcher's flush: one that stops at an encoded block still on a
// worker counts as done, since the worker's wake-up (trellEncoderWoke)
// watches the output again; polling a writable socket meanwhile would spin.
static int flushForWatcher(Recording *recording)
{
    trellLockOutput(recording);
    int result = outbFlush(recording->output);
    const OutChunk *first = recording->output->first;
    bool waitsForWorker = result == OUTB_PENDING && recording->encoder &&
                          recording->encoder->submitsWithoutWaiting && first && first->locked;
    trellUnlockOutput(recording);
    return waitsForWorker ? OUTB_EMPTY : result;
}

static int sendLater(void *user)
{
    Recording *recording = (Recording *)user;
    // A timer runs once: the Order goes with this call.
    recording->sendTimer = NULL;
    if (recording->ended)
        return 0;
    trellCloseBlock(recording);
    if (!recording->ended && trellPendingOutput(recording))
        xproxyWatchClientOutput(recording->client);
    return 0;
}

int trellFlushRecordingOutput(ProxyClient *client)
{
    Recording *recording = client->runningRecording;
    uint64_t age = (uint64_t)loopNowMs() - recording->openedMs;
    if (!recording->openBlock || recording->openPayload >= sendPayloadBytes ||
        age >= sendDelayMs)
        return flushForWatcher(recording);
    // What precedes the open block goes now; the watcher rests until the
    // timer hands the block over.
    lockIfEncoded(recording);
    int result = outbFlush(recording->output);
    unlockIfEncoded(recording);
    if (result == OUTB_WRITE_ERROR)
        return result;
    if (!recording->sendTimer)
        recording->sendTimer = loopAddTimer(sendDelayMs - age, sendLater, recording);
    return recording->sendTimer ? OUTB_EMPTY : flushForWatcher(recording);
}

int trellFlushRecordingClient(ProxyClient *client, int ms)
{
    OutBuffer *output = &client->output;
    int64_t deadline = timeNowMs() + ms;
    Recording *recording = client->runningRecording;
    for (;;) {
        size_t before = trellPendingOutput(recording);
        int result = flushOutput(recording);
        if (result == OUTB_EMPTY)
            return 1;
        if (result == OUTB_WRITE_ERROR)
            return 0;
        int64_t left = deadline - timeNowMs();
        if (left <= 0 || !fdWaitWritable(output->fd, (int)left))
            return 0;
        // A block still being encoded holds the flush: give its worker time.
        if (trellPendingOutput(recording) == before)
            timeSleepMs(1);
    }
}
