// Proxy/requests/xcorefont.cpp - the core request handlers of fonts, the font path and
// pixmaps (majors 45-54).
//
// Fonts are opened once per name: every id that opens a name already open
// (compared without case) shares its ProxyFont, which the proxy loads on its
// own connection the first time. The proxy keeps the font path it last sent,
// so a SetFontPath that would change nothing never reaches the display.
// Pixmaps are reference-counted by the records that use them: a FreePixmap
// only drops the id, and the display frees the pixmap when its last user
// lets it go (resReleasePixmap).
#include "Proxy/xcore.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/trell/trell.h"
#include "runtime/memory.h"
#include "runtime/strings.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

DisplayLink *firstLink()
{
    return currentClient->linkCount ? currentClient->links[0] : NULL;
}

// The display must forget nothing the model keeps: a creation it refuses
// takes the id out of the model again when its error comes back.
void queueUndoCreate(uint32_t id)
{
    xcoreQueuePending(pendingUndoCreate, reinterpret_cast<void *>(uintptr_t(id)), NULL);
}

// ---- OpenFont, CloseFont ----

const char *firstHeadName()
{
    const MetaScreen *screen = proxyState->metaScreens;
    return scrHeadName(screen ? screen->heads : NULL);
}

// A new ProxyFont loaded from the display; NULL after the error was sent.
ProxyFont *loadFont(const uint8_t *request, uint32_t length, const char *name, uint32_t nameLength)
{
    ProxyFont *font = resNewFont(name, nameLength);
    if (!font) {
        xprotoSendError(BadAlloc, nameLength, request, length, NULL);
        return NULL;
    }
    if (!strArgvCopy(&font->fontPath.count, &font->fontPath.strings, currentFontPath.count,
                     currentFontPath.strings)) {
        resReleaseFont(font, 0);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return NULL;
    }
    font->info = xmainLoadQueryFont(firstLink(), name);
    if (!font->info) {
        resReleaseFont(font, 0);
        // The display names the font id the name was to get.
        xprotoSendError(BadName, xcoreCard32(request + 4), request, length,
                        msgFormat("No font '%s' on %s", msgEllipsis(msgSanitize(name), 200),
                                  firstHeadName()));
        return NULL;
    }
    return font;
}

// The shared font of the name, or a new one; NULL after the error was sent.
ProxyFont *findOrLoadFont(const uint8_t *request, uint32_t length, uint32_t id)
{
    uint32_t nameLength = xcoreCard16(request + 8);
    char *name = strDupN(reinterpret_cast<const char *>(request + 12), nameLength);
    if (!name) {
        xprotoSendError(BadAlloc, nameLength, request, length, NULL);
        return NULL;
    }
    // A NUL ends the name, as it does for the display, which opens the
    // font named by what stands in front of it.
    nameLength = uint32_t(strlen(name));
    ProxyFont *font = resFindFontByName(name);
    if (font) {
        resRefFont(font, id);
    } else if ((font = loadFont(request, length, name, nameLength)) != NULL) {
        font->firstId = id;
    }
    free(name);
    return font;
}

int openFont(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 12 + xcorePad4(xcoreCard16(request + 8))))
        return 0;
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    uint32_t id = xcoreCard32(request + 4);
    if (resBadIdChoice(id)) {
        xprotoSendError(BadIDChoice, id, request, length, NULL);
        return 0;
    }
    ProxyFont *font = findOrLoadFont(request, length, id);
    if (!font)
        return 0;
    if (!resAdd(id, resKindFont, font)) { // the table let the font go
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    if (!xcoreForward(request, length)) {
        resRemove(id, resKindNone);
        return 0;
    }
    queueUndoCreate(id);
    return 0;
}

int closeFont(uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordDrawing))
        trellRecordGraphicsRequest(request, length);
    uint32_t id = xcoreCard32(request + 4);
    if (!xcoreLookup(id, resKindFont, BadFont, request, length))
        return 0;
    if (xcoreForward(request, length))
        resRemove(id, resKindNone);
    return 0;
}

// ---- Queries ----

void recordQuery(const uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, length);
}

// QueryFont, GetFontPath and QueryTextExtents, whose string of CHAR2Bs is
// bytes (the odd-length flag rides in byte 1).
int forwardQuery(uint8_t *request, uint32_t length)
{
    recordQuery(request, length);
    xcoreForward(request, length);
    return 0;
}

// ListFonts and ListFontsWithInfo: the pattern follows the 8-byte header.
int listFonts(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 8 + xcorePad4(xcoreCard16(request + 6))))
        return 0;
    recordQuery(request, length);
    xcoreForward(request, length);
    return 0;
}

// ---- SetFontPath ----

// The bytes the count's STRs take, or 0 when one runs past the end.
uint64_t strListBytes(const uint8_t *list, uint32_t size, uint32_t count)
{
    uint64_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (at >= size || at + 1 + list[at] > size)
            return 0;
        at += 1 + uint64_t(list[at]);
    }
    return at;
}

// The STRs of the request, which must fill it exactly; false after the error.
bool unpackFontPath(const uint8_t *request, uint32_t length, ArgVector *path)
{
    uint32_t count = xcoreCard16(request + 4);
    uint64_t bytes = strListBytes(request + 8, length - 8, count);
    if ((count && !bytes) || 8 + xcorePad4(bytes) != length) {
        xprotoSendError(BadLength, length, request, length, NULL);
        return false;
    }
    *path = ArgVector{};
    if (!count)
        return true;
    path->count = int(count);
    path->strings = xprotoUnpackStrList(request + 8, length - 8, count);
    if (!path->strings) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return false;
    }
    return true;
}

int setFontPath(uint8_t *request, uint32_t length)
{
    ArgVector next;
    if (!unpackFontPath(request, length, &next))
        return 0;
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    // An empty list asks for the default path.
    const ArgVector *path = next.count ? &next : &defaultFontPath;
    if (strArgvEqual(path->count, path->strings, currentFontPath.count, currentFontPath.strings)) {
        strArgvFree(next.count, next.strings); // the display has this path already
        return 0;
    }
    if (!next.count &&
        !strArgvCopy(&next.count, &next.strings, defaultFontPath.count, defaultFontPath.strings)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    // Taken only once it went out, so the model never holds a path the
    // display was not sent.
    if (!xcoreForward(request, length)) {
        strArgvFree(next.count, next.strings);
        return 0;
    }
    strArgvFree(currentFontPath.count, currentFontPath.strings);
    currentFontPath = next;
    currentClient->fontPathSequence = uint16_t(currentClient->requestCount);
    return 0;
}

// ---- CreatePixmap, FreePixmap ----

// The window a drawable of the looked-up kind draws on, NULL for a pixmap.
ProxyWindow *windowOfDrawable(uint32_t kind, void *object)
{
    switch (kind) {
    case resKindWindow: return static_cast<ProxyWindow *>(object);
    case resKindDbeBackBuffer: return static_cast<DbeBackBuffer *>(object)->window;
    case resKindMbufBuffer: return static_cast<MbufImageBuffer *>(object)->window;
    default: return NULL;
    }
}

bool knownDepth(uint32_t depth)
{
    for (uint32_t i = 0; i < proxyState->pixmapFormatCount; i++)
        if (proxyState->pixmapFormats[i].depth == depth)
            return true;
    return false;
}

// The visual of the drawable the pixmap is made for, at equal depth (else
// NULL); false when the looked-up id is no drawable.
bool drawableVisual(uint8_t depth, VisualRecord **visual)
{
    ProxyClient *client = currentClient;
    *visual = NULL;
    if (client->lookupKind == resKindPixmap) {
        auto *pixmap = static_cast<ProxyPixmap *>(client->lookupObject);
        *visual = pixmap->depth == depth ? pixmap->visual : NULL;
        return true;
    }
    ProxyWindow *window = windowOfDrawable(client->lookupKind, client->lookupObject);
    if (window)
        *visual = window->depth == depth ? window->visual : NULL;
    return window != NULL;
}

// A pixmap of another depth than its drawable's: when the screen's visuals
// of that depth are all emulated, the first of them, so that the pixmap is
// made at its carrier's depth and the windows of the visual can use it.
VisualRecord *emulatedVisualOfDepth(const MetaScreen *screen, uint32_t depth)
{
    VisualRecord *emulated = NULL;
    for (uint32_t i = 0; screen && i < screen->visualCount; i++) {
        VisualRecord *visual = &screen->visuals[i];
        if (visual->depth != depth)
            continue;
        if (!pixEmulatedVisual(visual))
            return NULL;
        if (!emulated)
            emulated = visual;
    }
    return emulated;
}

// The refusals of CreatePixmap after the drawable; false after the error.
bool pixmapAccepted(const uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    const char *field = NULL;
    uint32_t bad = 0;
    if (resBadIdChoice(id)) {
        xprotoSendError(BadIDChoice, id, request, length, NULL);
        return false;
    }
    if (xcoreCard16(request + 12) == 0) {
        field = "width";
    } else if (xcoreCard16(request + 14) == 0) {
        field = "height";
    } else if (!knownDepth(request[1])) {
        field = "depth";
        bad = request[1];
    }
    if (field)
        xprotoSendError(BadValue, bad, request, length, field);
    return field == NULL;
}

// The pixmap of the request, entered in the model; NULL after the error.
ProxyPixmap *addPixmap(const uint8_t *request, uint32_t length, VisualRecord *visual)
{
    auto *pixmap = static_cast<ProxyPixmap *>(memCalloc(1, sizeof(ProxyPixmap)));
    if (pixmap) {
        pixmap->id = xcoreCard32(request + 4);
        pixmap->width = xcoreCard16(request + 12);
        pixmap->height = xcoreCard16(request + 14);
        pixmap->depth = request[1];
        pixmap->screen = static_cast<MetaScreen *>(currentClient->lookupScreen);
        pixmap->visual = visual;
        pixmap->creator = currentClient;
    }
    if (!pixmap || !resAdd(pixmap->id, resKindPixmap, pixmap)) { // the table let it go
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return NULL;
    }
    return pixmap;
}

// An emulated visual's pixmaps live at its carrier's depth on the display.
uint8_t displayDepth(const ProxyPixmap *pixmap)
{
    const VisualRecord *visual = pixmap->visual;
    if (!visual)
        return uint8_t(pixmap->depth);
    return visual->carrierVisualId ? visual->carrierDepth : visual->depth;
}

int createPixmap(uint8_t *request, uint32_t length)
{
    uint32_t drawable = xcoreCard32(request + 8);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    if (xcoreRecords(recordDrawing))
        trellRecordDrawableRequest(request, length);
    VisualRecord *visual;
    if (!drawableVisual(request[1], &visual)) {
        xprotoSendError(BadDrawable, drawable, request, length, NULL);
        return 0;
    }
    if (!visual)
        visual = emulatedVisualOfDepth(screen, request[1]);
    ProxyPixmap *pixmap = NULL;
    if (!pixmapAccepted(request, length) || !(pixmap = addPixmap(request, length, visual)))
        return 0;
    uint8_t *copy = xcoreForward(request, length);
    if (!copy) {
        resRemove(pixmap->id, resKindNone);
        return 0;
    }
    copy[1] = displayDepth(pixmap);
    uint32_t mapped = xproxyMapDrawable(drawable, screen ? screen->heads : NULL);
    memcpy(copy + 8, &mapped, sizeof mapped);
    queueUndoCreate(pixmap->id);
    return 0;
}

int freePixmap(uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    resLookupDrawable(currentClient, id);
    if (xcoreRecords(recordDrawing))
        trellRecordDrawableRequest(request, length);
    // The display frees it with its last reference (resReleasePixmap).
    if (xcoreLookup(id, resKindPixmap, BadPixmap, request, length))
        resRemove(id, resKindNone);
    return 0;
}

const CoreRequestRow fontRows[] = {
    {.major = X_OpenFont,
     .name = "OpenFont",
     .layout = "bbsis",
     .length = atLeast(12),
     .handler = openFont},
    {.major = X_CloseFont,
     .name = "CloseFont",
     .layout = "bbsi",
     .length = exact(8),
     .handler = closeFont},
    {.major = X_QueryFont,
     .name = "QueryFont",
     .layout = "bbsi",
     .length = exact(8),
     .handler = forwardQuery,
     .replyLayout = "H-36"},
    {.major = X_QueryTextExtents,
     .name = "QueryTextExtents",
     .layout = "bbsi",
     .length = atLeast(8),
     .handler = forwardQuery,
     .replyLayout = "bbsissssiii"},
    {.major = X_ListFonts,
     .name = "ListFonts",
     .layout = "bbsss",
     .length = atLeast(8),
     .handler = listFonts,
     .replyLayout = "bbsis"},
    {.major = X_ListFontsWithInfo,
     .name = "ListFontsWithInfo",
     .layout = "bbsss",
     .length = atLeast(8),
     .handler = listFonts,
     .replyLayout = "H-35"},
    {.major = X_SetFontPath,
     .name = "SetFontPath",
     .layout = "bbss",
     .length = atLeast(8),
     .handler = setFontPath},
    {.major = X_GetFontPath,
     .name = "GetFontPath",
     .layout = "bbs",
     .length = exact(4),
     .handler = forwardQuery,
     .replyLayout = "bbsis"},
    {.major = X_CreatePixmap,
     .name = "CreatePixmap",
     .layout = "bbsiiss",
     .length = exact(16),
     .handler = createPixmap},
    {.major = X_FreePixmap,
     .name = "FreePixmap",
     .layout = "bbsi",
     .length = exact(8),
     .handler = freePixmap},
};

} // namespace

void xcoreInstallFontHandlers()
{
    xcoreStoreCoreRows(fontRows, std::size(fontRows));
}
