// Proxy/xcore.cpp - ProxyState, the core defaults of the dispatch tables and
// the bookkeeping of a link's setup answer.
//
// The core request handlers of the screen model are not here yet: every core
// major holds the unsupported-request default (a BadRequest the client can
// see) until they are stored, and slot 127 of the reply table carries the
// round-trip markers of the links.
#include "Proxy/xcore.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/sequence.h"
#include "Proxy/xmain.h"
#include "Proxy/xproto.h"
#include "runtime/logging.h"
#include "runtime/system.h"
#include "runtime/units.h"

#include <cstdio>
#include <cstring>

static ProxyState theProxyState;
ProxyState *proxyState = &theProxyState;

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

static const char *const coreErrorNames[18] = {
    NULL, "BadRequest", "BadValue", "BadWindow", "BadPixmap", "BadAtom", "BadCursor",
    "BadFont", "BadMatch", "BadDrawable", "BadAccess", "BadAlloc", "BadColor", "BadGC",
    "BadIDChoice", "BadName", "BadLength", "BadImplementation",
};

static uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put16(uint8_t *p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
}

// ---- Set-up ----

void xcoreSetCoreHandlers(uint8_t major, RequestHandler *request, ReplyHandler *reply)
{
    for (uint32_t k = 0; k < 256; k++) {
        proxyState->requestHandlers[major + 256 * k] = request;
        proxyState->replyHandlers[major + 256 * k] = reply;
    }
}

void xcoreInit()
{
    ProxyState *state = proxyState;
    state->maxRequestBytes = 262140;
    state->maxBigRequestBytes = 0xFFFFFFFFu;
    state->idMask = 0xFFFFF;
    state->idShift = 20;
    state->idMaskKnown = 0;
    for (uint32_t major = 0; major < 256; major++) {
        bool invalid = major == 0 || (major >= 120 && major <= 126);
        xcoreSetCoreHandlers((uint8_t)major, invalid ? xcoreInvalidRequest : xcoreUnsupportedRequest,
                             major < 128 ? xcoreUnexpectedReply : xcoreUnsupportedReply);
        if (major < 128)
            state->requestNames[major] = coreRequestNames[major];
    }
    for (uint32_t k = 0; k < 256; k++)
        state->replyHandlers[pendingMarker + 256 * k] = xproxyMarkerReply;
    memset(state->extensionRequestNames, 0, sizeof state->extensionRequestNames);
    for (uint32_t code = 0; code < xcoreEventSlots; code++) {
        state->eventHandlers[code] = xcoreUnsupportedEvent;
        state->eventLayouts[code] = "";
        state->errorHandlers[code] = xcoreUnsupportedError;
        state->errorNames[code] = code >= 1 && code <= 17 ? coreErrorNames[code] : "Unsupported";
    }
    state->setupReplyHandler = xcoreSetupReply;
}

// ---- Default handlers ----

int xcoreInvalidRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    xprotoSendError(1, request[0], request, length, "invalid request");
    return 0;
}

int xcoreUnsupportedRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    xprotoSendError(1, request[1], request, length, "unsupported");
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
                      get16(reply + 2), scrClientName(currentClient)));
}

static int passOddReply(const char *kind, uint8_t *reply, uint32_t length)
{
    logOddReply(kind, reply, length);
    put16(reply + 2, currentClient->currentSequence);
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
        length = (uint32_t)(32 + 4 * (uint64_t)get32(event + 4));
        type = get32(event + 8);
    }
    if (hasSequence(event)) {
        xproxyMapSequence(currentLink, get16(event + 2));
        put16(event + 2, currentClient->currentSequence);
    }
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
    xproxyMapSequence(currentLink, get16(error + 2));
    put16(error + 2, currentClient->currentSequence);
    error[10] = xproxyErrorMajor(error[10]);
    uint32_t bad = get32(error + 4);
    xprotoLogXError(error, bad < 1000 ? "Unsupported #%u (%u)" : "Unsupported #%u (0x%x)",
                    error[1], bad);
    seqSendError(error, "bbsis");
    return 0;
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
    link->resourceBase = get32(answer + 12);
    link->resourceMask = get32(answer + 16);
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
