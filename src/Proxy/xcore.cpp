// Proxy/xcore.cpp - ProxyState, the core handlers and defaults of the
// dispatch tables, the shared steps of request and reply handlers, and the
// connection setup: each link's answer, and the client's setup reply made
// from the model.
//
// Each group of majors 1-119 stores its rows over the defaults: a major
// without a row keeps the unsupported default (a BadRequest the client can
// see). A row's reply layout is also how xcorePassReply converts the reply
// for a client of the other byte order.
#include "Proxy/xcore.h"
#include "Proxy/road/wire.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/xmain.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/requests/xerror.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/byteswap.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"
#include "runtime/units.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdio>
#include <cstring>

static ResourceRow theResourceRows[resRowCount];
static ProxyState theProxyState;

static ProxyState *attachRows()
{
    theProxyState.resourceRows = theResourceRows;
    return &theProxyState;
}

ProxyState *proxyState = attachRows();

// ---- Tables ----
// Each entry names its opcode or code, so no entry depends on its position.

struct CoreEntry {
    uint8_t code; // event code
    const char *text;
};

const char *xcoreReplyLayout(const uint8_t *reply, uint32_t major)
{
    if (major == X_GetProperty) {
        switch (reply[1]) { // the data's unit is the format
        case 16: return "bbsiiiiiiiS";
        case 32: return "bbsiiiiiiiI";
        default: break;
        }
    }
    const CoreRequestRow *row = major < 256 ? proxyState->coreRows[major] : NULL;
    return row && row->replyLayout ? row->replyLayout : "bbsi";
}

// Layouts of the core events; KeymapNotify has none (its bytes are a bit
// vector).
static const CoreEntry coreEventLayouts[] = {
    {.code = KeyPress, .text = "bbsiiiisssss"},
    {.code = KeyRelease, .text = "bbsiiiisssss"},
    {.code = ButtonPress, .text = "bbsiiiisssss"},
    {.code = ButtonRelease, .text = "bbsiiiisssss"},
    {.code = MotionNotify, .text = "bbsiiiisssss"},
    {.code = EnterNotify, .text = "bbsiiiisssss"},
    {.code = LeaveNotify, .text = "bbsiiiisssss"},
    {.code = FocusIn, .text = "bbsi"},
    {.code = FocusOut, .text = "bbsi"},
    {.code = Expose, .text = "bbsisssss"},
    {.code = GraphicsExpose, .text = "bbsissssss"},
    {.code = NoExpose, .text = "bbsis"},
    {.code = VisibilityNotify, .text = "bbsi"},
    {.code = CreateNotify, .text = "bbsiisssss"},
    {.code = DestroyNotify, .text = "bbsii"},
    {.code = UnmapNotify, .text = "bbsii"},
    {.code = MapNotify, .text = "bbsii"},
    {.code = MapRequest, .text = "bbsii"},
    {.code = ReparentNotify, .text = "bbsiiiss"},
    {.code = ConfigureNotify, .text = "bbsiiisssss"},
    {.code = ConfigureRequest, .text = "bbsiiissssss"},
    {.code = GravityNotify, .text = "bbsiiss"},
    {.code = ResizeRequest, .text = "bbsiss"},
    {.code = CirculateNotify, .text = "bbsiii"},
    {.code = CirculateRequest, .text = "bbsiii"},
    {.code = PropertyNotify, .text = "bbsiii"},
    {.code = SelectionClear, .text = "bbsiii"},
    {.code = SelectionRequest, .text = "bbsiiiiii"},
    {.code = SelectionNotify, .text = "bbsiiiii"},
    {.code = ColormapNotify, .text = "bbsii"},
    {.code = ClientMessage, .text = "H2"},
    {.code = MappingNotify, .text = "bbs"},
};

// ---- Set-up ----

void xcoreSetCoreHandlers(uint8_t major, RequestHandler *request, ReplyHandler *reply)
{
    for (uint32_t k = 0; k < 256; k++) {
        proxyState->requestHandlers[major + 256 * k] = request;
        proxyState->replyHandlers[major + 256 * k] = reply;
    }
}

void xcoreStoreCoreRows(const CoreRequestRow *rows, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        const CoreRequestRow *row = &rows[i];
        ReplyHandler *reply = row->reply         ? row->reply
                              : row->replyLayout ? xcorePassReply
                                                 : xcoreUnexpectedReply;
        xcoreSetCoreHandlers(row->major, xcoreRowRequest, reply);
        proxyState->coreRows[row->major] = row;
        proxyState->requestNames[row->major] = row->name;
    }
}

int xcoreRowRequest(uint8_t *request, uint32_t length)
{
    const CoreRequestRow *row = proxyState->coreRows[request[0]];
    if (!row) { // a slot was given this handler without its row
        logProblem("UNE", __FILE__, __LINE__);
        return xcoreUnsupportedRequest(request, length);
    }
    if (!xcoreBeginRow(request, length, row->length, row->layout) || !row->handler)
        return 0;
    return row->handler(request, length);
}

// The core's own row: a NoOperation is counted and checked, never
// forwarded, and has no reply; the marker reply of a link's round trip
// comes back under its major.
const CoreRequestRow noOperationRow[] = {
    {.major = X_NoOperation,
     .name = "NoOperation",
     .layout = "bbs",
     .length = atLeast(4),
     .reply = xproxyMarkerReply},
};

static void initLimits(ProxyState *state)
{
    state->maxRequestBytes = 262140;
    state->maxBigRequestBytes = 0xFFFFFFFFu;
    state->idMask = 0xFFFFF;
    state->idShift = 20;
    state->idMaskKnown = 0;
    state->motionBufferSize = 0xFFFFFFFFu;
    state->keycodeCount = 248;
}

static void initRequests(ProxyState *state)
{
    for (uint32_t major = 0; major < 128; major++) {
        bool invalid = major == 0 || (major >= 120 && major <= 126);
        xcoreSetCoreHandlers((uint8_t)major,
                             invalid ? xcoreInvalidRequest : xcoreUnsupportedRequest,
                             xcoreUnexpectedReply);
        state->requestNames[major] = "InvalidRequest";
        state->coreRows[major] = NULL;
    }
    xcoreStoreCoreRows(noOperationRow, 1);
    for (uint32_t major = 128; major < 256; major++)
        xcoreSetCoreHandlers((uint8_t)major, xcoreUnsupportedRequest, xcoreUnsupportedReply);
    memset(state->extensionRequestNames, 0, sizeof state->extensionRequestNames);
}

static void initEventsAndErrors(ProxyState *state)
{
    for (uint32_t code = 0; code < xcoreEventSlots; code++) {
        // The core event handlers come with the event model; their layouts
        // are the protocol's and stand already.
        state->eventHandlers[code] = xcoreUnsupportedEvent;
        state->eventLayouts[code] = "";
        bool core = code >= 1 && code <= 17;
        state->errorHandlers[code] = core ? xerrorCoreError : xcoreUnsupportedError;
        state->errorNames[code] = core ? xerrorCoreName(code) : "Unsupported";
    }
    for (const CoreEntry &event : coreEventLayouts)
        state->eventLayouts[event.code] = event.text;
}

void xcoreInit()
{
    initLimits(proxyState);
    initRequests(proxyState);
    initEventsAndErrors(proxyState);
    xcoreInstallWindowHandlers();
    xcoreInstallInputHandlers();
    xcoreInstallFontHandlers();
    xcoreInstallDrawHandlers();
    xcoreInstallColorHandlers();
    xcoreInstallOtherHandlers();
    proxyState->setupReplyHandler = xcoreSetupReply;
}

// ---- Steps of a request handler ----

void xcoreSwapRequest(uint8_t *request, uint32_t length, const char *layout)
{
    swapByLayout(layout, request, request + length);
}

bool xcoreRefuseLength(const uint8_t *request, uint32_t length)
{
    xprotoSendError(BadLength, length, request, length, NULL);
    return false;
}

void *xcoreLookup(uint32_t id, uint32_t kind, uint8_t errorCode, const uint8_t *request,
                  uint32_t length)
{
    void *object = resLookup(id, kind);
    if (!object)
        xprotoSendError(errorCode, id, request, length, NULL);
    return object;
}

uint8_t *xcoreRefuseForward(const uint8_t *request, uint32_t length)
{
    xprotoSendError(BadAlloc, 0, request, length, NULL);
    return NULL;
}

void xcoreQueuePending(uint8_t key, void *data, void (*cleanup)(void *data))
{
    xproxyQueuePending(currentClient->links[0], key, data, cleanup);
}

int xcoreForwardFixed(uint8_t *request, uint32_t length, uint32_t size, const char *layout)
{
    if (xcoreBeginFixed(request, length, size, layout))
        xcoreForward(request, length);
    return 0;
}

// ---- Steps of a reply handler ----

void xcoreReplySequence(uint8_t *reply)
{
    wirePut16(reply + 2, currentClient->currentSequence);
}

void *xcoreTakePending(uint8_t key)
{
    void *data = xproxyTakePending(currentLink, key);
    if (!data)
        logProblem("UNE", __FILE__, __LINE__);
    return data;
}

int xcorePassReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    xprotoReleasePacket(reply); // every caller ends with it
    seqSendReply(reply, length, xcoreReplyLayout(reply, currentLink->currentOpcode & 0xFF));
    return 0;
}

// ---- Default handlers ----

int xcoreInvalidRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    xprotoSendError(BadRequest, request[0], request, length, "invalid request");
    return 0;
}

int xcoreUnsupportedRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    xprotoSendError(BadRequest, request[1], request, length, "unsupported");
    return 0;
}

static void logOddReply(const char *kind, const uint8_t *reply, uint32_t length)
{
    DisplayLink *link = currentLink;
    if (!logWarningChannel->activeTemplate)
        return;
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("%s X reply (%u bytes) of %s #%u from %s #%u for %s", kind, length,
                      xprotoRequestName(link->currentOpcode & 0xFF, link->currentOpcode >> 8),
                      currentClient->currentSequence & 0xFFFF,
                      link->realDisplay ? link->realDisplay->name : "(NULL)", wireGet16(reply + 2),
                      scrClientName(currentClient)));
}

static int passOddReply(const char *kind, uint8_t *reply, uint32_t length)
{
    logOddReply(kind, reply, length);
    xcoreReplySequence(reply);
    seqSendReply(reply, length, "bbsi");
    return 0;
}

int xcoreUnsupportedReply(uint8_t *reply, uint32_t length)
{
    return passOddReply("Unsupported", reply, length);
}

int xcoreUnexpectedReply(uint8_t *reply, uint32_t length)
{
    return passOddReply("Unexpected", reply, length);
}

// KeymapNotify carries key bits where other events have their sequence:
// mapping them would move the link's ring to a random entry.
static bool hasSequence(const uint8_t *event)
{
    return (event[0] & 0x7F) != 11;
}

int xcoreUnsupportedEvent(uint8_t *event)
{
    uint32_t length = 32;
    uint32_t type = event[0] & 0x7F;
    if (event[0] == 35) {
        length = (uint32_t)(32 + 4 * (uint64_t)wireGet32(event + 4));
        type = wireGet32(event + 8);
    }
    if (hasSequence(event)) {
        xproxyMapSequence(currentLink, wireGet16(event + 2));
        wirePut16(event + 2, currentClient->currentSequence);
    }
    if (currentClient->recordTypes[recordEvents])
        trellRecordEvent(event);
    if (logWarningChannel->activeTemplate)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("UNSUPPORTED event type %u, detail %u serial %u for %s: %s", type,
                          event[1], currentClient->currentSequence & 0xFFFF,
                          scrClientName(currentClient), unitHexText(event, length)));
    seqSendEvent(event, "bbs", 0);
    return 0;
}

int xcoreUnsupportedError(uint8_t *error)
{
    return xerrorCoreError(error);
}

// ---- Connection setup ----

static bool allLinksAnswered(const ProxyClient *client)
{
    for (uint32_t i = 0; i < client->linkCount; i++)
        if (client->links[i]->writer.state == 0)
            return false;
    return true;
}

static const char *linkDisplayName(const DisplayLink *link)
{
    return link && link->realDisplay ? link->realDisplay->name : "(NULL)";
}

// The reason of a refusal lies within the answer: Failed gives its length
// in byte 1, Authenticate only through the length of the additional data.
static uint32_t refusalReasonLength(const uint8_t *answer, uint32_t size)
{
    uint32_t length = answer[0] == 2 ? 4 * wireGet16(answer + 6) : answer[1];
    return length < size - 8 ? length : size - 8;
}

static void passRefusal(DisplayLink *link, ProxyClient *client, const uint8_t *answer,
                        uint32_t size)
{
    // The display's words, as the log's other outside texts, in one line.
    const char *reason =
        msgFormat("%.*s", (int)refusalReasonLength(answer, size), (const char *)answer + 8);
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("%s on display %s", msgSanitize(reason), linkDisplayName(link)));
    xprotoFailParse(&client->parser, "setup failed");
    scrCopyForClient(answer, size, "H-23", client);
}

// Why the display's id space cannot serve a client of the proxy, or NULL:
// the client's index is its row in the resource table, and row 0 holds the
// proxy's own ids.
static const char *idSpaceProblem(const DisplayLink *link, uint32_t base, uint32_t mask,
                                  uint32_t *shift, uint32_t *index)
{
    *shift = mask ? (uint32_t)(__builtin_popcount(mask) + __builtin_ctz(mask)) : 32;
    if (*shift > 31)
        return msgFormat("Resource-id mask 0x%x of display %s leaves no client index", mask,
                         linkDisplayName(link));
    *index = base >> *shift;
    if (*index == 0 || *index >= resRowCount)
        return msgFormat(
            "Resource-id base 0x%x of display %s gives client index %u, outside 1 to %u", base,
            linkDisplayName(link), *index, resRowCount - 1);
    return NULL;
}

// The client is told why and let go; it never started, so its leaving is
// no end of the last client. The link goes with it.
static void refuseClient(ProxyClient *client, const char *reason)
{
    logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", reason));
    core11SendSetupFailed(client, reason);
    client->active = 0;
    currentLink = NULL;
    xproxyStopClient(client, reason, 0);
}

// Steps of an accepted answer; false after the client was refused.
static bool noteIdSpace(DisplayLink *link, ProxyClient *client, const uint8_t *answer,
                        uint32_t size)
{
    uint32_t base = wireGet32(answer + 12), mask = wireGet32(answer + 16);
    uint32_t shift = 0, index = 0;
    const char *problem = idSpaceProblem(link, base, mask, &shift, &index);
    if (!problem && !resInitRow(index))
        problem = msgOutOfMemory(__FILE__, __LINE__);
    if (problem) {
        refuseClient(client, problem);
        return false;
    }
    link->resourceBase = base;
    link->resourceMask = mask;
    if (size >= 36) {
        proxyState->minKeycode = answer[34];
        proxyState->maxKeycode = answer[35];
    }
    proxyState->idMask = mask;
    proxyState->idShift = shift;
    client->index = index;
    if (logClients)
        logEmit(logXclientChannel, __FILE__, __LINE__, logFormat("Client #%u started", index));
    return true;
}

int xcoreNoteSetupAnswer(const uint8_t *answer, uint32_t size)
{
    DisplayLink *link = currentLink;
    ProxyClient *client = currentClient;
    client->active = 1;
    if (answer[0] != 1) {
        passRefusal(link, client, answer, size);
        return 0;
    }
    if (size < 20) {
        refuseClient(client, msgFormat("Setup answer of %u bytes from display %s", size,
                                       linkDisplayName(link)));
        return 0;
    }
    if (!noteIdSpace(link, client, answer, size))
        return 0;
    // Another link of the client refused: the client has its answer.
    if (client->parser.state == -1 && client->parser.message[0])
        return 0;
    return allLinksAnswered(client) ? 1 : 0;
}

// ---- The setup reply ----

static uint32_t setupReplyBound(uint32_t vendorLength)
{
    uint64_t bound = 40 + wirePad4(vendorLength) + 8 * (uint64_t)proxyState->pixmapFormatCount;
    for (const MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        bound +=
            48 + 8 * (uint64_t)proxyState->pixmapFormatCount + 32 * (uint64_t)screen->visualCount;
    return (uint32_t)bound;
}

static uint8_t *putFixedPart(uint8_t *reply, const ProxyClient *client, uint32_t vendorLength)
{
    reply[0] = 1;
    wirePut16(reply + 2, protocolMajorVersion);
    wirePut16(reply + 4, protocolMinorVersion);
    wirePut32(reply + 8, vendorRelease);
    wirePut32(reply + 12, client->index << proxyState->idShift);
    wirePut32(reply + 16, proxyState->idMask);
    wirePut32(reply + 20, proxyState->motionBufferSize);
    wirePut16(reply + 24, vendorLength);
    wirePut16(reply + 26, proxyState->maxRequestBytes / 4);
    reply[28] = (uint8_t)proxyState->metaScreenCount;
    reply[29] = (uint8_t)proxyState->pixmapFormatCount;
    reply[30] = (uint8_t)proxyImageTemplate.byte_order;
    reply[31] = (uint8_t)proxyImageTemplate.bitmap_bit_order;
    reply[32] = (uint8_t)proxyImageTemplate.bitmap_unit;
    reply[33] = (uint8_t)proxyImageTemplate.bitmap_pad;
    reply[34] = (uint8_t)proxyState->minKeycode;
    reply[35] = (uint8_t)proxyState->maxKeycode;
    memcpy(reply + 40, vendorText, vendorLength);
    uint8_t *p = reply + 40 + wirePad4(vendorLength);
    for (uint32_t i = 0; i < proxyState->pixmapFormatCount; i++, p += 8) {
        p[0] = proxyState->pixmapFormats[i].depth;
        p[1] = proxyState->pixmapFormats[i].bitsPerPixel;
        p[2] = proxyState->pixmapFormats[i].scanlinePad;
    }
    return p;
}

static uint32_t rootInputMasks(const MetaScreen *screen)
{
    uint32_t masks = 0;
    if (screen->rootWindow)
        for (const MaskEntry *entry = screen->rootWindow->selections; entry; entry = entry->next)
            masks |= entry->mask;
    return masks;
}

// One DEPTH with the screen's visuals of that depth (count of them), in
// their order.
static uint8_t *putDepth(uint8_t *p, const MetaScreen *screen, uint8_t depth, uint32_t count)
{
    uint8_t *header = p;
    header[0] = depth;
    wirePut16(header + 2, count);
    p += 8;
    for (uint32_t i = 0; count && i < screen->visualCount; i++) {
        const VisualRecord *visual = &screen->visuals[i];
        if (visual->depth != depth)
            continue;
        wirePut32(p, visual->visualId);
        p[4] = visual->visualClass;
        p[5] = visual->bitsPerRgb;
        wirePut16(p + 6, visual->colormapSize);
        // An emulated PseudoColor visual keeps its carrier's masks for the
        // pixel rules; clients see none, as for any indexed visual.
        bool masks = visual->visualClass >= TrueColor;
        wirePut32(p + 8, masks ? visual->redMask : 0);
        wirePut32(p + 12, masks ? visual->greenMask : 0);
        wirePut32(p + 16, masks ? visual->blueMask : 0);
        p += 24;
        count--;
    }
    return p;
}

// Every depth a pixmap can have is listed, with no visuals where the screen
// has none: Xlib takes the screen's depths as those a client may create,
// and a depth announced by a pixmap format alone would look forbidden. The
// root's depth comes first, as on the real server, then depth 1 and those
// of the pixmap formats in their order, then any further depth of a visual.
// Every setup reply comes here: the visuals are counted per depth first, so
// that only a depth that has any is searched for them.
static uint8_t *putDepths(uint8_t *p, const MetaScreen *screen, uint8_t *depthCount)
{
    bool listed[256] = {};
    uint32_t visuals[256] = {};
    for (uint32_t i = 0; i < screen->visualCount; i++)
        visuals[screen->visuals[i].depth]++;
    *depthCount = 0;
    auto put = [&](uint8_t depth) {
        if (listed[depth])
            return;
        listed[depth] = true;
        p = putDepth(p, screen, depth, visuals[depth]);
        ++*depthCount;
    };
    if (screen->rootVisual)
        put(screen->rootVisual->depth);
    put(1);
    for (uint32_t i = 0; i < proxyState->pixmapFormatCount; i++)
        put(proxyState->pixmapFormats[i].depth);
    for (uint32_t i = 0; i < screen->visualCount; i++)
        put(screen->visuals[i].depth);
    return p;
}

static uint8_t *putScreen(uint8_t *p, const MetaScreen *screen)
{
    const VisualRecord *rootVisual = screen->rootVisual;
    wirePut32(p, screen->rootId);
    wirePut32(p + 4, screen->defaultColormap);
    wirePut32(p + 8, screen->whitePixel);
    wirePut32(p + 12, screen->blackPixel);
    wirePut32(p + 16, rootInputMasks(screen));
    wirePut16(p + 20, screen->rectangle.width);
    wirePut16(p + 22, screen->rectangle.height);
    wirePut16(p + 24, (uint32_t)dispRound(screen->widthMM));
    wirePut16(p + 26, (uint32_t)dispRound(screen->heightMM));
    wirePut16(p + 28, screen->minInstalledMaps);
    wirePut16(p + 30, screen->maxInstalledMaps);
    wirePut32(p + 32, rootVisual ? rootVisual->visualId : 0);
    p[36] = screen->backingStore;
    p[37] = screen->saveUnders;
    p[38] = rootVisual ? rootVisual->depth : 0;
    return putDepths(p + 40, screen, &p[39]);
}

// Written straight into the client's OutBuffer: one reservation of an upper
// bound, cleared so that no byte the protocol leaves unused carries old
// output, and the surplus given back.
static void sendSetupReply(ProxyClient *client)
{
    uint32_t vendorLength = (uint32_t)strnlen(vendorText, sizeof vendorText - 1);
    uint32_t bound = setupReplyBound(vendorLength);
    uint8_t *reply = outbReserve(&client->output, bound);
    if (!reply) {
        xprotoFailParse(&client->parser, logOutOfMemory(__FILE__, __LINE__));
        return;
    }
    memset(reply, 0, bound);
    uint8_t *p = putFixedPart(reply, client, vendorLength);
    for (const MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        p = putScreen(p, screen);
    uint32_t length = (uint32_t)(p - reply);
    wirePut16(reply + 6, (length - 8) / 4);
    if (client->parser.swapped)
        swapByLayout("H-23", reply, reply + length);
    if (length < bound)
        outbRemove(reply + length, bound - length, &client->output);
    if (recordingCount != 0)
        trellClientStarted(client);
}

void xcoreSetupReply(const uint8_t *answer, uint32_t size)
{
    if (xcoreNoteSetupAnswer(answer, size))
        sendSetupReply(currentClient);
}

// ---- Names ----

const char *scrClientName(const ProxyClient *client)
{
    static char text[80];
    if (!client)
        return "no client";
    const char *name = client->wmClass[0] ? client->wmClass : client->wmName;
    bool local = !client->transport || client->transport->family == AF_UNIX;
    if (local) {
        if (name[0])
            snprintf(text, sizeof text, "%s", name);
        else
            snprintf(text, sizeof text, "client %u", client->index);
    } else if (name[0]) {
        snprintf(text, sizeof text, "%s@%s", name, xproxyClientHost(client));
    } else {
        snprintf(text, sizeof text, "client #%u@%s", client->index, xproxyClientHost(client));
    }
    return text;
}
