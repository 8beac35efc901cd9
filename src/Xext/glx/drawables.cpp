// Xext/glx/drawables.cpp - GLX 1.3 drawables: GLX pixmaps and pbuffers as
// records of the model, GLX windows as ordinary child windows, the
// drawable-attribute requests, and the SGIX pbuffer vendor codes.
//
// Every Head renders through indirect GLX on its display, so a creation is
// forwarded on the client's first DisplayLink to the first Head of its
// MetaScreen with the display's visual or FBConfig in place of the client's.
// GLX pixmap and pbuffer ids need no mapping there: a client's ids lie in
// the range of its own link. Destroys are never forwarded: the release at
// the last reference writes them (Xext/glx/records.cpp).
//
// Records are entered into the table before the forward and get their
// MetaScreen only once entered: a release before that (a failed entry, a
// forward that found no room) writes nothing for what the display never
// got.
#include <X11/Xlib.h>

#include "Xext/glx/drawables.h"

#include <algorithm>
#include <cstdlib>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/byteswap.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/describe.h"
#include "runtime/logging.h"
#include "xhelpers/gldatatype.h"

#include <X11/X.h>
#include <X11/Xmd.h>
#include <GL/glxproto.h>

namespace {

constexpr uint8_t minorGetDrawableAttributes = 29;

// GLX attributes (GL/glxtokens.h).
constexpr uint32_t glxFbConfigId = 0x8013, glxPreservedContents = 0x801B,
                   glxLargestPbuffer = 0x801C, glxPbufferHeight = 0x8040, glxPbufferWidth = 0x8041;

// CreateWindow's value mask: border pixel and colormap.
constexpr uint32_t windowValueMask = CWBorderPixel | CWColormap;

Head *firstHead(const MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

RequestWriter *clientWriter()
{
    return currentClient->linkCount ? &currentClient->links[0]->writer : NULL;
}

// The screen tap of a drawing request, with the visual it names described
// first (NULL: none).
void tapScreenRequest(const uint8_t *request, uint32_t length, MetaScreen *screen,
                      const VisualRecord *visual)
{
    if (!xcoreRecords(recordDrawing))
        return;
    if (visual)
        trellEnsureVisual(visual);
    trellRecordScreenRequest(request, length, screen);
}

// Old client libraries send some of the one-id requests longer than their
// 8 bytes: the rest is nobody's, and the request goes on as 8 bytes.
void cutToEightBytes(uint8_t *request)
{
    wirePut16(request + 2, 2);
}

// The MetaScreen of the GLX screen number at `at`, made the client's
// current one; NULL after BadValue.
MetaScreen *screenAt(uint8_t *request, uint32_t length, uint32_t at)
{
    uint32_t number = xcoreCard32(request + at);
    MetaScreen *screen = glxScreenByNumber(number);
    if (!screen) {
        xprotoSendError(BadValue, number, request, length, "invalid screen");
        return NULL;
    }
    currentClient->lookupScreen = screen;
    return screen;
}

// The visual or FBConfig at `at` on the screen; NULL after BadValue with
// the message.
VisualRecord *configAt(MetaScreen *screen, uint8_t *request, uint32_t length, uint32_t at,
                       const char *message)
{
    uint32_t id = xcoreCard32(request + at);
    VisualRecord *config = scrFindVisual(screen, id);
    if (!config)
        xprotoSendError(BadValue, id, request, length, message);
    return config;
}

// Forwards the creation of id with the display's configuration id written
// at configAt. A copy that cannot be written takes id out of the model again
// (the display never got it, so there is nothing to destroy there); with
// undoRefused the display's refusal does the same. The record's meta screen
// is the caller's to set on success: the release destroys on the display
// only what has one.
bool forwardCreation(uint8_t *request, uint32_t length, uint32_t id, uint8_t configAt,
                     uint32_t displayConfig, bool undoRefused)
{
    uint8_t *copy = xcoreForward(request, length);
    if (!copy) {
        resRemove(id, resKindNone);
        return false;
    }
    wirePut32(copy + configAt, displayConfig);
    if (undoRefused)
        xcoreQueuePending(pendingUndoCreate, reinterpret_cast<void *>(uintptr_t(id)), NULL);
    return true;
}

// The library's XID of a GLX pixmap or pbuffer that the client's GL thread
// made, when that job ends: the record takes it. When the library made
// none, the record goes (the client was answered BadAlloc with the
// request's number), as a creation refused at once leaves none.
void madeOnLibrary(uint32_t id, uint32_t kind, uint32_t xid)
{
    void *record = resLookup(id, kind);
    if (!record)
        return;
    if (!xid)
        resRemove(id, resKindNone);
    else if (kind == resKindGlxPbuffer)
        static_cast<GlxPbuffer *>(record)->directHandle = xid;
    else
        static_cast<GlxDrawable *>(record)->directHandle = xid;
}

// After a creation on a direct Head: handed to the lane, whose GL thread
// answers its failure; made here; or refused here, the id taken out and
// BadAlloc answered. The record gets its MetaScreen unless refused.
void settleDirectCreation(uint32_t &handle, MetaScreen *&metaScreen, MetaScreen *screen,
                          uint32_t id, uint8_t *request, uint32_t length)
{
    if (handle == dglCreationHanded) {
        handle = 0;
    } else if (!handle) {
        resRemove(id, resKindNone);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    metaScreen = screen;
}

// ---- GLX pixmaps ----

// Where a creator of a GLX pixmap keeps its fields.
struct PixmapFields {
    uint8_t config;
    uint8_t glxPixmap;
    uint8_t xPixmap;
    bool namesFbConfig; // an FBConfig, else a visual
};

// The record entered and the request forwarded with the display's config;
// BadAlloc when either fails, and nothing kept.
void createGlxPixmap(uint8_t *request, uint32_t length, MetaScreen *screen, VisualRecord *config,
                     PixmapFields at)
{
    uint32_t id = xcoreCard32(request + at.glxPixmap);
    auto *drawable = static_cast<GlxDrawable *>(calloc(1, sizeof(GlxDrawable)));
    if (!drawable) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    drawable->config = config;
    drawable->glxDrawableId = id;
    drawable->xDrawableId = xcoreCard32(request + at.xPixmap);
    if (!resAdd(id, resKindGlxDrawable, drawable)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    Head *head = firstHead(screen);
    uint32_t configId = xcoreCard32(request + at.config);
    if (Head *direct = dGLDirectHead(screen)) {
        // GL visuals and FBConfigs of a MetaScreen share their ids.
        const ProxyPixmap *pixmap = resLookupPixmap(drawable->xDrawableId);
        // Made on the client's GL thread: the client's later requests wait
        // for it, and its failure is answered there.
        DglCreation creation = {request, length, BadAlloc};
        drawable->directHandle =
            dGLCreateGLXPixmap(direct->dglInstance, direct->screen,
                               xproxyVisualToDisplay(configId, direct),
                               xproxyMapDrawable(drawable->xDrawableId, direct),
                               pixmap ? DglDrawableSize{pixmap->width, pixmap->height}
                                      : DglDrawableSize{},
                               &creation,
                               [id](uint32_t xid) { madeOnLibrary(id, resKindGlxDrawable, xid); });
        settleDirectCreation(drawable->directHandle, drawable->metaScreen, screen, id, request,
                             length);
        return;
    }
    if (forwardCreation(request, length, id, at.config,
                        at.namesFbConfig ? glxiMapVisualId(configId, head)
                                         : xproxyVisualToDisplay(configId, head),
                        true))
        drawable->metaScreen = screen;
}

// GLXDestroyGLXPixmap, GLXDestroyPixmap, GLXDestroyPbuffer: the id leaves
// the table when it is of the kind; the display hears of it from the
// release.
void destroyRecord(uint8_t *request, uint32_t length, uint32_t kind, uint8_t error)
{
    uint32_t id = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, id);
    tapScreenRequest(request, length, screen, NULL);
    if (currentClient->lookupKind != kind) {
        xprotoSendExtensionError(error, id, request, length, NULL);
        return;
    }
    resRemove(id, resKindNone);
}

// ---- Pbuffers ----

void applyPbufferAttribute(GlxPbuffer *pbuffer, uint32_t attribute, uint32_t value)
{
    switch (attribute) {
    case 0: return;
    case glxPreservedContents: pbuffer->preserved = uint8_t(value); return;
    case glxLargestPbuffer: pbuffer->largest = uint8_t(value); return;
    case glxPbufferHeight: pbuffer->height = uint16_t(value); return;
    case glxPbufferWidth: pbuffer->width = uint16_t(value); return;
    default:
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Unknown attribute: %s", gltypeEnumName(attribute)));
    }
}

// Where a creator of a pbuffer keeps its fields; width and height come
// from the attributes where it has none.
struct PbufferFields {
    uint8_t config;
    uint8_t id;
    uint8_t width; // 0: none
    uint8_t height;
    uint8_t pairs;
    // The display's refusal takes the id out of the model; the release can
    // tell a refused GLXCreatePbuffer only, not a vendor code.
    bool undoRefused;
};

// The pbuffer entered, the request forwarded with the display's FBConfig;
// BadAlloc when either fails, and nothing kept.
void createPbuffer(uint8_t *request, uint32_t length, MetaScreen *screen, VisualRecord *config,
                   uint32_t count, PbufferFields at)
{
    uint32_t id = xcoreCard32(request + at.id);
    uint16_t width = at.width ? uint16_t(xcoreCard32(request + at.width)) : 0;
    uint16_t height = at.height ? uint16_t(xcoreCard32(request + at.height)) : 0;
    GlxPbuffer *pbuffer = glxNewPbuffer(NULL, config, id, width, height, request + at.pairs, count);
    if (!pbuffer) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    if (Head *direct = dGLDirectHead(screen)) {
        DglCreation creation = {request, length, BadAlloc};
        pbuffer->directHandle =
            dGLCreatePbuffer(direct->dglInstance, direct->screen,
                             glxiMapVisualId(xcoreCard32(request + at.config), direct),
                             pbuffer->width, pbuffer->height, pbuffer->largest, pbuffer->preserved,
                             &creation,
                             [id](uint32_t xid) { madeOnLibrary(id, resKindGlxPbuffer, xid); });
        settleDirectCreation(pbuffer->directHandle, pbuffer->metaScreen, screen, id, request,
                             length);
        return;
    }
    if (forwardCreation(request, length, id, at.config,
                        glxiMapVisualId(xcoreCard32(request + at.config), firstHead(screen)),
                        at.undoRefused))
        pbuffer->metaScreen = screen;
}

// ---- GLX windows ----

// The child window of the model: at 0,0, the parent's size, no border,
// InputOutput of the FBConfig's depth and visual; mapped when the parent
// is. NULL when it cannot be made (nothing kept).
ProxyWindow *newGlxWindow(uint32_t id, ProxyWindow *parent, VisualRecord *config)
{
    ProxyWindow *window =
        winCreate(id, parent, 0, 0, parent->width, parent->height, 0, 1, config->depth);
    if (!window)
        return NULL;
    window->visual = config;
    // The state copy makes a colormap of the window's visual for this value.
    window->colormap = 1;
    winSetBackgroundPixel(window, 0);
    // A failed entry has destroyed the window.
    if (!resAdd(id, resKindWindow, window))
        return NULL;
    if (parent->mapped)
        winMap(window);
    return window;
}

// The window made on the display with a colormap of its visual, which it
// keeps after the colormap's id is freed; false when the writer had no
// room for the window (what was written of it is taken back).
bool writeGlxWindow(ProxyWindow *window, uint32_t parentId, uint32_t configId)
{
    RequestWriter *writer = clientWriter();
    if (!writer)
        return false;
    Head *head = firstHead(window->screen);
    uint32_t visual = xproxyVisualToDisplay(configId, head);
    uint32_t colormap = resNewId(currentClient);
    if (!xprotoWriteCreateColormap(writer, colormap, resToDisplayId(parentId, resKindWindow),
                                   visual, AllocNone))
        return false;
    XSetWindowAttributes attributes = {};
    attributes.border_pixel = 0;
    attributes.colormap = colormap;
    bool made =
        xprotoWriteCreateWindow(writer, window->id, resToDisplayId(parentId, resKindWindow), 0, 0,
                                window->width, window->height, window->borderWidth, InputOutput,
                                visual, window->depth, windowValueMask, &attributes) != 0;
    // A display that refuses the window takes it out of the model again.
    if (made)
        xproxyQueuePending(currentClient->links[0], pendingUndoCreate,
                           reinterpret_cast<void *>(uintptr_t(window->id)), NULL);
    xprotoWriteFreeColormap(writer, colormap);
    if (made && window->mapped && !xprotoWriteMapWindow(writer, window->id)) {
        xprotoWriteDestroyWindow(writer, window->id);
        made = false;
    }
    return made;
}

} // namespace

// ---- Pbuffer records ----

GlxPbuffer *glxNewPbuffer(MetaScreen *screen, VisualRecord *config, uint32_t id, uint16_t width,
                          uint16_t height, const uint8_t *pairs, uint32_t count)
{
    auto *pbuffer = static_cast<GlxPbuffer *>(calloc(1, sizeof(GlxPbuffer)));
    if (!pbuffer)
        return NULL;
    pbuffer->config = config;
    pbuffer->pbufferId = id;
    pbuffer->width = width;
    pbuffer->height = height;
    pbuffer->preserved = 1;
    if (!resAdd(id, resKindGlxPbuffer, pbuffer))
        return NULL;
    pbuffer->metaScreen = screen;
    for (uint32_t i = 0; i < count; i++)
        applyPbufferAttribute(pbuffer, xcoreCard32(pairs + 8 * size_t(i)),
                              xcoreCard32(pairs + 8 * size_t(i) + 4));
    return pbuffer;
}

// ---- CreateGLXPixmap (13) ----

void glxCreateGLXPixmap(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    MetaScreen *screen = screenAt(request, length, 4);
    if (!screen)
        return;
    // Any visual of the screen: the display judges what it can render.
    VisualRecord *visual = configAt(screen, request, length, 8, "invalid visual");
    if (!visual)
        return;
    tapScreenRequest(request, length, screen, visual);
    if (!extBlockFreshId(xcoreCard32(request + 16), request, length))
        return;
    createGlxPixmap(request, length, screen, visual, {8, 16, 12, false});
}

// ---- DestroyGLXPixmap (15) ----

void glxDestroyGLXPixmap(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    destroyRecord(request, length, resKindGlxDrawable, GLXBadPixmap);
}

// ---- CreatePixmap (22) ----
// The screen is the X pixmap's; the request's screen field is not read.
// The attributes go to the display unread.

void glxCreatePixmap(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 24 + 8 * uint64_t(xcoreCard32(request + 20))))
        return;
    MetaScreen *screen = resLookupDrawable(currentClient, xcoreCard32(request + 12));
    VisualRecord *config = configAt(screen, request, length, 8, "invalid fbconfig");
    if (!config)
        return;
    tapScreenRequest(request, length, screen, config);
    if (!extBlockFreshId(xcoreCard32(request + 16), request, length))
        return;
    createGlxPixmap(request, length, screen, config, {8, 16, 12, true});
}

// ---- DestroyPixmap (23) ----

void glxDestroyPixmap(const ExtRequestRow *, uint8_t *request, uint32_t)
{
    cutToEightBytes(request);
    destroyRecord(request, 8, resKindGlxDrawable, GLXBadPixmap);
}

// ---- CreatePbuffer (27) ----

void glxCreatePbuffer(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    uint32_t count = xcoreCard32(request + 16);
    if (!xcoreCheckLength(request, length, 20 + 8 * uint64_t(count)))
        return;
    MetaScreen *screen = screenAt(request, length, 4);
    if (!screen)
        return;
    VisualRecord *config = configAt(screen, request, length, 8, "invalid fbconfig");
    if (!config)
        return;
    tapScreenRequest(request, length, screen, config);
    if (!extBlockFreshId(xcoreCard32(request + 12), request, length))
        return;
    createPbuffer(request, length, screen, config, count, {8, 12, 0, 0, 20, true});
}

// ---- DestroyPbuffer (28) ----

void glxDestroyPbuffer(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    destroyRecord(request, length, resKindGlxPbuffer, GLXBadPbuffer);
}

// ---- GetDrawableAttributes (29) ----
// The display answers for any drawable; an unknown one gets its error.

void glxGetDrawableAttributes(const ExtRequestRow *, uint8_t *request, uint32_t)
{
    cutToEightBytes(request);
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, 8);
    uint32_t id = xcoreCard32(request + 4);
    Head *head = firstHead(resLookupDrawable(currentClient, id));
    uint8_t *copy = xcoreForward(request, 8);
    if (!copy)
        return;
    wirePut32(copy + 4, glxiMapDrawableId(id, head));
    xcoreQueuePending(minorGetDrawableAttributes, head, NULL);
}

void glxGetDrawableAttributesReply(uint8_t *reply, uint32_t length)
{
    auto *head = static_cast<Head *>(xproxyTakePending(currentLink, minorGetDrawableAttributes));
    if (!head || !head->metaScreen || length < 32)
        return;
    // Pairs beyond the reply's own bytes are not there to be read.
    uint64_t count = std::min<uint64_t>(xcoreCard32(reply + 8), (length - 32) / 8);
    for (uint64_t i = 0; i < count; i++) {
        uint8_t *pair = reply + 32 + 8 * i;
        if (xcoreCard32(pair) == glxFbConfigId)
            wirePut32(pair + 4, glxClientFbConfigId(head->metaScreen, xcoreCard32(pair + 4)));
    }
}

// ---- ChangeDrawableAttributes (30) ----
// The records keep what they were created with; the display changes.

void glxChangeDrawableAttributes(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 12 + 8 * uint64_t(xcoreCard32(request + 8))))
        return;
    uint32_t id = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, id);
    tapScreenRequest(request, length, screen, NULL);
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, glxiMapDrawableId(id, firstHead(screen)));
}

// ---- CreateWindow (31) ----
// Only a request without attributes gets here.

void glxCreateWindow(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 24 + 8 * uint64_t(xcoreCard32(request + 20))))
        return;
    uint32_t parentId = xcoreCard32(request + 12), id = xcoreCard32(request + 16);
    uint32_t configId = xcoreCard32(request + 8);
    resLookupDrawable(currentClient, parentId);
    uint32_t kind = currentClient->lookupKind;
    auto *parent = static_cast<ProxyWindow *>(currentClient->lookupObject);
    if (xcoreRecords(recordDrawing)) {
        MetaScreen *named = glxScreenByNumber(xcoreCard32(request + 4));
        if (const VisualRecord *config = named ? scrFindVisual(named, configId) : NULL)
            trellEnsureVisual(config);
        trellRecordDrawableRequest(request, length);
    }
    if (kind != resKindWindow) {
        xprotoSendError(BadWindow, parentId, request, length, NULL);
        return;
    }
    if (!extBlockFreshId(id, request, length))
        return;
    VisualRecord *config = scrFindVisual(parent->screen, configId);
    if (!config) {
        xprotoSendExtensionError(GLXBadFBConfig, configId, request, length, NULL);
        return;
    }
    ProxyWindow *window = newGlxWindow(id, parent, config);
    if (!window) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    if (!writeGlxWindow(window, parentId, configId)) {
        resRemove(id, resKindNone);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
    }
}

// ---- DestroyWindow (32) ----
// The display's window goes too: its id is the client's, and nothing else
// would destroy it before the client's connection ends.

void glxDestroyWindow(const ExtRequestRow *, uint8_t *request, uint32_t)
{
    cutToEightBytes(request);
    uint32_t id = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, id);
    tapScreenRequest(request, 8, screen, NULL);
    auto *window = static_cast<ProxyWindow *>(currentClient->lookupObject);
    // A root is no GLX window, nor anything a client may destroy.
    if (currentClient->lookupKind != resKindWindow || !window->parent) {
        xprotoSendExtensionError(GLXBadWindow, id, request, 8, NULL);
        return;
    }
    RequestWriter *writer = clientWriter();
    if (!writer || !xprotoWriteDestroyWindow(writer, id)) {
        xprotoSendError(BadAlloc, 0, request, 8, NULL);
        return;
    }
    resRemove(id, resKindNone);
}

// ---- GLXVendorPrivate 65543, 65544 ----

void glxCreatePbufferSGIX(uint8_t *request, uint32_t length)
{
    if (length < 32) {
        xcoreRefuseLength(request, length);
        return;
    }
    if (currentClient->parser.swapped)
        swapByLayout("I", request + 12, request + length);
    MetaScreen *screen = screenAt(request, length, 12);
    if (!screen)
        return;
    VisualRecord *config = configAt(screen, request, length, 16, "invalid fbconfig");
    if (!config)
        return;
    tapScreenRequest(request, length, screen, config);
    if (!extBlockFreshId(xcoreCard32(request + 20), request, length))
        return;
    // A word left over after the last whole pair is no attribute.
    createPbuffer(request, length, screen, config, (length - 32) / 8, {16, 20, 24, 28, 32, false});
}

void glxDestroyPbufferSGIX(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 16))
        return;
    if (currentClient->parser.swapped)
        swapByLayout("I", request + 12, request + length);
    uint32_t id = xcoreCard32(request + 12);
    MetaScreen *screen = resLookupDrawable(currentClient, id);
    tapScreenRequest(request, length, screen, NULL);
    if (currentClient->lookupKind != resKindGlxPbuffer) {
        xprotoSendExtensionError(GLXBadPbuffer, id, request, length, NULL);
        return;
    }
    resRemove(id, resKindNone);
}
