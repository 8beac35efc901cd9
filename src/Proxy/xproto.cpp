// Proxy/xproto.cpp - the client parser (connection setup, request framing
// with BIG-REQUESTS, dispatch), the display parser (setup answer, errors,
// replies, events), the packet searches of the blocking round trips, and
// the protocol writers the road needs for itself.
//
// Both parsers dispatch packets in place and read the Buffer's data pointer
// and length again for every packet: a handler may run a blocking round trip
// that reads more input or removes packets behind the parse position.
#include "Proxy/xproto.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/sequence.h"
#include "Proxy/xcore.h"
#include "Proxy/xmain.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>

static uint32_t get16(const uint8_t *p, int swapped)
{
    return swapped ? (uint32_t)(p[0] << 8 | p[1]) : (uint32_t)(p[0] | p[1] << 8);
}

static uint32_t get32(const uint8_t *p, int swapped)
{
    if (swapped)
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put16(uint8_t *p, uint32_t value, int swapped)
{
    p[swapped ? 1 : 0] = (uint8_t)value;
    p[swapped ? 0 : 1] = (uint8_t)(value >> 8);
}

static void put32(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

static uint32_t pad4(uint32_t n)
{
    return (n + 3) & ~3u;
}

// ---- Connection setup ----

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
    uint32_t marker = get16(setup + 10, swapped);
    return marker == 0xFFFF || (marker >= 0x4200 && marker <= 0x420F && (marker & 1));
}

static const char *refuseSetup(ProxyClient *client, const char *reason)
{
    core11SendSetupFailed(client, reason);
    return reason;
}

static const char *checkAuthorization(ProxyClient *client, uint8_t *setup, int swapped)
{
    uint32_t nameLength = get16(setup + 6, swapped);
    uint32_t dataLength = get16(setup + 8, swapped);
    const char *name = (const char *)setup + 12;
    uint8_t *data = setup + 12 + pad4(nameLength);
    const char *reason =
        xproxyCheckClientAuthorization(client, name, nameLength, data, dataLength);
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
        nameLength = get16(setup + 6, swapped);
        dataLength = get16(setup + 8, swapped);
        name = (char *)setup + 12;
        data = (uint8_t *)setup + 12 + pad4(nameLength);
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
    for (RealDisplay *display = realDisplayList; display; display = display->next)
        if (!xproxyNewLink(client, display))
            return refuseSetup(client, "Maximum number of clients reached");
    for (uint32_t i = 0; i < client->linkCount; i++)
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
    uint32_t need = 12 + pad4(get16(setup + 6, swapped)) + pad4(get16(setup + 8, swapped));
    if (input->length < need)
        return NULL;
    parser->swapped = (uint32_t)swapped;
    parser->state = 4;
    *size = need;
    if (get16(setup + 2, swapped) != 11 || get16(setup + 4, swapped) != 0)
        return refuseSetup(client, "X protocol version mismatch");
    // Requests of the other byte order need the byte swapper, which the road
    // does not have yet: refuse clearly rather than misread them.
    if (swapped)
        return refuseSetup(client, "Clients of the MSB-first byte order are not supported yet");
    const char *reason = checkAuthorization(client, setup, swapped);
    if (reason)
        return reason;
    if (logAccessGranted)
        logEmit(logNoteChannel, __FILE__, __LINE__,
                logFormat("Access granted (%.*s=%s)", (int)get16(setup + 6, swapped),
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

// ---- Requests ----

uint64_t xprotoBigRequestLength(const uint8_t *request, uint64_t available, int swapped)
{
    if (available <= 7)
        return 0;
    uint64_t n = 4 * (uint64_t)get32(request + 4, swapped);
    if (available < n)
        return 0;
    return n < 8 ? 8 : n;
}

static void dispatch(uint8_t *request, uint32_t length)
{
    proxyState->requestHandlers[request[0] | request[1] << 8](request, length);
}

// Drops handled bytes and makes room for the whole of an incomplete request.
static const char *awaitMore(Buffer *input, uint32_t handled, uint64_t need)
{
    bufConsume(input, handled);
    if (need <= 0xFFFFFFFFu && (uint64_t)input->capacity < (uint64_t)input->length + need)
        bufGrow(input, (uint32_t)need);
    return NULL;
}

// A BIG-REQUESTS request at request; returns the bytes it takes from the
// input, 0 while it is incomplete.
static uint64_t takeBigRequest(ProxyClient *client, ClientParser *parser, uint8_t *request,
                               uint32_t remaining)
{
    if (remaining < 8)
        return 0;
    uint64_t n = 4 * (uint64_t)get32(request + 4, (int)parser->swapped);
    if (n < 8)
        n = 8;
    if (n > proxyState->maxBigRequestBytes) {
        // Refused from its header: the body is skipped as it arrives.
        client->requestCount++;
        xprotoSendError(16, (uint32_t)n, request, (uint32_t)n, NULL);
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

static const char *parseRequests(ProxyClient *client, ClientParser *parser, Buffer *input,
                                 uint32_t position)
{
    while (parser->state != -1) {
        uint32_t remaining = input->length - position;
        if (remaining < (uint32_t)parser->state || parser->discard)
            return awaitMore(input, position, 0);
        uint8_t *request = input->data + position;
        uint32_t length = get16(request + 2, (int)parser->swapped) * 4;
        if (length) {
            if (remaining < length)
                return awaitMore(input, position, length);
            dispatch(request, length);
            position += length;
        } else if (client->bigRequests) {
            uint64_t taken = takeBigRequest(client, parser, request, remaining);
            if (!taken) {
                uint64_t need = remaining < 8 ? 8 : 4 * (uint64_t)get32(request + 4, (int)parser->swapped);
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
    if (parser->discard)
        skipDiscarded(parser, input);
    if (parser->state == 0) {
        const char *message = parseSetup(client, parser, input, &position);
        if (message || parser->state == 0)
            return message;
    }
    if (parser->state == -1 && !parser->message[0])
        parser->state = 4; // resumed after a pause
    return parseRequests(client, parser, input, position);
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
    uint32_t size = 8 + 4 * get16(input->data + 6, 0);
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
    proxyState->errorHandlers[error[1]](error);
    if (currentLink != link)
        return;
    // A failed creation leaves its id under the undo opcode; the model
    // forgets the id there. Any other error ends the pending data in front.
    if (!xproxyTakePending(link, pendingUndoCreate))
        xproxyDropPendingBefore(link);
}

static void handleReply(DisplayLink *link, uint8_t *reply, uint32_t length)
{
    xproxyMapSequence(link, get16(reply + 2, 0));
    link->parsePosition += length;
    if (link->orderedFirst && xproxyRunOrderedCallback(link, reply))
        return;
    proxyState->replyHandlers[link->currentOpcode](reply, length);
}

static void handleGenericEvent(DisplayLink *link, uint8_t *event, uint32_t length)
{
    link->parsePosition += length;
    uint32_t code = get32(event + 8, 0);
    // The table has 256 slots; larger codes are nobody's.
    EventHandler *handler = code < xcoreEventSlots ? proxyState->eventHandlers[code]
                                                   : xcoreUnsupportedEvent;
    handler(event);
}

// One packet at parsePosition; false when it is incomplete.
static bool handlePacket(DisplayLink *link)
{
    Buffer *input = &link->input;
    uint8_t *packet = input->data + link->parsePosition;
    uint32_t remaining = input->length - link->parsePosition;
    if (packet[0] == 0) {
        handleError(link, packet);
        return true;
    }
    if (packet[0] != 1 && packet[0] != 35) {
        link->parsePosition += 32;
        proxyState->eventHandlers[packet[0] & 0x7F](packet);
        return true;
    }
    uint64_t length = 32 + 4 * (uint64_t)get32(packet + 4, 0);
    if (remaining < length) {
        bufConsume(input, link->parsePosition);
        link->parsePosition = 0;
        if (length <= 0xFFFFFFFFu && input->length + length > input->capacity)
            bufGrow(input, (uint32_t)length);
        return false;
    }
    if (packet[0] == 1)
        handleReply(link, packet, (uint32_t)length);
    else
        handleGenericEvent(link, packet, (uint32_t)length);
    return true;
}

void xprotoParseDisplay(DisplayLink *link)
{
    if (link->writer.state == 0) {
        if (!parseSetupAnswer(link) || currentLink != link)
            return;
    }
    link->writer.state = 32;
    while (link->input.length - link->parsePosition >= 32) {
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
    uint64_t n = 32 + 4 * (uint64_t)get32(p + 4, swapped);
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
        if (p[0] == wanted && get16(p + 2, swapped) == sequence) {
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

// ---- Protocol writers ----

void core11SendSetupFailed(ProxyClient *client, const char *reason)
{
    uint32_t n = (uint32_t)strlen(reason);
    if (n > 255)
        n = 255;
    uint32_t total = 8 + pad4(n);
    uint8_t *packet = outbReserve(&client->output, total);
    if (!packet)
        return;
    int swapped = (int)client->parser.swapped;
    memset(packet, 0, total);
    packet[1] = (uint8_t)n;
    put16(packet + 2, 11, swapped);
    put16(packet + 4, 0, swapped);
    put16(packet + 6, pad4(n) / 4, swapped);
    memcpy(packet + 8, reason, n);
    client->lastWrittenType = 0;
}

int core11WriteSetup(DisplayLink *link, const char *name, uint32_t nameLength,
                     const uint8_t *data, uint32_t dataLength)
{
    uint32_t total = 12 + pad4(nameLength) + pad4(dataLength);
    uint8_t *setup = outbReserve(&link->output, total);
    if (!setup)
        return 0;
    memset(setup, 0, total);
    setup[0] = 'l';
    put16(setup + 2, 11, 0);
    put16(setup + 6, nameLength, 0);
    put16(setup + 8, dataLength, 0);
    if (nameLength)
        memcpy(setup + 12, name, nameLength);
    if (dataLength)
        memcpy(setup + 12 + pad4(nameLength), data, dataLength);
    xproxyNoteRequest(0, link);
    link->setupWritten = 1;
    return 1;
}

static const char *numberText(uint32_t value)
{
    return value < 1000 ? msgFormat("%u", value) : msgFormat("0x%x", value);
}

static void logSentError(uint8_t code, uint32_t badValue, const uint8_t *request,
                         uint32_t requestLength, uint32_t sequence, const char *message,
                         ProxyClient *client)
{
    if (!logXerrorChannel->activeTemplate)
        return;
    bool big = request[2] == 0 && request[3] == 0;
    logEmit(logXerrorChannel, __FILE__, __LINE__,
            logFormat("X error %s %s%s%s%s detected in %s%s #%u (%u bytes) by %s",
                      xprotoErrorName(code), numberText(badValue), message ? " (" : "",
                      message ? message : "", message ? ")" : "", big ? "big " : "",
                      xprotoRequestName(request[0], request[1]), sequence & 0xFFFF,
                      requestLength, scrClientName(client)));
}

void core11SendXError(uint8_t code, uint32_t badValue, const uint8_t *request,
                      uint32_t requestLength, uint32_t sequence, const char *message,
                      ProxyClient *client)
{
    logSentError(code, badValue, request, requestLength, sequence, message, client);
    uint8_t error[32] = {0};
    error[1] = code;
    put16(error + 2, sequence, 0);
    put32(error + 4, badValue);
    put16(error + 8, request[1], 0);
    error[10] = request[0];
    seqHoldOnRequest(error, 32, "bbsis", client);
    client->errorCount++;
}

void xprotoSendError(uint8_t code, uint32_t badValue, const uint8_t *request,
                     uint32_t requestLength, const char *message)
{
    core11SendXError(code, badValue, request, requestLength, currentClient->requestCount,
                     message, currentClient);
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
        logEmit(logXerrorChannel, "Proxy/xproto", __LINE__,
                logFormat("X error %s in %s %u from %s to %s", text,
                          xprotoRequestName(error[10], get16(error + 8, 0)),
                          get16(error + 2, 0), display, scrClientName(client)));
    }
    if (client)
        client->errorCount++;
    return client;
}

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

const char *xprotoErrorName(uint32_t code)
{
    const char *name = code < xcoreEventSlots ? proxyState->errorNames[code] : NULL;
    return name ? name : "?";
}
