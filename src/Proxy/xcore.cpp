// Proxy/xcore.cpp - ProxyState, the core handlers and defaults of the
// dispatch tables, the shared steps of request and reply handlers, and the
// bookkeeping of a link's setup answer.
//
// The request handlers of majors 1-119 belong to the request families of the
// screen model; until a family is stored here its majors keep the
// unsupported default (a BadRequest the client can see), while the replies of
// the 40 core requests that have one already pass through xcorePassReply, so
// that a client of the other byte order gets them converted.
#include "Proxy/xcore.h"
#include "Proxy/wire.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/resource.h"
#include "Proxy/sequence.h"
#include "Proxy/xmain.h"
#include "Proxy/xerror.h"
#include "Proxy/xproto.h"
#include "Xext/byteswap.h"
#include "Xext/trell.h"
#include "runtime/logging.h"
#include "runtime/system.h"
#include "runtime/units.h"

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

static const char *const coreRequestNames[128] = {
    "InvalidRequest", "CreateWindow", "ChangeWindowAttributes", "GetWindowAttributes",
    "DestroyWindow", "DestroySubwindows", "ChangeSaveSet", "ReparentWindow", "MapWindow",
    "MapSubwindows", "UnmapWindow", "UnmapSubwindows", "ConfigureWindow", "CirculateWindow",
    "GetGeometry", "QueryTree", "InternAtom", "GetAtomName", "ChangeProperty",
    "DeleteProperty", "GetProperty", "ListProperties", "SetSelectionOwner",
    "GetSelectionOwner", "ConvertSelection", "SendEvent", "GrabPointer", "UngrabPointer",
    "GrabButton", "UngrabButton", "ChangeActivePointerGrab", "GrabKeyboard",
    "UngrabKeyboard", "GrabKey", "UngrabKey", "AllowEvents", "GrabServer", "UngrabServer",
    "QueryPointer", "GetMotionEvents", "TranslateCoords", "WarpPointer", "SetInputFocus",
    "GetInputFocus", "QueryKeymap", "OpenFont", "CloseFont", "QueryFont",
    "QueryTextExtents", "ListFonts", "ListFontsWithInfo", "SetFontPath", "GetFontPath",
    "CreatePixmap", "FreePixmap", "CreateGC", "ChangeGC", "CopyGC", "SetDashes",
    "SetClipRectangles", "FreeGC", "ClearArea", "CopyArea", "CopyPlane", "PolyPoint",
    "PolyLine", "PolySegment", "PolyRectangle", "PolyArc", "FillPoly", "PolyFillRectangle",
    "PolyFillArc", "PutImage", "GetImage", "PolyText8", "PolyText16", "ImageText8",
    "ImageText16", "CreateColormap", "FreeColormap", "CopyColormapAndFree",
    "InstallColormap", "UninstallColormap", "ListInstalledColormaps", "AllocColor",
    "AllocNamedColor", "AllocColorCells", "AllocColorPlanes", "FreeColors", "StoreColors",
    "StoreNamedColor", "QueryColors", "LookupColor", "CreateCursor", "CreateGlyphCursor",
    "FreeCursor", "RecolorCursor", "QueryBestSize", "QueryExtension", "ListExtensions",
    "ChangeKeyboardMapping", "GetKeyboardMapping", "ChangeKeyboardControl",
    "GetKeyboardControl", "Bell", "ChangePointerControl", "GetPointerControl",
    "SetScreenSaver", "GetScreenSaver", "ChangeHosts", "ListHosts", "SetAccessControl",
    "SetCloseDownMode", "KillClient", "RotateProperties", "ForceScreenSaver",
    "SetPointerMapping", "GetPointerMapping", "SetModifierMapping", "GetModifierMapping",
    "InvalidRequest", "InvalidRequest", "InvalidRequest", "InvalidRequest",
    "InvalidRequest", "InvalidRequest", "InvalidRequest", "NoOperation",
};




// ---- Tables ----

// The core requests that have a reply; every other core request must not
// get one.
static const uint8_t repliedMajors[] = {
    3,  14, 15, 16, 17, 20, 21, 23, 26, 31, 38,  39,  40,  43,  44,  47,  48,  49,  50,  52,
    73, 83, 84, 85, 86, 87, 91, 92, 97, 98, 99, 101, 103, 106, 108, 110, 116, 117, 118, 119,
};

// Reply layouts by major (Xproto.h); the pads after the fixed fields are
// converted as words so that an array at byte 32 is reached.
static const char *coreReplyLayout(uint32_t major)
{
    switch (major) {
    case 3: return "bbsiisbbiibbbbiiis";
    case 14: return "bbsiisssss";
    case 15: return "bbsiiissiiiI";
    case 16: case 23: case 43: return "bbsii";
    case 17: case 49: case 52: return "bbsis";
    case 21: case 83: case 86: case 87: return "bbsissiiiiiI";
    case 38: return "bbsiiisssss";
    case 39: return "bbsiiiiiii[iss]";
    case 40: return "bbsiiss";
    case 47: return "H-36";
    case 48: return "bbsissssiii";
    case 50: return "H-35";
    case 73: return "bbsii";
    case 84: return "bbsissssi";
    case 85: return "bbsiissssss";
    case 91: return "bbsissiiiiiS";
    case 92: return "bbsissssss";
    case 97: case 108: return "bbsiss";
    case 101: return "bbsiiiiiiiI";
    case 103: return "bbsiibbsss";
    case 106: return "bbsisss";
    case 110: return "H-34";
    default: return "bbsi";
    }
}

const char *xcoreReplyLayout(const uint8_t *reply, uint32_t major)
{
    if (major != 20)
        return coreReplyLayout(major);
    switch (reply[1]) { // GetProperty: the data's unit is the format
    case 16: return "bbsiiiiiiiS";
    case 32: return "bbsiiiiiiiI";
    default: return "bbsiiii";
    }
}

// Layouts of the core events (types 2-34).
static const char *const coreEventLayouts[35] = {
    "", "", "bbsiiiisssss", "bbsiiiisssss", "bbsiiiisssss", "bbsiiiisssss", "bbsiiiisssss",
    "bbsiiiisssss", "bbsiiiisssss", "bbsi", "bbsi", "", "bbsisssss", "bbsissssss", "bbsis",
    "bbsi", "bbsiisssss", "bbsii", "bbsii", "bbsii", "bbsii", "bbsiiiss", "bbsiiisssss",
    "bbsiiissssss", "bbsiiss", "bbsiss", "bbsiii", "bbsiii", "bbsiii", "bbsiii", "bbsiiiiii",
    "bbsiiiii", "bbsii", "H2", "bbs",
};

// ---- Set-up ----

void xcoreSetCoreHandlers(uint8_t major, RequestHandler *request, ReplyHandler *reply)
{
    for (uint32_t k = 0; k < 256; k++) {
        proxyState->requestHandlers[major + 256 * k] = request;
        proxyState->replyHandlers[major + 256 * k] = reply;
    }
}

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
        state->requestNames[major] = coreRequestNames[major];
    }
    for (uint8_t major : repliedMajors)
        for (uint32_t k = 0; k < 256; k++)
            state->replyHandlers[major + 256 * k] = xcorePassReply;
    xcoreSetCoreHandlers(127, xcoreNoOperation, xproxyMarkerReply);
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
        state->eventLayouts[code] = code >= 2 && code <= 34 ? coreEventLayouts[code] : "";
        bool core = code >= 1 && code <= 17;
        state->errorHandlers[code] = core ? xerrorCoreError : xcoreUnsupportedError;
        state->errorNames[code] = core ? xerrorCoreName(code) : "Unsupported";
    }
}

void xcoreInit()
{
    initLimits(proxyState);
    initRequests(proxyState);
    initEventsAndErrors(proxyState);
    proxyState->setupReplyHandler = xcoreSetupReply;
}

// ---- Steps of a request handler ----

uint16_t xcoreCard16(const uint8_t *field)
{
    uint16_t value;
    memcpy(&value, field, sizeof value);
    return value;
}

uint32_t xcoreCard32(const uint8_t *field)
{
    uint32_t value;
    memcpy(&value, field, sizeof value);
    return value;
}

static void swapRequest(uint8_t *request, uint32_t length, const char *layout)
{
    if (currentClient->parser.swapped)
        swapByLayout(layout, request, request + length);
}

bool xcoreBeginFixed(uint8_t *request, uint32_t length, uint32_t size, const char *layout)
{
    currentClient->requestCount++;
    // Checked before the swap: a layout longer than the request would read
    // the client's next request.
    if (length != size) {
        xprotoSendError(16, length, request, length, NULL);
        return false;
    }
    swapRequest(request, length, layout);
    return true;
}

bool xcoreBeginVariable(uint8_t *request, uint32_t length, uint32_t minimum,
                        const char *layout)
{
    currentClient->requestCount++;
    if (length < minimum) {
        xprotoSendError(16, length, request, length, NULL);
        return false;
    }
    swapRequest(request, length, layout);
    return true;
}

bool xcoreCheckLength(const uint8_t *request, uint32_t length, uint64_t expected)
{
    if (length == expected)
        return true;
    xprotoSendError(16, length, request, length, NULL);
    return false;
}

bool xcoreRecords(RecordClass recordClass)
{
    return currentClient->recordTypes[recordClass] != 0;
}

void *xcoreLookup(uint32_t id, uint32_t kind, uint8_t errorCode, const uint8_t *request,
                  uint32_t length)
{
    void *object = resLookup(id, kind);
    if (!object)
        xprotoSendError(errorCode, id, request, length, NULL);
    return object;
}

uint8_t *xcoreForward(const uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    uint8_t *copy = client->linkCount ? xproxyForwardRequest(request, length, client->links[0])
                                      : NULL;
    if (!copy)
        xprotoSendError(11, 0, request, length, NULL);
    return copy;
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
    seqSendReply(reply, length, xcoreReplyLayout(reply, currentLink->currentOpcode & 0xFF));
    return 0;
}

// ---- Default handlers ----

int xcoreInvalidRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    xprotoSendError(1, request[0], request, length, "invalid request");
    return 0;
}

int xcoreUnsupportedRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    xprotoSendError(1, request[1], request, length, "unsupported");
    return 0;
}

int xcoreNoOperation(uint8_t *request, uint32_t length)
{
    xcoreBeginVariable(request, length, 4, "bbs");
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
                      link->realDisplay ? link->realDisplay->name : "(NULL)",
                      wireGet16(reply + 2), scrClientName(currentClient)));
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

static void noteIdSpace(DisplayLink *link, ProxyClient *client, const uint8_t *answer)
{
    link->resourceBase = wireGet32(answer + 12);
    link->resourceMask = wireGet32(answer + 16);
    if (!proxyState->idMaskKnown && link->resourceMask) {
        uint32_t mask = link->resourceMask;
        proxyState->idMask = mask;
        proxyState->idShift = (uint32_t)(__builtin_popcount(mask) + __builtin_ctz(mask));
        proxyState->idMaskKnown = 1;
    }
    if (proxyState->idShift < 32)
        client->index = link->resourceBase >> proxyState->idShift;
}

int xcoreNoteSetupAnswer(const uint8_t *answer, uint32_t size)
{
    DisplayLink *link = currentLink;
    ProxyClient *client = currentClient;
    client->active = 1;
    if (answer[0] == 1 && size >= 20) {
        noteIdSpace(link, client, answer);
        return allLinksAnswered(client) ? 1 : 0;
    }
    uint32_t reasonLength = answer[1] <= size - 8 ? answer[1] : size - 8;
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("%.*s on display %s", (int)reasonLength, (const char *)answer + 8,
                      link->realDisplay ? link->realDisplay->name : "(NULL)"));
    xprotoFailParse(&client->parser, "setup failed");
    scrCopyForClient(answer, size, "bbsss", client);
    return 0;
}

void xcoreSetupReply(const uint8_t *answer, uint32_t size)
{
    if (!xcoreNoteSetupAnswer(answer, size))
        return;
    static const char missing[] = "The proxy's screen model is not built yet";
    core11SendSetupFailed(currentClient, missing);
    xprotoFailParse(&currentClient->parser, missing);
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
