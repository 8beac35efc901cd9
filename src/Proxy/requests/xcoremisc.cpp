// Proxy/requests/xcoremisc.cpp - the core request handlers of cursors, extensions,
// input control, hosts and the rest (majors 93-119).
//
// Cursors are modelled so that the recorder can show them: a CreateCursor
// reads its pixmaps back after a round trip, a glyph cursor renders its
// glyphs. The extension answers come from the proxy's registry, which serves
// its own set under its own opcodes. Host access, access control, close-down
// modes and KillClient stay in the proxy; everything else is forwarded on
// the client's first DisplayLink.
#include <X11/Xlib.h>

#include "Proxy/xcore.h"
#include "Proxy/road/wire.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/displayutil.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"
#include "xhelpers/xfont.h"

#include <X11/Xproto.h>

#include <cstdlib>
#include <iterator>
#include <cstring>

namespace {

// ---- Shared steps ----

void tapState(const uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
}

void tapQuery(const uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, length);
}

void tapInput(const uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordInputControl))
        trellRecordInputControlRequest(request, length);
}

Head *firstHeadOf(MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

// An error found while answering, for the request the reply answers.
void replyError(uint8_t code, uint8_t major)
{
    uint8_t request[4] = {major, 0, 1, 0};
    core11SendXError(code, 0, request, 4, currentClient->currentSequence, NULL, currentClient);
}

// ---- Cursors ----

void setColour(XColor *colour, const uint8_t *rgb)
{
    colour->red = xcoreCard16(rgb);
    colour->green = xcoreCard16(rgb + 2);
    colour->blue = xcoreCard16(rgb + 4);
    colour->flags = DoRed | DoGreen | DoBlue;
}

// The pixmap's bits in the cursor layout (rows of whole bytes, the first
// pixel in the lowest bit); NULL when it cannot be read.
uint8_t *readBitmap(ProxyPixmap *pixmap)
{
    Head *head = firstHeadOf(pixmap->screen);
    XImage *image = head ? mainGetPixmapImage(pixmap, head) : NULL;
    if (!image)
        return NULL;
    uint32_t rowBytes = (pixmap->width + 7u) / 8u;
    uint8_t *bits = (uint8_t *)memCalloc((size_t)rowBytes * pixmap->height + 1, 1);
    if (!bits)
        return NULL;
    for (int y = 0; y < pixmap->height; y++)
        for (int x = 0; x < pixmap->width; x++)
            if (image->f.get_pixel(image, x, y) & 1)
                bits[(size_t)y * rowBytes + x / 8] |= (uint8_t)(1u << (x % 8));
    return bits;
}

struct CursorPixmaps {
    ProxyPixmap *source;
    ProxyPixmap *mask;          // NULL: none
};

// The checks of CreateCursor; false after the error.
bool checkCursorPixmaps(const uint8_t *request, uint32_t length, CursorPixmaps *pixmaps)
{
    uint32_t sourceId = xcoreCard32(request + 8), maskId = xcoreCard32(request + 12);
    ProxyPixmap *source = resLookupPixmap(sourceId);
    if (!source) {
        xprotoSendError(BadPixmap, sourceId, request, length, "invalid src pixmap");
        return false;
    }
    // A hot spot at the width or height is still on the cursor's edge.
    if (source->depth != 1 || xcoreCard16(request + 28) > source->width ||
        xcoreCard16(request + 30) > source->height) {
        xprotoSendError(BadMatch, 0, request, length, "bad src pixmap usage");
        return false;
    }
    ProxyPixmap *mask = maskId ? resLookupPixmap(maskId) : NULL;
    if (maskId && !mask) {
        xprotoSendError(BadPixmap, maskId, request, length, "invalid mask pixmap");
        return false;
    }
    if (mask && (mask->depth != 1 || mask->width != source->width ||
                 mask->height != source->height)) {
        xprotoSendError(BadMatch, 0, request, length, "invalid mask pixmap usage");
        return false;
    }
    pixmaps->source = source;
    pixmaps->mask = mask;
    return true;
}

bool badCursorId(uint32_t id, const uint8_t *request, uint32_t length)
{
    if (!resBadIdChoice(id))
        return false;
    xprotoSendError(BadIDChoice, id, request, length, NULL);
    return true;
}

// The bits of CreateCursor's pixmaps into the image. A source that cannot be
// read leaves the image without bits: the display still makes the cursor,
// so the client's cursor exists; only the recorder cannot show it.
void readCursorBits(CursorImage *image, const CursorPixmaps &pixmaps, uint32_t id)
{
    if (const char *problem = xproxySyncLink(currentClient->links[0]))
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", problem));
    image->image = readBitmap(pixmaps.source);
    if (!image->image) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Cursor 0x%x kept without its image: pixmap 0x%x cannot be read", id,
                          pixmaps.source->id));
        return;
    }
    if (!pixmaps.mask)
        return;
    image->mask = pixmaps.mask == pixmaps.source ? image->image : readBitmap(pixmaps.mask);
    if (!image->mask)
        logProblem("UNE", __FILE__, __LINE__);
}

int createCursor(uint8_t *request, uint32_t length)
{
    CursorPixmaps pixmaps = {};
    uint32_t id = xcoreCard32(request + 4);
    if (!checkCursorPixmaps(request, length, &pixmaps) || badCursorId(id, request, length))
        return 0;
    tapState(request, length);
    ProxyCursor *cursor = resNewCursor(id, 0);
    if (!cursor) {
        xprotoSendError(BadAlloc, 64, request, length, NULL);
        return 0;
    }
    CursorImage *image = &cursor->images[0];
    image->width = pixmaps.source->width;
    image->height = pixmaps.source->height;
    image->bitsPerPixel = 1;
    image->hotX = (int16_t)xcoreCard16(request + 28);
    image->hotY = (int16_t)xcoreCard16(request + 30);
    setColour(&image->foreground, request + 16);
    setColour(&image->background, request + 22);
    readCursorBits(image, pixmaps, id);
    if (!xcoreForward(request, length))
        resRemove(id, 0);
    return 0;
}

// The glyph fonts of CreateGlyphCursor; false after BadFont.
bool lookupGlyphFonts(const uint8_t *request, uint32_t length, ProxyFont **source,
                      ProxyFont **mask)
{
    uint32_t sourceId = xcoreCard32(request + 8), maskId = xcoreCard32(request + 12);
    *source = (ProxyFont *)xcoreLookup(sourceId, resKindFont, BadFont, request, length);
    if (!*source)
        return false;
    *mask = NULL;
    if (maskId)
        *mask = (ProxyFont *)xcoreLookup(maskId, resKindFont, BadFont, request, length);
    return !maskId || *mask;
}

// The glyph bitmaps into the image; false when they cannot be made.
bool renderGlyphCursor(const uint8_t *request, ProxyFont *source, ProxyFont *mask,
                       CursorImage *image)
{
    Head *head = firstHeadOf(proxyState->metaScreens);
    // The glyphs are drawn through the proxy's own connection under the
    // client's font ids, which the display must have opened first: also
    // when another id of the same font brought its information earlier.
    if (const char *problem = xproxySyncLink(currentClient->links[0]))
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", problem));
    if (!head || !head->display)
        return false;
    int width = 0, height = 0, hotX = 0, hotY = 0;
    char *sourceBits = NULL, *maskBits = NULL;
    if (!xfontGlyphCursor(head->display, xcoreCard32(request + 8), source->info,
                          xcoreCard16(request + 16), xcoreCard32(request + 12),
                          mask ? mask->info : NULL, xcoreCard16(request + 18), &width, &height,
                          &sourceBits, &maskBits, &hotX, &hotY))
        return false;
    image->width = (uint16_t)width;
    image->height = (uint16_t)height;
    image->bitsPerPixel = 1;
    image->hotX = (int16_t)hotX;
    image->hotY = (int16_t)hotY;
    image->image = (uint8_t *)sourceBits;
    image->mask = (uint8_t *)maskBits;
    return true;
}

int createGlyphCursor(uint8_t *request, uint32_t length)
{
    ProxyFont *source = NULL, *mask = NULL;
    uint32_t id = xcoreCard32(request + 4);
    if (!lookupGlyphFonts(request, length, &source, &mask) || badCursorId(id, request, length))
        return 0;
    tapState(request, length);
    CursorImage image = {};
    if (!renderGlyphCursor(request, source, mask, &image)) {
        xprotoSendError(BadValue, 0, request, length, NULL);
        return 0;
    }
    ProxyCursor *cursor = resNewCursor(id, 0);
    if (!cursor) {
        xrcCursorImageFree(&image);
        xprotoSendError(BadAlloc, 64, request, length, NULL);
        return 0;
    }
    setColour(&image.foreground, request + 20);
    setColour(&image.background, request + 26);
    cursor->images[0] = image;
    if (!xcoreForward(request, length))
        resRemove(id, 0);
    return 0;
}

int freeCursor(uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    if (!xcoreLookup(id, resKindCursor, BadCursor, request, length))
        return 0;
    tapState(request, length);
    if (xcoreForward(request, length))
        resRemove(id, 0);
    return 0;
}

int recolorCursor(uint8_t *request, uint32_t length)
{
    ProxyCursor *cursor = (ProxyCursor *)xcoreLookup(xcoreCard32(request + 4), resKindCursor,
                                                     BadCursor, request, length);
    if (!cursor)
        return 0;
    tapState(request, length);
    setColour(&cursor->images[0].foreground, request + 8);
    setColour(&cursor->images[0].background, request + 14);
    if (proxyState->pointerCursor == cursor) {
        // Looked up again, the recorder is told of the new colours.
        proxyState->pointerCursor = NULL;
        mainUpdatePointerWindow(0);
    }
    xcoreForward(request, length);
    return 0;
}

int queryBestSize(uint8_t *request, uint32_t length)
{
    tapQuery(request, length);
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), resKindWindow));
    return 0;
}

// ---- Extensions ----

// The pending data of a QueryExtension for a name the registry does not serve.
ExtensionRecord notServed;

int queryExtension(uint8_t *request, uint32_t length)
{
    uint32_t nameLength = xcoreCard16(request + 4);
    if (!xcoreCheckLength(request, length, 8 + xcorePad4(nameLength)))
        return 0;
    tapQuery(request, length);
    ExtensionRecord *record = extFindByName((const char *)request + 8, nameLength);
    if (xcoreForward(request, length))
        xcoreQueuePending(X_QueryExtension, record ? record : &notServed, NULL);
    return 0;
}

int queryExtensionReply(uint8_t *reply, uint32_t length)
{
    ExtensionRecord *record = (ExtensionRecord *)xcoreTakePending(X_QueryExtension);
    if (record && record != &notServed) {
        reply[8] = 1;
        reply[9] = record->major;
        reply[10] = record->firstEvent;
        reply[11] = record->firstError;
    } else {
        memset(reply + 8, 0, 4);
    }
    xcoreReplySequence(reply);
    seqSendReply(reply, length, "bbsibbbbiiiii");
    return 0;
}

int listExtensions(uint8_t *request, uint32_t length)
{
    tapQuery(request, length);
    xcoreForward(request, length);
    return 0;
}

int listExtensionsReply(uint8_t *, uint32_t)
{
    uint8_t *names = (uint8_t *)memAlloc(extListBufferSize);
    uint32_t bytes = 0;
    uint32_t count = names ? extListNames(names, &bytes) : 0;
    if (!names || !core11ReplyListExtensions(currentClient, count, names, bytes))
        replyError(BadAlloc, X_ListExtensions);
    free(names);
    return 0;
}

// ---- Keyboard and pointer ----

int changeKeyboardMapping(uint8_t *request, uint32_t length)
{
    uint32_t count = request[1], first = request[4];
    if (!xcoreCheckLength(request, length, 8 + 4 * (uint64_t)count * request[5]))
        return 0;
    tapState(request, length);
    if (logStepChannel->activeTemplate)
        logEmit(logStepChannel, __FILE__, __LINE__,
                logFormat("Keyboard mapping (%u..%u) changed by %s", first, first + count - 1,
                          scrClientName(currentClient)));
    xcoreForward(request, length);
    return 0;
}

// The pending value of GetKeyboardMapping: a set bit 16 keeps it from 0.
constexpr uintptr_t keyboardPendingMark = 1u << 16;

int getKeyboardMapping(uint8_t *request, uint32_t length)
{
    tapQuery(request, length);
    uintptr_t asked = keyboardPendingMark | (uintptr_t)request[4] << 8 | request[5];
    if (xcoreForward(request, length))
        xcoreQueuePending(X_GetKeyboardMapping, (void *)asked, NULL);
    return 0;
}

int getKeyboardMappingReply(uint8_t *reply, uint32_t length)
{
    uintptr_t asked = (uintptr_t)xcoreTakePending(X_GetKeyboardMapping);
    uint32_t perKeycode = reply[1];
    if (!asked) {
        xcoreReplySequence(reply);
        seqSendReply(reply, length, "bbsI");
        return 0;
    }
    // No keysyms per keycode means no keycodes, not a division by zero.
    uint32_t available = perKeycode ? (length - 32) / (4 * perKeycode) : 0;
    uint32_t *keysyms = (uint32_t *)memAlloc((size_t)available * perKeycode * 4 + 4);
    if (keysyms)
        memcpy(keysyms, reply + 32, (size_t)available * perKeycode * 4);
    if (!keysyms || !core11ReplyGetKeyboardMapping(currentClient, currentClient->currentSequence,
                                                   keysyms, perKeycode, available, asked & 0xFF))
        replyError(BadAlloc, X_GetKeyboardMapping);
    free(keysyms);
    return 0;
}

int changeKeyboardControl(uint8_t *request, uint32_t length)
{
    uint32_t bits = (uint32_t)__builtin_popcount(xcoreCard32(request + 4));
    if (!xcoreCheckLength(request, length, 8 + 4 * (uint64_t)bits))
        return 0;
    tapInput(request, length);
    xcoreForward(request, length);
    return 0;
}

int bell(uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordBell))
        trellRecordBellRequest(request, length);
    if (!noBell)
        xcoreForward(request, length);
    return 0;
}

int forwardQuery(uint8_t *request, uint32_t length)
{
    tapQuery(request, length);
    xcoreForward(request, length);
    return 0;
}

int changePointerControl(uint8_t *request, uint32_t length)
{
    tapInput(request, length);
    xcoreForward(request, length);
    return 0;
}

int setScreenSaver(uint8_t *request, uint32_t length)
{
    tapState(request, length);
    xcoreForward(request, length);
    return 0;
}

int forceScreenSaver(uint8_t *request, uint32_t length)
{
    tapState(request, length);
    xcoreForward(request, length);
    return 0;
}

int setPointerMapping(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 4 + xcorePad4(request[1])))
        return 0;
    tapInput(request, length);
    xcoreForward(request, length);
    return 0;
}

int setModifierMapping(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 4 + 8 * (uint64_t)request[1]))
        return 0;
    tapState(request, length);
    xcoreForward(request, length);
    return 0;
}

int rotateProperties(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 12 + 4 * (uint64_t)xcoreCard16(request + 8)))
        return 0;
    tapState(request, length);
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), resKindWindow));
    return 0;
}

// ---- Hosts and access control ----

int changeHosts(uint8_t *request, uint32_t length)
{
    uint32_t addressLength = xcoreCard16(request + 6);
    if (!xcoreCheckLength(request, length, 8 + xcorePad4(addressLength)))
        return 0;
    tapState(request, length);
    uint8_t mode = request[1];
    if (mode > 1) {
        xprotoSendError(BadValue, mode, request, length, NULL);
        return 0;
    }
    uint32_t errorValue = 0;
    uint32_t index = currentClient->index;
    int code = mode == 0
                   ? xproxyAddHost(index, request[4], (int)addressLength, request + 8, &errorValue)
                   : xproxyRemoveHost(index, request[4], (int)addressLength, request + 8,
                                      &errorValue);
    if (code)
        xprotoSendError((uint8_t)code, code == BadValue ? errorValue : 0, request, length, NULL);
    return 0;
}

int listHosts(uint8_t *request, uint32_t length)
{
    tapQuery(request, length);
    xcoreForward(request, length);
    return 0;
}

int listHostsReply(uint8_t *reply, uint32_t length)
{
    uint8_t *hosts = NULL;
    uint32_t count = 0, bytes = 0;
    int enabled = 0;
    if (xproxyListHosts(&hosts, &count, &bytes, &enabled) != 0) {
        logProblem("UNE", __FILE__, __LINE__);
        xcoreReplySequence(reply);
        seqSendReply(reply, length, "H-34");
        return 0;
    }
    if (!core11ReplyListHosts(currentClient, currentClient->currentSequence, enabled, count,
                              hosts, bytes))
        replyError(BadAlloc, X_ListHosts);
    free(hosts);
    return 0;
}

int setAccessControl(uint8_t *request, uint32_t length)
{
    tapState(request, length);
    if (request[1] > 1)
        xprotoSendError(BadValue, request[1], request, length, "invalid mode");
    else if (xproxySetAccessControl(currentClient->index, request[1]) != 0)
        xprotoSendError(BadAccess, 0, request, length, NULL);
    return 0;
}

int setCloseDownMode(uint8_t *request, uint32_t length)
{
    tapState(request, length);
    if (request[1] > 2)
        xprotoSendError(BadValue, request[1], request, length, "invalid mode");
    else
        currentClient->closeDownMode = request[1];
    return 0;
}

} // namespace

// ---- KillClient ----

// Rows of ids that belong to the proxy itself: row 0 (roots, default
// colormaps, Heads, visuals) and those of its own display connections.
static bool isOwnRow(uint32_t row)
{
    if (row == 0)
        return true;
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        for (Head *head = screen->heads; head; head = head->next)
            if (head->display &&
                (xmiscResourceBase(head->display) >> proxyState->idShift) == row)
                return true;
    return false;
}

// AllTemporary: the retained clients whose connection is gone end, then the
// rows kept by RetainTemporary.
static void killAllTemporary()
{
    for (ProxyClient *client = clientList, *next = NULL; client; client = next) {
        next = client->next;
        if (client->closeDownMode == 2 && !client->transport) {
            client->closeDownMode = 0;
            xproxyStopClient(client, "KillClient", 0);
        }
    }
    resFreeRetainedTemporary();
}

static void killOwnerOf(uint32_t id)
{
    ProxyClient *owner = xproxyClientOfId(id);
    if (!owner) {
        // The resources of a client that is gone: freed with no client current.
        ProxyClient *current = currentClient;
        currentClient = NULL;
        resFreeClient(id >> proxyState->idShift);
        currentClient = current;
    } else if (owner == currentClient) {
        xprotoFailParse(&owner->parser, "client killed");
    } else {
        owner->closeDownMode = 0;
        xproxyStopClient(owner, "KillClient", 0);
    }
}

static int killClient(uint8_t *request, uint32_t length)
{
    tapState(request, length);
    uint32_t id = xcoreCard32(request + 4);
    if (id == 0) {
        killAllTemporary();
        return 0;
    }
    // The proxy's own resources are no client's: a real server answers so
    // for its own, and freeing their row would take the roots from everyone.
    if (resLookupKind(id, NULL) == resKindNone || proxyState->idShift >= 32 ||
        isOwnRow(id >> proxyState->idShift)) {
        xprotoSendError(BadValue, id, request, length, NULL);
        return 0;
    }
    killOwnerOf(id);
    return 0;
}

namespace {

const CoreRequestRow otherRows[] = {
    {.major = X_CreateCursor, .name = "CreateCursor", .layout = "bbsiiissssssss",
     .length = exact(32), .handler = createCursor},
    {.major = X_CreateGlyphCursor, .name = "CreateGlyphCursor", .layout = "bbsiiissssssss",
     .length = exact(32), .handler = createGlyphCursor},
    {.major = X_FreeCursor, .name = "FreeCursor", .layout = "bbsi", .length = exact(8),
     .handler = freeCursor},
    {.major = X_RecolorCursor, .name = "RecolorCursor", .layout = "bbsissssss",
     .length = exact(20), .handler = recolorCursor},
    {.major = X_QueryBestSize, .name = "QueryBestSize", .layout = "bbsiss", .length = exact(12),
     .handler = queryBestSize, .replyLayout = "bbsiss"},
    {.major = X_QueryExtension, .name = "QueryExtension", .layout = "bbss", .length = atLeast(8),
     .handler = queryExtension, .replyLayout = "bbsi", .reply = queryExtensionReply},
    {.major = X_ListExtensions, .name = "ListExtensions", .layout = "bbs", .length = exact(4),
     .handler = listExtensions, .replyLayout = "bbsi", .reply = listExtensionsReply},
    {.major = X_ChangeKeyboardMapping, .name = "ChangeKeyboardMapping", .layout = "bbsbbsI",
     .length = atLeast(8), .handler = changeKeyboardMapping},
    {.major = X_GetKeyboardMapping, .name = "GetKeyboardMapping", .layout = "bbs",
     .length = exact(8), .handler = getKeyboardMapping, .replyLayout = "bbsiiiiiiiI",
     .reply = getKeyboardMappingReply},
    {.major = X_ChangeKeyboardControl, .name = "ChangeKeyboardControl", .layout = "bbsI",
     .length = atLeast(8), .handler = changeKeyboardControl},
    {.major = X_GetKeyboardControl, .name = "GetKeyboardControl", .layout = "bbs",
     .length = exact(4), .handler = forwardQuery, .replyLayout = "bbsiibbsss"},
    {.major = X_Bell, .name = "Bell", .layout = "bbs", .length = exact(4), .handler = bell},
    {.major = X_ChangePointerControl, .name = "ChangePointerControl", .layout = "bbssss",
     .length = exact(12), .handler = changePointerControl},
    {.major = X_GetPointerControl, .name = "GetPointerControl", .layout = "bbs",
     .length = exact(4), .handler = forwardQuery, .replyLayout = "bbsisss"},
    {.major = X_SetScreenSaver, .name = "SetScreenSaver", .layout = "bbsssbbs",
     .length = exact(12), .handler = setScreenSaver},
    {.major = X_GetScreenSaver, .name = "GetScreenSaver", .layout = "bbs", .length = exact(4),
     .handler = forwardQuery, .replyLayout = "bbsiss"},
    {.major = X_ChangeHosts, .name = "ChangeHosts", .layout = "bbsbbs", .length = atLeast(8),
     .handler = changeHosts},
    {.major = X_ListHosts, .name = "ListHosts", .layout = "bbs", .length = exact(4),
     .handler = listHosts, .replyLayout = "H-34", .reply = listHostsReply},
    {.major = X_SetAccessControl, .name = "SetAccessControl", .layout = "bbs",
     .length = exact(4), .handler = setAccessControl},
    {.major = X_SetCloseDownMode, .name = "SetCloseDownMode", .layout = "bbs",
     .length = exact(4), .handler = setCloseDownMode},
    {.major = X_KillClient, .name = "KillClient", .layout = "bbsi", .length = exact(8),
     .handler = killClient},
    {.major = X_RotateProperties, .name = "RotateProperties", .layout = "bbsissI",
     .length = atLeast(12), .handler = rotateProperties},
    {.major = X_ForceScreenSaver, .name = "ForceScreenSaver", .layout = "bbs",
     .length = exact(4), .handler = forceScreenSaver},
    {.major = X_SetPointerMapping, .name = "SetPointerMapping", .layout = "bbs",
     .length = atLeast(4), .handler = setPointerMapping, .replyLayout = "bbsi"},
    {.major = X_GetPointerMapping, .name = "GetPointerMapping", .layout = "bbs",
     .length = exact(4), .handler = forwardQuery, .replyLayout = "bbsi"},
    {.major = X_SetModifierMapping, .name = "SetModifierMapping", .layout = "bbs",
     .length = atLeast(4), .handler = setModifierMapping, .replyLayout = "bbsi"},
    {.major = X_GetModifierMapping, .name = "GetModifierMapping", .layout = "bbs",
     .length = exact(4), .handler = forwardQuery, .replyLayout = "bbsi"},
};

} // namespace

void xcoreInstallOtherHandlers()
{
    xcoreStoreCoreRows(otherRows, std::size(otherRows));
}
