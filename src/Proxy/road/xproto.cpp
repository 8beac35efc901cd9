// Proxy/road/xproto.cpp - the client parser (connection setup, request framing
// with BIG-REQUESTS, dispatch), the display parser (setup answer, errors,
// replies, events), the packet searches of the blocking round trips, the
// request encoders for any RequestWriter, the errors sent and logged, the
// names of requests and errors, and STR lists.
//
// Both parsers dispatch packets in place and read the Buffer's data pointer
// and length again for every packet: a handler may run a blocking round trip
// that reads more input or removes packets behind the parse position. A
// packet longer than xprotoBigPacketBytes that is still arriving goes into a
// block of its own, read to its end and no further; its handler runs there,
// and a forward or client write may take the block instead of a copy.
// Xlib first: the encoders of Xlib records are declared only behind it.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "Proxy/road/xproto.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/xproxy.h"
#include "Xext/byteswap.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/shm.h"
#include "Xext/trell/trell.h"
#include "runtime/bits.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/outbuffer.h"
#include "runtime/system.h"
#include "runtime/units.h"

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <unistd.h>


// ---- Connection setup ----

bool (*xprotoRequestWaits)(ProxyClient *client, const uint8_t *request, uint32_t available) = NULL;

const char *xprotoFailParse(ClientParser *parser, const char *message)
{
    if (parser->state != -1) {
        parser->state = -1;
        parser->message = message ? message : "";
    }
    return message;
}

static bool markerMakesImpervious(const uint8_t *setup, int swapped)
{
    if (setup[1] != '*')
        return false;
    uint32_t marker = wireGet16(setup + 10, swapped);
    return marker == 0xFFFF || (marker >= 0x4200 && marker <= 0x420F && (marker & 1));
}

static const char *refuseSetup(ProxyClient *client, const char *reason)
{
    core11SendSetupFailed(client, reason);
    return reason;
}

static const char *checkAuthorization(ProxyClient *client, uint8_t *setup, int swapped)
{
    uint32_t nameLength = wireGet16(setup + 6, swapped);
    uint32_t dataLength = wireGet16(setup + 8, swapped);
    const char *name = (const char *)setup + 12;
    uint8_t *data = setup + 12 + wirePad4(nameLength);
    const char *reason = xproxyCheckClientAuthorization(client, name, nameLength, data, dataLength);
    if (!reason)
        return NULL;
    logEmit(logNoteChannel, __FILE__, __LINE__,
            logFormat("Access denied from %s, auth '%.*s': %s", xproxyClientHost(client),
                      (int)nameLength, name, reason));
    memset(data, 0xAA, dataLength);
    return refuseSetup(client, reason);
}

static void writeSetupOnLink(DisplayLink *link, const uint8_t *setup, int swapped)
{
    char *name = NULL;
    uint8_t *data = NULL;
    uint32_t nameLength = 0, dataLength = 0;
    int own = xproxyLinkAuthorization(link, &name, &nameLength, &data, &dataLength);
    if (!own) {
        nameLength = wireGet16(setup + 6, swapped);
        dataLength = wireGet16(setup + 8, swapped);
        name = (char *)setup + 12;
        data = (uint8_t *)setup + 12 + wirePad4(nameLength);
    }
    if (!core11WriteSetup(link, name, nameLength, data, dataLength))
        logProblem("UNE", __FILE__, __LINE__);
    if (own) {
        free(name);
        free(data);
    }
}

static const char *openLinks(ProxyClient *client, const uint8_t *setup, int swapped)
{
    if (!realDisplayList)
        return refuseSetup(client, "No real display connected");
    for (RealDisplay *display = realDisplayList; display; display = display->next) {
        const char *failure = NULL;
        if (!xproxyTakeSpareLink(client, display) && !xproxyNewLink(client, display, &failure))
            return refuseSetup(client, failure);
    }
    // A spare link's setup went out when it was opened.
    for (uint32_t i = 0; i < client->linkCount; i++)
        if (!client->links[i]->setupWritten)
            writeSetupOnLink(client->links[i], setup, swapped);
    client->setupLinkCount = (uint8_t)client->linkCount;
    return NULL;
}

// State 0: the setup, when it is complete, in *size.
static const char *parseSetup(ProxyClient *client, ClientParser *parser, Buffer *input,
                              uint32_t *size)
{
    uint8_t *setup = input->data;
    if (input->length < 12)
        return NULL;
    if (setup[0] != 'B' && setup[0] != 'l')
        return msgFormat("Invalid byte order %d in X connection setup (size=%u)", setup[0],
                         input->length);
    int swapped = setup[0] == 'B';
    uint32_t need =
        12 + wirePad4(wireGet16(setup + 6, swapped)) + wirePad4(wireGet16(setup + 8, swapped));
    if (input->length < need)
        return NULL;
    parser->swapped = (uint32_t)swapped;
    parser->state = 4;
    loopCancel(client->setupTimer);
    client->setupTimer = NULL;
    *size = need;
    if (wireGet16(setup + 2, swapped) != 11 || wireGet16(setup + 4, swapped) != 0)
        return refuseSetup(client, "X protocol version mismatch");
    const char *reason = checkAuthorization(client, setup, swapped);
    if (reason)
        return reason;
    if (logAccessGranted)
        logEmit(logNoteChannel, __FILE__, __LINE__,
                logFormat("Access granted (%.*s=%s)", (int)wireGet16(setup + 6, swapped),
                          (const char *)setup + 12,
                          unitHexText(client->authData, client->authDataLength)));
    reason = openLinks(client, setup, swapped);
    if (reason)
        return reason;
    if (markerMakesImpervious(setup, swapped))
        client->grabImpervious = 1;
    xmainUpdateFlowControl(client);
    return NULL;
}

// ---- Large packets ----

namespace {

// The block of the large packet a handler runs on, until a handler takes it.
struct BlockOffer {
    OutChunk *chunk;
    uint32_t length;
    uint8_t released; // the handler reads it no more once it is sent
    uint8_t offset;   // where the handler's packet starts in the block
    uint8_t lent;     // its data lies in a segment: it is not handed on
};

BlockOffer requestOffer, replyOffer;

// Packets with a block being filled: every BigPacket whose chunk is set.
uint32_t bigPacketsPending;

void noteBigPacketGone(const BigPacket *packet)
{
    if (packet->chunk && bigPacketsPending)
        bigPacketsPending--;
}

bool bigPacketComplete(const BigPacket *packet)
{
    return (uint32_t)(packet->chunk->end - packet->chunk->start) == packet->length;
}

// The packet of length bytes at position, of which only the rest of the
// input has arrived, moves into a block of its own; the input is left empty.
// False when out of memory: the packet then goes on through the input.
// A client's large core image may instead be read straight into one of the
// segments its link's display reads images from (shmLendRequestRoom).
bool startBigPacket(BigPacket *packet, Buffer *input, uint32_t position, uint32_t length,
                    uint32_t bigForm = 0, ProxyClient *client = NULL)
{
    uint32_t arrived = input->length - position;
    ShmPool *lender = NULL;
    uint8_t *room = client ? shmLendRequestRoom(client, input->data + position, arrived, length,
                                                bigForm, &lender)
                           : NULL;
    OutChunk *chunk =
        room ? static_cast<OutChunk *>(memCalloc(1, sizeof(OutChunk))) : outbNewChunk(length);
    if (!chunk) {
        if (lender)
            shmReturnRequestRoom(lender);
        return false;
    }
    if (room)
        chunk->start = chunk->end = room;
    memcpy(chunk->end, input->data + position, arrived);
    chunk->end += arrived;
    bufConsume(input, input->length);
    *packet = BigPacket{chunk, length, 0, bigForm, lender};
    bigPacketsPending++;
    return true;
}

OutChunk *takeBlock(BlockOffer *offer, const uint8_t *packet, uint32_t length)
{
    OutChunk *chunk = offer->chunk;
    if (!chunk || !offer->released || offer->lent ||
        packet != outbChunkData(chunk) + offer->offset || length != offer->length - offer->offset)
        return NULL;
    offer->chunk = NULL;
    return chunk;
}

// Runs handle on the whole pending packet in its block, then frees the block
// unless a handler took it. The pending packet is cleared first: whatever the
// handler reads (a round trip) goes to the input again.
template <typename Handle>
void handleInBlock(BigPacket *pending, BlockOffer *offer, uint8_t released, Handle handle)
{
    BigPacket packet = *pending;
    noteBigPacketGone(pending);
    *pending = BigPacket{NULL, 0, 1, 0, NULL}; // before the handler, which may free it
    BlockOffer saved = *offer;
    uint8_t *data = outbChunkData(packet.chunk);
    // A BIG-REQUESTS request reaches its handler as one taken from the
    // input: its first four bytes over its length word.
    uint8_t offset = packet.bigForm ? 4 : 0;
    if (offset)
        memmove(data + 4, data, 4);
    *offer = BlockOffer{packet.chunk, packet.length, released, offset, packet.lender != NULL};
    handle(data + offset, packet.length - offset);
    free(offer->chunk);
    *offer = saved;
    if (packet.lender)
        shmReturnRequestRoom(packet.lender);
}

} // namespace

// What a read's count means: 1 bytes came, 2 try again later, 0 the end
// of the input or an error.
static int readOutcome(ssize_t got)
{
    if (got > 0)
        return 1;
    return got < 0 && (errno == EAGAIN || errno == EINTR) ? 2 : 0;
}

bool xprotoBigPacketArrived(const BigPacket *packet)
{
    return packet->chunk && bigPacketComplete(packet);
}

uint32_t xprotoBigPacketsPending()
{
    return bigPacketsPending;
}

uint32_t xprotoBigPieceBytes()
{
    if (bigPacketsPending <= 1)
        return INT32_MAX;
    uint32_t share = xprotoBigPassBytes / bigPacketsPending;
    return share > xprotoBigPieceFloor ? share : xprotoBigPieceFloor;
}

int xprotoReadBigPacket(int fd, BigPacket *packet)
{
    OutChunk *chunk = packet->chunk;
    size_t missing = packet->length - (size_t)(chunk->end - chunk->start);
    size_t piece = xprotoBigPieceBytes();
    ssize_t got = read(fd, chunk->end, missing < piece ? missing : piece);
    if (got > 0)
        chunk->end += got;
    return readOutcome(got);
}

// Bytes of the first read after a large packet: the next packet is often
// large too (the bands of an image), and the part of it that a full read
// brings into the Buffer would have to move into its block.
constexpr uint32_t shortReadBytes = 4096;

int xprotoReadInput(int fd, BigPacket *packet, Buffer *input)
{
    if (packet->chunk)
        return xprotoReadBigPacket(fd, packet);
    if (!packet->justHandled)
        return bufReadFd(fd, 65536, input);
    packet->justHandled = 0;
    if (bufGrow(input, shortReadBytes) < shortReadBytes)
        return 2;
    ssize_t got = read(fd, input->data + input->length, shortReadBytes);
    if (got > 0)
        input->length += (uint32_t)got;
    return readOutcome(got);
}

void xprotoFreeBigPacket(BigPacket *packet)
{
    noteBigPacketGone(packet);
    free(packet->chunk);
    if (packet->lender)
        shmReturnRequestRoom(packet->lender);
    *packet = BigPacket{};
}

int xprotoBigPacketToBuffer(BigPacket *packet, Buffer *input)
{
    OutChunk *chunk = packet->chunk;
    if (!bufAppend(chunk->start, (uint32_t)(chunk->end - chunk->start), input))
        return 0;
    xprotoFreeBigPacket(packet);
    return 1;
}

OutChunk *xprotoTakeRequestBlock(const uint8_t *request, uint32_t length)
{
    return takeBlock(&requestOffer, request, length);
}

void xprotoReleasePacket(const uint8_t *packet)
{
    if (replyOffer.chunk && packet == outbChunkData(replyOffer.chunk))
        replyOffer.released = 1;
}

void xprotoReleaseShortenedPacket(const uint8_t *packet, uint32_t length)
{
    OutChunk *chunk = replyOffer.chunk;
    if (!chunk || packet != outbChunkData(chunk) + replyOffer.offset ||
        length > replyOffer.length - replyOffer.offset)
        return;
    replyOffer.released = 1;
    replyOffer.length = replyOffer.offset + length;
    chunk->end = outbChunkData(chunk) + replyOffer.length;
}

OutChunk *xprotoTakeReplyBlock(const uint8_t *packet, uint32_t length)
{
    return takeBlock(&replyOffer, packet, length);
}

// ---- Requests ----

uint64_t xprotoBigRequestLength(const uint8_t *request, uint64_t available, int swapped)
{
    if (available <= 7)
        return 0;
    uint64_t n = 4 * (uint64_t)wireGet32(request + 4, swapped);
    if (available < n)
        return 0;
    return n < 8 ? 8 : n;
}

static void dispatch(uint8_t *request, uint32_t length)
{
    proxyState->requestHandlers[request[0] | request[1] << 8](request, length);
}

// Room reserved ahead of what has arrived of an incomplete request: a
// header alone never reserves gigabytes, yet a large request that streams in
// needs few reallocations (the room at least doubles with what arrived).
constexpr uint64_t awaitStep = 1 << 20;

// Drops handled bytes and makes room for more of an incomplete request.
static const char *awaitMore(Buffer *input, uint32_t handled, uint64_t need)
{
    bufConsume(input, handled);
    uint64_t ahead = input->length > awaitStep ? input->length : awaitStep;
    if (need > ahead)
        need = ahead;
    if ((uint64_t)input->capacity < (uint64_t)input->length + need)
        bufGrow(input, (uint32_t)need);
    return NULL;
}

// A BIG-REQUESTS request may announce up to 4 GB: its block is made only
// once what is still missing is no more than what arrived, or than
// bigBlockAhead, so that a header alone never reserves more than that (an
// image of a few megabytes still goes into its block from the first read).
constexpr uint64_t bigBlockAhead = 4 << 20;

static bool fitsBlockAhead(uint64_t need, uint64_t arrived)
{
    return need - arrived <= (arrived > bigBlockAhead ? arrived : bigBlockAhead);
}

// A BIG-REQUESTS request at request; returns the bytes it takes from the
// input, 0 while it is incomplete. A 32-bit length of 0 stops the client and
// one of 1 (shorter than its own header) is refused, as the real server does,
// rather than rounded up to the header and forwarded.
static uint64_t takeBigRequest(ProxyClient *client, ClientParser *parser, uint8_t *request,
                               uint32_t remaining)
{
    if (remaining < 8)
        return 0;
    uint64_t n = 4 * (uint64_t)wireGet32(request + 4, (int)parser->swapped);
    if (n == 0) {
        xprotoFailParse(parser, "BIG-REQUESTS request of length 0");
        return 8;
    }
    if (n < 8) {
        client->requestCount++;
        xprotoSendError(16, 0, request, 8, NULL);
        return 8;
    }
    if (n > proxyState->maxBigRequestBytes) {
        // Refused from its header: the body is skipped as it arrives. A
        // length beyond 32 bits is reported as the largest there is rather
        // than wrapped to a small one.
        client->requestCount++;
        uint32_t shown = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)n;
        xprotoSendError(16, shown, request, shown, NULL);
        uint64_t taken = n < remaining ? n : remaining;
        parser->discard = n - taken;
        return taken;
    }
    if (remaining < n)
        return 0;
    memmove(request + 4, request, 4);
    dispatch(request + 4, (uint32_t)n - 4);
    return n;
}

// The precise clock: a coarse one ticks every few milliseconds, and a turn
// that long lets four clients drawing GL keep a bystander waiting for
// several of them in a row.
static int64_t turnClockUs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// Core requests between two looks at the clock: a look costs about a
// hundred nanoseconds on a virtual machine's clock source, which would slow
// a flood of NoOperation by a quarter. An extension's request (a GL
// frame drawn by the library) may cost milliseconds: the clock is read
// before each.
constexpr uint32_t coreRequestsPerLook = 16;

// Whether xprotoRequestWaits is asked of the request: of an extension's, a
// GetImage (which may wait for GL drawing to finish), and any of a client
// whose GL frames still run.
static bool asksWhetherWaits(const ProxyClient *client, const uint8_t *request)
{
    return xprotoRequestWaits &&
           (request[0] >= 128 || request[0] == X_GetImage || client->glFramesAhead);
}

// A turn ends between two requests, whatever they cost: a GL frame, an
// image, or thousands of small requests that a client queued without
// waiting for a reply would otherwise hold every other client.
static const char *parseRequests(ProxyClient *client, ClientParser *parser, Buffer *input,
                                 uint32_t position, int64_t turnStart)
{
    uint32_t sinceLook = 0;
    while (parser->state != -1) {
        uint32_t remaining = input->length - position;
        if (remaining < (uint32_t)parser->state || parser->discard)
            return awaitMore(input, position, 0);
        if (turnStart >= 0 &&
            (input->data[position] >= 128 || ++sinceLook >= coreRequestsPerLook)) {
            sinceLook = 0;
            if (turnClockUs() - turnStart >= xprotoTurnUs) {
                parser->yielded = 1;
                break;
            }
        }
        uint8_t *request = input->data + position;
        if (asksWhetherWaits(client, request) && xprotoRequestWaits(client, request, remaining)) {
            parser->yielded = 1;
            break;
        }
        if (turnStart < 0)
            turnStart = turnClockUs();
        uint32_t length = wireGet16(request + 2, (int)parser->swapped) * 4;
        if (length) {
            if (remaining < length && length > xprotoBigPacketBytes &&
                startBigPacket(&parser->big, input, position, length, 0, client))
                return NULL;
            if (remaining < length)
                return awaitMore(input, position, length);
            dispatch(request, length);
            position += length;
        } else if (client->bigRequests) {
            uint64_t taken = takeBigRequest(client, parser, request, remaining);
            if (!taken) {
                uint64_t need =
                    remaining < 8 ? 8 : 4 * (uint64_t)wireGet32(request + 4, (int)parser->swapped);
                // Within the limit, or takeBigRequest would have refused it.
                if (need > xprotoBigPacketBytes && fitsBlockAhead(need, remaining) &&
                    startBigPacket(&parser->big, input, position, (uint32_t)need, 1, client))
                    return NULL;
                return awaitMore(input, position, need);
            }
            position += (uint32_t)taken;
        } else {
            dispatch(request, 0);
            position += 4;
        }
    }
    if (input->length)
        bufConsume(input, position);
    parser->state = 4;
    return parser->message && parser->message[0] ? parser->message : NULL;
}

static void skipDiscarded(ClientParser *parser, Buffer *input)
{
    uint64_t skip = parser->discard < input->length ? parser->discard : input->length;
    bufConsume(input, (uint32_t)skip);
    parser->discard -= skip;
}

const char *xprotoParseClient(ClientParser *parser, Buffer *input)
{
    ProxyClient *client = currentClient;
    uint32_t position = 0;
    int64_t turnStart = -1; // no request handled yet
    parser->yielded = 0;
    if (parser->discard)
        skipDiscarded(parser, input);
    if (parser->state == 0) {
        const char *message = parseSetup(client, parser, input, &position);
        if (message || parser->state == 0)
            return message;
    }
    if (parser->state == -1 && !parser->message[0])
        parser->state = 4; // resumed after a pause
    if (parser->big.chunk && parser->state != -1) {
        if (!bigPacketComplete(&parser->big))
            return NULL;
        // Whole, it may still have to wait for the GL thread as a small one
        // does: its block stays until the client is resumed.
        const uint8_t *request = outbChunkData(parser->big.chunk);
        if (asksWhetherWaits(client, request) &&
            xprotoRequestWaits(client, request, parser->big.length)) {
            parser->yielded = 1;
            return NULL;
        }
        // The handler's own forward may take the block (xproxyForwardInPlace).
        turnStart = turnClockUs();
        handleInBlock(&parser->big, &requestOffer, 1, dispatch);
    }
    return parseRequests(client, parser, input, position, turnStart);
}

// ---- Display input ----

void xprotoStopDisplayParse(RequestWriter *writer)
{
    writer->state = -1;
}

uint8_t xproxyErrorMajor(uint8_t major)
{
    return major;
}

int32_t xprotoSequenceDelta(uint32_t a, uint32_t b)
{
    int32_t delta = (int32_t)(a - b);
    while (delta < -32767)
        delta += 65536;
    while (delta >= 32768)
        delta -= 65536;
    return delta;
}

// The link's setup answer; false while it is incomplete.
static bool parseSetupAnswer(DisplayLink *link)
{
    Buffer *input = &link->input;
    if (input->length < 8)
        return false;
    uint32_t size = 8 + 4 * wireGet16(input->data + 6, 0);
    if (input->length < size)
        return false;
    link->writer.state = 32;
    link->parsePosition = size;
    proxyState->setupReplyHandler(input->data, size);
    return true;
}

static void handleError(DisplayLink *link, uint8_t *error)
{
    link->parsePosition += 32;
    if (link->orderedFirst && xproxyRunOrderedError(link, error))
        return;
    proxyState->errorHandlers[error[1]](error);
    if (currentLink != link)
        return;
    // A failed creation leaves its id under the undo opcode: the model
    // forgets the resource the display never made. Any other error ends the
    // pending data in front.
    if (void *created = xproxyTakePending(link, pendingUndoCreate))
        resRemoveIfPresent((uint32_t)(uintptr_t)created);
    else
        xproxyDropPendingBefore(link);
}

static void handleReply(DisplayLink *link, uint8_t *reply, uint32_t length)
{
    xproxyMapSequence(link, wireGet16(reply + 2, 0));
    if (link->orderedFirst && xproxyRunOrderedCallback(link, reply))
        return;
    proxyState->replyHandlers[link->currentOpcode](reply, length);
}

static void handleGenericEvent(uint8_t *event)
{
    uint32_t code = wireGet32(event + 8, 0);
    // The table has 256 slots; larger codes are nobody's.
    EventHandler *handler =
        code < xcoreEventSlots ? proxyState->eventHandlers[code] : xcoreUnsupportedEvent;
    handler(event);
}

// One packet at parsePosition; false when it is incomplete.
static bool handlePacket(DisplayLink *link)
{
    Buffer *input = &link->input;
    uint8_t *packet = input->data + link->parsePosition;
    uint32_t remaining = input->length - link->parsePosition;
    // KeymapNotify carries no request number; with nothing pending there is
    // nothing to settle (most packets: no call).
    if (link->pendingFirst && (packet[0] & 0x7F) != 11)
        xproxySettleUndoEntries(link, (uint16_t)wireGet16(packet + 2, 0));
    if (packet[0] == 0) {
        handleError(link, packet);
        return true;
    }
    if (packet[0] != 1 && packet[0] != 35) {
        link->parsePosition += 32;
        proxyState->eventHandlers[packet[0] & 0x7F](packet);
        return true;
    }
    uint64_t length = 32 + 4 * (uint64_t)wireGet32(packet + 4, 0);
    if (remaining < length && length > xprotoBigPacketBytes && length <= 0xFFFFFFFFu &&
        startBigPacket(&link->bigReply, input, link->parsePosition, (uint32_t)length)) {
        link->parsePosition = 0;
        return false;
    }
    if (remaining < length) {
        bufConsume(input, link->parsePosition);
        link->parsePosition = 0;
        if (length <= 0xFFFFFFFFu && input->length + length > input->capacity)
            bufGrow(input, (uint32_t)length);
        return false;
    }
    link->parsePosition += (uint32_t)length;
    if (packet[0] == 1)
        handleReply(link, packet, (uint32_t)length);
    else
        handleGenericEvent(packet);
    return true;
}

// The large reply or event read into its block, handled there; false while
// it is incomplete or when its handler closed the link.
static bool finishBigReply(DisplayLink *link)
{
    if (!bigPacketComplete(&link->bigReply))
        return false;
    handleInBlock(&link->bigReply, &replyOffer, 0, [link](uint8_t *packet, uint32_t length) {
        xproxySettleUndoEntries(link, (uint16_t)wireGet16(packet + 2, 0));
        if (packet[0] == 1)
            handleReply(link, packet, length);
        else
            handleGenericEvent(packet);
    });
    return currentLink == link;
}

void xprotoParseDisplay(DisplayLink *link)
{
    if (link->writer.state == 0) {
        if (!parseSetupAnswer(link) || currentLink != link)
            return;
    }
    link->writer.state = 32;
    if (link->bigReply.chunk && !finishBigReply(link))
        return;
    while (link->writer.state != -1 && link->input.length - link->parsePosition >= 32) {
        if (!handlePacket(link))
            return;
        if (currentLink != link)
            return; // closed by a handler: it is gone
        if (link->writer.state == -1)
            break;
    }
    bufConsume(&link->input, link->parsePosition);
    link->parsePosition = 0;
    link->writer.state = 32;
}

// ---- Searching ----

// Bytes of the packet at p, or 0 when it is an incomplete reply.
static uint64_t packetLength(const uint8_t *p, uint32_t available, int swapped)
{
    if (p[0] != 1 && p[0] != 35)
        return 32;
    uint64_t n = 32 + 4 * (uint64_t)wireGet32(p + 4, swapped);
    return n > available ? 0 : n;
}

static int findPacket(int wanted, uint16_t sequence, const uint8_t *data, uint32_t length,
                      int swapped, uint32_t *position, uint32_t *packetSize)
{
    uint32_t pos = 0;
    while (length - pos >= 32) {
        const uint8_t *p = data + pos;
        uint64_t n = packetLength(p, length - pos, swapped);
        if (!n)
            break;
        if (p[0] == wanted && wireGet16(p + 2, swapped) == sequence) {
            *position = pos;
            if (packetSize)
                *packetSize = (uint32_t)n;
            return 1;
        }
        pos += (uint32_t)n;
    }
    *position = pos;
    return 0;
}

int xprotoFindReply(uint16_t sequence, const uint8_t *data, uint32_t length, int swapped,
                    uint32_t *position, uint32_t *replyLength)
{
    return findPacket(1, sequence, data, length, swapped, position, replyLength);
}

int xprotoFindError(uint16_t sequence, const uint8_t *data, uint32_t length, int swapped,
                    uint32_t *position)
{
    return findPacket(0, sequence, data, length, swapped, position, NULL);
}

// ---- Request encoders ----

// Longest request without BIG-REQUESTS, and the image data that fits one
// PutImage beside its 24-byte header.
constexpr uint32_t maxRequestBytes = 262140;
constexpr uint32_t maxBandBytes = maxRequestBytes - 24;

static uint8_t *reserve(RequestWriter *writer, uint8_t major, uint8_t dataByte, uint32_t length)
{
    return writer->reserve(writer->user, major, dataByte, length);
}

// For a writer of the other byte order: the fields written from offset 4 on,
// by a layout that starts at offset 4.
static int finish(RequestWriter *writer, uint8_t *request, uint32_t length, const char *layout)
{
    if (writer->swapped)
        swapByLayout(layout, request + 4, request + length);
    return 1;
}

// A request whose only field is one id at offset 4.
static int writeIdRequest(RequestWriter *writer, uint8_t major, uint32_t id)
{
    uint8_t *request = reserve(writer, major, 0, 8);
    if (!request)
        return 0;
    wirePut32(request + 4, id);
    return finish(writer, request, 8, "i");
}

int xprotoWriteCopy(RequestWriter *writer, const uint8_t *request, const char *layout)
{
    uint32_t length = 4 * wireGet16(request + 2, 0);
    if (!length) {
        logProblem("UNE", __FILE__, __LINE__); // no prepared request is in BIG form
        return 0;
    }
    uint8_t *copy = reserve(writer, request[0], request[1], length);
    if (!copy)
        return 0;
    memcpy(copy + 4, request + 4, length - 4);
    if (writer->swapped && layout && layout[0]) {
        // The layout describes the whole request; its header is the writer's.
        uint8_t header[4];
        memcpy(header, copy, 4);
        swapByLayout(layout, copy, copy + length);
        memcpy(copy, header, 4);
    }
    return 1;
}

static uint32_t windowValue(const XSetWindowAttributes *a, uint32_t bit)
{
    switch (bit) {
    case 0: return (uint32_t)a->background_pixmap;
    case 1: return (uint32_t)a->background_pixel;
    case 2: return (uint32_t)a->border_pixmap;
    case 3: return (uint32_t)a->border_pixel;
    case 4: return (uint32_t)a->bit_gravity;
    case 5: return (uint32_t)a->win_gravity;
    case 6: return (uint32_t)a->backing_store;
    case 7: return (uint32_t)a->backing_planes;
    case 8: return (uint32_t)a->backing_pixel;
    case 9: return (uint32_t)a->override_redirect;
    case 10: return (uint32_t)a->save_under;
    case 11: return (uint32_t)a->event_mask;
    case 12: return (uint32_t)a->do_not_propagate_mask;
    case 13: return (uint32_t)a->colormap;
    default: return (uint32_t)a->cursor;
    }
}

static uint32_t gcValue(const XGCValues *v, uint32_t bit)
{
    switch (bit) {
    case 0: return (uint32_t)v->function;
    case 1: return (uint32_t)v->plane_mask;
    case 2: return (uint32_t)v->foreground;
    case 3: return (uint32_t)v->background;
    case 4: return (uint32_t)v->line_width;
    case 5: return (uint32_t)v->line_style;
    case 6: return (uint32_t)v->cap_style;
    case 7: return (uint32_t)v->join_style;
    case 8: return (uint32_t)v->fill_style;
    case 9: return (uint32_t)v->fill_rule;
    case 10: return (uint32_t)v->tile;
    case 11: return (uint32_t)v->stipple;
    case 12: return (uint32_t)v->ts_x_origin;
    case 13: return (uint32_t)v->ts_y_origin;
    case 14: return (uint32_t)v->font;
    case 15: return (uint32_t)v->subwindow_mode;
    case 16: return (uint32_t)v->graphics_exposures;
    case 17: return (uint32_t)v->clip_x_origin;
    case 18: return (uint32_t)v->clip_y_origin;
    case 19: return (uint32_t)v->clip_mask;
    case 20: return (uint32_t)v->dash_offset;
    case 21: return (uint8_t)v->dashes;
    default: return (uint32_t)v->arc_mode;
    }
}

// Value-mask bits that name window attributes and GC components.
constexpr uint32_t windowValueBits = 0x7FFF;
constexpr uint32_t gcValueBits = 0x7FFFFF;

static uint32_t packWindowValues(uint8_t *out, uint32_t mask, const XSetWindowAttributes *a)
{
    uint8_t *p = out;
    for (uint32_t bit = 0; bit < 15; bit++)
        if (mask & (1u << bit)) {
            wirePut32(p, windowValue(a, bit));
            p += 4;
        }
    return (uint32_t)(p - out);
}

uint32_t xprotoPackGCValues(uint8_t *out, uint32_t valueMask, const XGCValues *values)
{
    uint8_t *p = out;
    for (uint32_t bit = 0; bit < 23; bit++)
        if (valueMask & (1u << bit)) {
            wirePut32(p, gcValue(values, bit));
            p += 4;
        }
    return (uint32_t)(p - out);
}

int xprotoWriteCreateWindowValues(RequestWriter *writer, uint32_t window, uint32_t parent, int x,
                                  int y, uint32_t width, uint32_t height, uint32_t borderWidth,
                                  uint32_t windowClass, uint32_t visual, uint32_t depth,
                                  uint32_t valueMask, const uint32_t *values)
{
    valueMask &= windowValueBits;
    uint32_t count = bitsCount(valueMask);
    uint32_t length = 32 + 4 * count;
    uint8_t *request = reserve(writer, 1, (uint8_t)depth, length);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    wirePut32(request + 8, parent);
    wirePut16(request + 12, (uint32_t)x, 0);
    wirePut16(request + 14, (uint32_t)y, 0);
    wirePut16(request + 16, width, 0);
    wirePut16(request + 18, height, 0);
    wirePut16(request + 20, borderWidth, 0);
    wirePut16(request + 22, windowClass, 0);
    wirePut32(request + 24, visual);
    wirePut32(request + 28, valueMask);
    for (uint32_t i = 0; i < count; i++)
        // packWindowValues wrote one word per set bit of the mask, which is count.
        // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
        wirePut32(request + 32 + 4 * i, values[i]);
    return finish(writer, request, length, "iissssssiiI");
}

int xprotoWriteCreateWindow(RequestWriter *writer, uint32_t window, uint32_t parent, int x, int y,
                            uint32_t width, uint32_t height, uint32_t borderWidth,
                            uint32_t windowClass, uint32_t visual, uint32_t depth,
                            uint32_t valueMask, const XSetWindowAttributes *attributes)
{
    valueMask &= windowValueBits;
    uint8_t packed[4 * 15];
    uint32_t values[15];
    uint32_t count = packWindowValues(packed, valueMask, attributes) / 4;
    for (uint32_t i = 0; i < count; i++)
        values[i] = wireGet32(packed + 4 * i);
    return xprotoWriteCreateWindowValues(writer, window, parent, x, y, width, height, borderWidth,
                                         windowClass, visual, depth, valueMask, values);
}

int xprotoWriteChangeWindowAttributes(RequestWriter *writer, uint32_t window, uint32_t valueMask,
                                      const XSetWindowAttributes *attributes)
{
    valueMask &= windowValueBits;
    uint32_t length = 12 + 4 * bitsCount(valueMask);
    uint8_t *request = reserve(writer, 2, 0, length);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    wirePut32(request + 8, valueMask);
    packWindowValues(request + 12, valueMask, attributes);
    return finish(writer, request, length, "iiI");
}

int xprotoWriteEventMask(RequestWriter *writer, uint32_t window, uint32_t eventMask)
{
    uint8_t *request = reserve(writer, 2, 0, 16);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    wirePut32(request + 8, 0x800);
    wirePut32(request + 12, eventMask);
    return finish(writer, request, 16, "iii");
}

int xprotoWriteDestroyWindow(RequestWriter *writer, uint32_t window)
{
    return writeIdRequest(writer, 4, window);
}

int xprotoWriteMapWindow(RequestWriter *writer, uint32_t window)
{
    return writeIdRequest(writer, 8, window);
}

int xprotoWriteConfigureWindow(RequestWriter *writer, uint32_t window, uint32_t valueMask,
                               const uint32_t *values)
{
    valueMask &= 0x7F;
    uint32_t n = bitsCount(valueMask);
    uint32_t length = 12 + 4 * n;
    uint8_t *request = reserve(writer, 12, 0, length);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    wirePut16(request + 8, valueMask, 0);
    wirePut16(request + 10, 0, 0);
    for (uint32_t i = 0; i < n; i++)
        wirePut32(request + 12 + 4 * i, values[i]);
    return finish(writer, request, length, "isbbI");
}

int xprotoWriteChangeProperty(RequestWriter *writer, int mode, uint32_t window, uint32_t property,
                              uint32_t type, int format, uint32_t units, const void *data)
{
    uint64_t dataLength = (uint64_t)units * (uint32_t)format / 8;
    if (24 + dataLength + 3 > 0xFFFFFFF0u)
        return 0; // no request form can carry it
    uint32_t length = 24 + wirePad4((uint32_t)dataLength);
    uint8_t *request = reserve(writer, 18, (uint8_t)mode, length);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    wirePut32(request + 8, property);
    wirePut32(request + 12, type);
    memset(request + 16, 0, 4);
    request[16] = (uint8_t)format;
    wirePut32(request + 20, units);
    if (dataLength)
        memcpy(request + 24, data, (size_t)dataLength);
    memset(request + 24 + dataLength, 0, length - 24 - (uint32_t)dataLength);
    const char *layout = format == 16 ? "iiibbbbiS" : format == 32 ? "iiibbbbiI" : "iiibbbbi";
    // The padding is no data: a swapped list must not take it for a field.
    return finish(writer, request, 24 + (uint32_t)dataLength, layout);
}

int xprotoWriteUngrabServer(RequestWriter *writer)
{
    return reserve(writer, 37, 0, 4) ? 1 : 0;
}

int xprotoWriteOpenFont(RequestWriter *writer, uint32_t font, const char *name, uint32_t nameLength)
{
    if (nameLength > 0xFFFF)
        return 0;
    uint32_t length = 12 + wirePad4(nameLength);
    uint8_t *request = reserve(writer, 45, 0, length);
    if (!request)
        return 0;
    wirePut32(request + 4, font);
    wirePut16(request + 8, nameLength, 0);
    wirePut16(request + 10, 0, 0);
    memcpy(request + 12, name, nameLength);
    memset(request + 12 + nameLength, 0, length - 12 - nameLength);
    return finish(writer, request, length, "isbb");
}

int xprotoWriteCloseFont(RequestWriter *writer, uint32_t font)
{
    return writeIdRequest(writer, 46, font);
}

int xprotoWriteSetFontPath(RequestWriter *writer, uint32_t count, char *const *paths)
{
    if (count > 0xFFFF)
        return 0;
    for (uint32_t i = 0; i < count; i++)
        if (strlen(paths[i]) > 255)
            return 0;
    uint32_t listLength = xprotoStrListLength(paths, count);
    uint32_t length = 8 + wirePad4(listLength);
    uint8_t *request = reserve(writer, 51, 0, length);
    if (!request)
        return 0;
    wirePut16(request + 4, count, 0);
    wirePut16(request + 6, 0, 0);
    xprotoPackStrList(paths, count, request + 8);
    memset(request + 8 + listLength, 0, length - 8 - listLength);
    return finish(writer, request, length, "sbb");
}

int xprotoWriteCreatePixmap(RequestWriter *writer, uint32_t pixmap, uint32_t drawable,
                            uint32_t width, uint32_t height, uint32_t depth)
{
    uint8_t *request = reserve(writer, 53, (uint8_t)depth, 16);
    if (!request)
        return 0;
    wirePut32(request + 4, pixmap);
    wirePut32(request + 8, drawable);
    wirePut16(request + 12, width, 0);
    wirePut16(request + 14, height, 0);
    return finish(writer, request, 16, "iiss");
}

int xprotoWriteFreePixmap(RequestWriter *writer, uint32_t pixmap)
{
    return writeIdRequest(writer, 54, pixmap);
}

int xprotoWriteCreateGC(RequestWriter *writer, uint32_t gc, uint32_t drawable, uint32_t valueMask,
                        const XGCValues *values)
{
    valueMask &= gcValueBits;
    uint32_t length = 16 + 4 * bitsCount(valueMask);
    uint8_t *request = reserve(writer, 55, 0, length);
    if (!request)
        return 0;
    wirePut32(request + 4, gc);
    wirePut32(request + 8, drawable);
    wirePut32(request + 12, valueMask);
    xprotoPackGCValues(request + 16, valueMask, values);
    return finish(writer, request, length, "iiiI");
}

int xprotoWriteSetDashes(RequestWriter *writer, uint32_t gc, int dashOffset, uint32_t count,
                         const uint8_t *dashes)
{
    if (count > 0xFFFF)
        return 0;
    uint32_t length = 12 + wirePad4(count);
    uint8_t *request = reserve(writer, 58, 0, length);
    if (!request)
        return 0;
    wirePut32(request + 4, gc);
    wirePut16(request + 8, (uint32_t)dashOffset, 0);
    wirePut16(request + 10, count, 0);
    memcpy(request + 12, dashes, count);
    memset(request + 12 + count, 0, length - 12 - count);
    return finish(writer, request, length, "iss");
}

int xprotoWriteSetClipRectangles(RequestWriter *writer, uint32_t gc, int xOrigin, int yOrigin,
                                 const XRectangle *rectangles, uint32_t count, int ordering)
{
    if (count > (0xFFFFFFF0u - 12) / 8)
        return 0;
    uint32_t length = 12 + 8 * count;
    uint8_t *request = reserve(writer, 59, (uint8_t)ordering, length);
    if (!request)
        return 0;
    wirePut32(request + 4, gc);
    wirePut16(request + 8, (uint32_t)xOrigin, 0);
    wirePut16(request + 10, (uint32_t)yOrigin, 0);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *p = request + 12 + 8 * i;
        wirePut16(p, (uint32_t)rectangles[i].x, 0);
        wirePut16(p + 2, (uint32_t)rectangles[i].y, 0);
        wirePut16(p + 4, rectangles[i].width, 0);
        wirePut16(p + 6, rectangles[i].height, 0);
    }
    return finish(writer, request, length, "issS");
}

int xprotoWriteFreeGC(RequestWriter *writer, uint32_t gc)
{
    return writeIdRequest(writer, 60, gc);
}

int xprotoWriteClearArea(RequestWriter *writer, uint32_t window, int x, int y, uint32_t width,
                         uint32_t height)
{
    uint8_t *request = reserve(writer, 61, 0, 16);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    wirePut16(request + 8, (uint32_t)x, 0);
    wirePut16(request + 10, (uint32_t)y, 0);
    wirePut16(request + 12, width, 0);
    wirePut16(request + 14, height, 0);
    return finish(writer, request, 16, "issss");
}

int xprotoWriteCopyArea(RequestWriter *writer, uint32_t source, uint32_t destination, uint32_t gc,
                        int sourceX, int sourceY, int destinationX, int destinationY,
                        uint32_t width, uint32_t height)
{
    uint8_t *request = reserve(writer, 62, 0, 28);
    if (!request)
        return 0;
    wirePut32(request + 4, source);
    wirePut32(request + 8, destination);
    wirePut32(request + 12, gc);
    wirePut16(request + 16, (uint32_t)sourceX, 0);
    wirePut16(request + 18, (uint32_t)sourceY, 0);
    wirePut16(request + 20, (uint32_t)destinationX, 0);
    wirePut16(request + 22, (uint32_t)destinationY, 0);
    wirePut16(request + 24, width, 0);
    wirePut16(request + 26, height, 0);
    return finish(writer, request, 28, "iiissssss");
}

// ---- PutImage in bands ----

// One band: rows first .. first + rows - 1 of every plane of the image.
uint8_t *xprotoReservePutImage(RequestWriter *writer, uint32_t drawable, uint32_t gc,
                               const XImage *image, int x, int y, uint32_t rows,
                               uint32_t dataLength)
{
    uint32_t length = 24 + wirePad4(dataLength);
    uint8_t *request = reserve(writer, 72, (uint8_t)image->format, length);
    if (!request)
        return NULL;
    wirePut32(request + 4, drawable);
    wirePut32(request + 8, gc);
    wirePut16(request + 12, (uint32_t)image->width, 0);
    wirePut16(request + 14, rows, 0);
    wirePut16(request + 16, (uint32_t)x, 0);
    wirePut16(request + 18, (uint32_t)y, 0);
    request[20] = (uint8_t)image->xoffset;
    request[21] = (uint8_t)image->depth;
    wirePut16(request + 22, 0, 0);
    memset(request + 24 + dataLength, 0, length - 24 - dataLength);
    finish(writer, request, length, "iissssbb");
    return request + 24;
}

static int writeImageBand(RequestWriter *writer, uint32_t drawable, uint32_t gc,
                          const XImage *image, int x, int y, uint32_t first, uint32_t rows,
                          uint32_t planes)
{
    uint32_t rowBytes = (uint32_t)image->bytes_per_line;
    uint32_t planeBytes = rowBytes * rows;
    uint8_t *data = xprotoReservePutImage(writer, drawable, gc, image, x, y + (int)first, rows,
                                          planeBytes * planes);
    if (!data)
        return 0;
    // An XYPixmap holds its planes one after the other, each all rows high.
    const uint8_t *source = (const uint8_t *)image->data + (size_t)first * rowBytes;
    for (uint32_t plane = 0; plane < planes; plane++)
        memcpy(data + (size_t)plane * planeBytes,
               source + (size_t)plane * rowBytes * (uint32_t)image->height, planeBytes);
    return 1;
}

int xprotoWritePutImage(RequestWriter *writer, uint32_t drawable, uint32_t gc, const XImage *image,
                        int x, int y)
{
    if (image->height <= 0)
        return 1;
    uint32_t height = (uint32_t)image->height;
    uint32_t planes = image->format == XYPixmap && image->depth > 0 ? (uint32_t)image->depth : 1;
    uint64_t bandRowBytes = (uint64_t)(uint32_t)image->bytes_per_line * planes;
    if (bandRowBytes + 24 + 3 > 0xFFFFFFF0u)
        return 0; // not even one row fits a request
    // At least one row per band, or the loop would never end: a row longer
    // than a band takes the BIG-REQUESTS form in the writer.
    uint64_t rows = bandRowBytes ? maxBandBytes / bandRowBytes : maxBandBytes;
    if (!rows)
        rows = 1;
    for (uint32_t first = 0; first < height;) {
        uint32_t k = (uint32_t)(rows < height - first ? rows : height - first);
        if (!writeImageBand(writer, drawable, gc, image, x, y, first, k, planes))
            return 0;
        first += k;
    }
    return 1;
}

int xprotoWriteCreateColormap(RequestWriter *writer, uint32_t colormap, uint32_t window,
                              uint32_t visual, int alloc)
{
    uint8_t *request = reserve(writer, 78, (uint8_t)alloc, 16);
    if (!request)
        return 0;
    wirePut32(request + 4, colormap);
    wirePut32(request + 8, window);
    wirePut32(request + 12, visual);
    return finish(writer, request, 16, "iii");
}

int xprotoWriteFreeColormap(RequestWriter *writer, uint32_t colormap)
{
    return writeIdRequest(writer, 79, colormap);
}

int xprotoWriteInstallColormap(RequestWriter *writer, uint32_t colormap)
{
    return writeIdRequest(writer, 81, colormap);
}

int xprotoWriteCreateCursor(RequestWriter *writer, uint32_t cursor, uint32_t source, uint32_t mask,
                            uint32_t foreRed, uint32_t foreGreen, uint32_t foreBlue,
                            uint32_t backRed, uint32_t backGreen, uint32_t backBlue, int x, int y)
{
    uint8_t *request = reserve(writer, 93, 0, 32);
    if (!request)
        return 0;
    wirePut32(request + 4, cursor);
    wirePut32(request + 8, source);
    wirePut32(request + 12, mask);
    const uint32_t colours[6] = {foreRed, foreGreen, foreBlue, backRed, backGreen, backBlue};
    for (int i = 0; i < 6; i++)
        wirePut16(request + 16 + 2 * i, colours[i], 0);
    wirePut16(request + 28, (uint32_t)x, 0);
    wirePut16(request + 30, (uint32_t)y, 0);
    return finish(writer, request, 32, "iiissssssss");
}

int xprotoWriteFreeCursor(RequestWriter *writer, uint32_t cursor)
{
    return writeIdRequest(writer, 95, cursor);
}

// ---- Errors ----

void xprotoSendError(uint8_t code, uint32_t badValue, const uint8_t *request,
                     uint32_t requestLength, const char *message)
{
    core11SendXError(code, badValue, request, requestLength, currentClient->requestCount, message,
                     currentClient);
}

uint16_t xprotoSendExtensionError(uint8_t relativeCode, uint32_t badValue, const uint8_t *request,
                                  uint32_t requestLength, const char *message)
{
    ExtensionRecord *extension = &proxyState->extensionRecords[request[0]];
    xprotoSendError((uint8_t)(relativeCode + extension->firstError), badValue, request,
                    requestLength, message);
    return ++extension->errorsSent;
}

ProxyClient *xprotoLogXError(const uint8_t *error, const char *format, ...)
{
    ProxyClient *client = currentClient;
    if (logXErrors) {
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        const char *display =
            currentLink && currentLink->realDisplay ? currentLink->realDisplay->name : "(NULL)";
        logEmit(logXerrorChannel, __FILE__, __LINE__,
                logFormat("X error %s in %s %u from %s to %s", text,
                          xprotoRequestName(error[10], wireGet16(error + 8, 0)),
                          wireGet16(error + 2, 0), display, scrClientName(client)));
    }
    if (!client)
        return client;
    if (client->recordTypes[recordTypeErrors]) {
        // The opcode word of the answered request stands in for the request.
        uint16_t opcode = currentLink ? currentLink->currentOpcode : 0;
        const uint8_t request[2] = {(uint8_t)opcode, (uint8_t)(opcode >> 8)};
        trellRecordError(client, error, request);
    }
    client->errorCount++;
    return client;
}

// ---- Names ----

const char *xprotoRequestName(uint32_t major, uint32_t minor)
{
    const char *name = NULL;
    if (major >= 1 && major <= 127)
        name = proxyState->requestNames[major];
    else if (major >= 128 && major <= 255 && minor <= 255)
        name = proxyState->extensionRequestNames[(major - 128) * 256 + minor];
    if (name)
        return name;
    char *text = msgRingAlloc(30);
    snprintf(text, 30, "request %u.%u", major, minor);
    return text;
}

const char *xprotoRequestLabel(const uint8_t *request)
{
    static char text[256];
    bool big = request[2] == 0 && request[3] == 0;
    snprintf(text, sizeof text, "%s%s #%u", big ? "big " : "",
             xprotoRequestName(request[0], request[1]), currentClient->requestCount);
    return text;
}

const char *xprotoErrorName(uint32_t code)
{
    const char *name = code < xcoreEventSlots ? proxyState->errorNames[code] : NULL;
    return name ? name : "?";
}

// ---- STR lists ----

static void freeTexts(char **texts, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        free(texts[i]);
    free(texts);
}

// The bytes the count entries take, or 0 when one of them does not lie
// wholly inside the data: an entry starting at the very end has no length
// byte to read.
static uint64_t walkStrList(const uint8_t *data, uint32_t length, uint32_t count)
{
    uint64_t position = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (position >= length)
            return 0;
        position += 1 + (uint64_t)data[position];
    }
    return position <= length ? position : 0;
}

char **xprotoUnpackStrList(const uint8_t *data, uint32_t length, uint32_t count)
{
    if (count) {
        uint64_t walked = walkStrList(data, length, count);
        if (!walked || ((walked + 3) & ~(uint64_t)3) != length)
            return NULL;
    } else if (length) {
        return NULL;
    }
    char **texts = (char **)memCalloc(count ? count : 1, sizeof(char *));
    if (!texts)
        return NULL;
    const uint8_t *p = data;
    for (uint32_t i = 0; i < count; i++) {
        texts[i] = strDupN((const char *)p + 1, p[0]);
        if (!texts[i]) {
            freeTexts(texts, i);
            return NULL;
        }
        p += 1 + p[0];
    }
    return texts;
}

static uint32_t strLength(const char *text)
{
    size_t n = strlen(text);
    return n > 255 ? 255 : (uint32_t)n;
}

uint32_t xprotoStrListLength(char *const *strings, uint32_t count)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; i++)
        total += 1 + strLength(strings[i]);
    return total;
}

uint32_t xprotoPackStrList(char *const *strings, uint32_t count, uint8_t *out)
{
    uint8_t *p = out;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t n = strLength(strings[i]);
        *p++ = (uint8_t)n;
        memcpy(p, strings[i], n);
        p += n;
    }
    return (uint32_t)(p - out);
}

uint32_t xprotoReadCard32Msb(const uint8_t *bytes)
{
    return wireGet32(bytes, 1);
}

// ---- Model look-ups ----

// By kind rather than by the id's newest entry: an extension may enter a
// window's id again under a kind of its own, and the window keeps its visual.
VisualRecord *xprotoDrawableVisual(uint32_t id)
{
    if (auto *window = static_cast<ProxyWindow *>(resLookupWindow(id)))
        return window->visual;
    if (ProxyPixmap *pixmap = resLookupPixmap(id))
        return pixmap->visual;
    if (auto *buffer = static_cast<DbeBackBuffer *>(resLookup(id, resKindDbeBackBuffer)))
        return buffer->window->visual;
    if (auto *buffer = static_cast<MbufImageBuffer *>(resLookup(id, resKindMbufBuffer)))
        return buffer->window->visual;
    return NULL;
}
