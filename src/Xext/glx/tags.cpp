// Xext/glx/tags.cpp - the context-tag table, the binding of a tag to a
// context and a drawable, and the releases of one tag and of a stopping
// client's tags.
//
// The table lives in GlxGlobals: an array and a count one past the highest
// entry handed out. Its room is the count rounded up to a block of 1024
// entries; reckoning it from the count rather than keeping it may only
// understate it, which costs a reallocation to the size the array has.
#include "Xext/glx/tags.h"
#include "Xext/glx/render.h"

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/xcore.h"
#include "Xext/byteswap.h"
#include "Xext/extblock.h"
#include "Xext/glx/contexts.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

#include <X11/X.h>
#include <X11/Xmd.h>
#include <GL/glxproto.h>

namespace {

GlxGlobals &globals()
{
    return proxyState->extensions.glx;
}

uint32_t roomFor(uint32_t count)
{
    return (count + glxTagBlock - 1) / glxTagBlock * glxTagBlock;
}

uint32_t room()
{
    GlxGlobals &glx = globals();
    return glx.tags ? roomFor(glx.tagCount ? glx.tagCount : 1) : 0;
}

// The entry of a tag number that names one, owned or free; NULL otherwise.
GlxTag *entry(uint32_t tag)
{
    GlxGlobals &glx = globals();
    return tag != 0 && tag < glx.tagCount ? &glx.tags[tag] : NULL;
}

// The drawable reference a tag holds, let go: GLX pixmaps and pbuffers
// count them, windows hold none. By the record, not the id: the client's
// destroy request has taken the id out of the table already.
void releaseDrawableOf(GlxTag *tag)
{
    if (GlxDrawable *drawable = tag->glxPixmap)
        glxReleaseDrawable(drawable);
    else if (GlxPbuffer *pbuffer = tag->pbuffer)
        glxReleasePbuffer(pbuffer);
    tag->glxPixmap = NULL;
    tag->pbuffer = NULL;
}

// The display lets go of the binding: one release MakeCurrent on the
// client's first link, whose reply is the proxy's own. Every Head of a
// MetaScreen is a screen of the one display that link reaches, so one
// request covers them all.
void releaseOnDisplay(const GlxTag *tag, ProxyClient *client)
{
    if (Head *direct = dGLDirectHead(tag->metaScreen)) {
        if (tag->displayTag)
            dGLDestroyTag(direct->dglInstance, tag->displayTag);
        return;
    }
    if (!client || !client->linkCount || !client->links[0] || !globals().major ||
        !tag->metaScreen || !tag->metaScreen->heads)
        return;
    DisplayLink *link = client->links[0];
    if (glxiWriteMakeCurrent(&link->writer, 0, 0, tag->displayTag))
        xproxyQueueReplyCallback(link, xproxyAcceptReply, NULL);
}

// Where the two requests keep their fields (readDrawable 0: none).
struct CurrentFields {
    uint8_t drawable;
    uint8_t readDrawable;
    uint8_t context;
    uint8_t oldTag;
    uint8_t minor;
    bool asMakeCurrent; // the display gets GLXMakeCurrent in its place
};

// The request forwarded with the display's ids and tag; false after BadAlloc.
bool forwardMakeCurrent(uint8_t *request, uint32_t length, const Head *head, CurrentFields at)
{
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return false;
    wirePut32(copy + at.drawable, glxiMapDrawableId(xcoreCard32(request + at.drawable), head));
    if (at.readDrawable)
        wirePut32(copy + at.readDrawable,
                  glxiMapDrawableId(xcoreCard32(request + at.readDrawable), head));
    wirePut32(copy + at.context, glxiMapContextId(xcoreCard32(request + at.context), head));
    wirePut32(copy + at.oldTag, glxTagServerTag(xcoreCard32(request + at.oldTag)));
    return true;
}

// GLXMakeCurrent written in the request's place; false after BadAlloc.
bool writeMakeCurrent(uint8_t *request, uint32_t length, const Head *head, CurrentFields at)
{
    DisplayLink *link = currentClient->linkCount ? currentClient->links[0] : NULL;
    if (!link || !glxiWriteMakeCurrent(&link->writer,
                                       glxiMapDrawableId(xcoreCard32(request + at.drawable), head),
                                       glxiMapContextId(xcoreCard32(request + at.context), head),
                                       glxTagServerTag(xcoreCard32(request + at.oldTag)))) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return false;
    }
    return true;
}

// The pending data of a MakeCurrent went without its reply: the display
// refused the binding, and a later answer on the link (or the link's end)
// dropped the data. A tag the request took for it is still the client's
// with no display tag; it goes back, or a client that keeps asking for what
// the display refuses would fill the table. The display holds no binding
// for it, so nothing is written there. A tag bound again meanwhile (its
// sequence is a later request's) or handed out anew is left alone.
void currentPendingDropped(void *data)
{
    auto *pending = static_cast<GlxCurrentPending *>(data);
    GlxTag *tag = pending->oldTag ? NULL : glxTagOfClient(pending->owner, pending->tag);
    if (tag && !tag->displayTag && tag->displaySequence == pending->displaySequence) {
        logStep("GLX: tag %u refused by the display released ...", pending->tag);
        glxReleaseTag(tag, NULL);
    }
    glxFreeCurrentPending(pending);
}

void releaseCurrent(const ExtRequestRow *row, uint8_t *request, uint32_t length, uint32_t oldTag)
{
    GlxTag *tag = glxTagOfClient(currentClient, oldTag);
    if (!tag) {
        xprotoSendExtensionError(GLXBadContextTag, oldTag, request, length, NULL);
        return;
    }
    extBlockTap(row, request, length);
    glxReleaseTag(tag, currentClient);
    glxiReplyMakeCurrent(0, currentClient);
}

// The binding made a tag of the Head's instance, answered at once: the
// proxy renders, the display has no part in it.
// A window's size as the model has it, for the charge of its buffers; a
// pbuffer's or GLX pixmap's the instance noted when it made them.
DglDrawableSize modelSize(uint32_t clientDrawable)
{
    auto *window = static_cast<const ProxyWindow *>(resLookupWindow(clientDrawable));
    return window ? DglDrawableSize{window->width, window->height} : DglDrawableSize{};
}

void bindOnLibrary(uint8_t *request, uint32_t length, GlxTag *tag, Head *head, uint32_t oldTag,
                   CurrentFields at)
{
    uint32_t clientDraw = xcoreCard32(request + at.drawable);
    uint32_t clientRead = at.readDrawable ? xcoreCard32(request + at.readDrawable) : clientDraw;
    uint32_t bound =
        dGLBindTag(head->dglInstance, glxiMapContextId(xcoreCard32(request + at.context), head),
                   glxiMapDrawableId(clientDraw, head), glxiMapDrawableId(clientRead, head),
                   glxTagNumber(tag), modelSize(clientDraw), modelSize(clientRead));
    if (!bound) {
        // Every slot of the instance is bound (the table holds 255), or the
        // drawables' buffers would pass the client's memory limit.
        if (!oldTag)
            glxReleaseTag(tag, NULL);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    tag->displayTag = bound;
    glxiReplyMakeCurrent(glxTagNumber(tag), currentClient);
}

// A context the library renders is current to another client through one
// of its tags: a context is current to one client at a time, and the
// library would hand the other one its state and objects.
bool currentToAnother(const GlxContext *context)
{
    GlxGlobals &glx = globals();
    if (!context->directHandle)
        return false;
    for (uint32_t i = 1; i < glx.tagCount; i++)
        if (glx.tags[i].context == context && glx.tags[i].owner &&
            glx.tags[i].owner != currentClient)
            return true;
    return false;
}

// The library can draw with the context on the drawables: another
// client's pbuffer or GLX pixmap, made on that client's connection to the
// display, is unknown on the context's own.
bool drawableReachable(const GlxContext *context, const uint8_t *request, CurrentFields at)
{
    Head *direct = context->directHandle ? dGLDirectHead(context->metaScreen) : NULL;
    if (!direct)
        return true;
    uint32_t draw = xcoreCard32(request + at.drawable);
    uint32_t read = at.readDrawable ? xcoreCard32(request + at.readDrawable) : draw;
    return dGLCanBind(direct->dglInstance, context->directHandle, glxiMapDrawableId(draw, direct),
                      glxiMapDrawableId(read, direct));
}

void bindCurrent(const ExtRequestRow *row, uint8_t *request, uint32_t length, CurrentFields at)
{
    uint32_t drawable = xcoreCard32(request + at.drawable);
    uint32_t contextId = xcoreCard32(request + at.context);
    uint32_t oldTag = xcoreCard32(request + at.oldTag);
    auto *context = static_cast<GlxContext *>(resLookup(contextId, resKindGlxContext));
    if (!context) {
        xprotoSendExtensionError(GLXBadContext, contextId, request, length, NULL);
        return;
    }
    if (currentToAnother(context)) {
        xprotoSendError(BadAccess, contextId, request, length, NULL);
        return;
    }
    if (!drawableReachable(context, request, at)) {
        xprotoSendError(BadMatch, drawable, request, length, NULL);
        return;
    }
    GlxTag *tag = oldTag ? glxTagOfClient(currentClient, oldTag) : glxAllocTag(currentClient);
    if (!tag) {
        if (oldTag)
            xprotoSendExtensionError(GLXBadContextTag, oldTag, request, length, NULL);
        else
            xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    MetaScreen *screen = glxTagSetCurrent(tag, context, contextId, drawable);
    if (!screen) {
        // Else every failing MakeCurrent would leave one more entry behind.
        if (!oldTag)
            glxReleaseTag(tag, NULL);
        xprotoSendExtensionError(GLXBadDrawable, drawable, request, length, NULL);
        return;
    }
    currentClient->lookupScreen = screen;
    // A new tag is the proxy's answer, which the request does not carry: a
    // Recording gets the binding itself.
    if (oldTag)
        extBlockTap(row, request, length);
    else if (recordingCount)
        trellRecordClientGlxTag(currentClient, screen, glxTagNumber(tag), drawable, contextId);
    if (Head *direct = dGLDirectHead(screen)) {
        bindOnLibrary(request, length, tag, direct, oldTag, at);
        return;
    }
    bool sent = at.asMakeCurrent ? writeMakeCurrent(request, length, screen->heads, at)
                                 : forwardMakeCurrent(request, length, screen->heads, at);
    if (!sent) {
        if (!oldTag)
            glxReleaseTag(tag, NULL);
        return;
    }
    DisplayLink *link = currentClient->links[0];
    tag->displaySequence = uint16_t(link->requestsSent);
    if (GlxCurrentPending *pending =
            glxNewCurrentPending(glxTagNumber(tag), oldTag, drawable, contextId)) {
        pending->owner = currentClient;
        pending->displaySequence = tag->displaySequence;
        xproxyQueuePending(link, at.asMakeCurrent ? 5 : at.minor, pending, currentPendingDropped);
    }
}

void makeCurrent(const ExtRequestRow *row, uint8_t *request, uint32_t length, CurrentFields at)
{
    if (xcoreCard32(request + at.context) || xcoreCard32(request + at.drawable))
        bindCurrent(row, request, length, at);
    else
        releaseCurrent(row, request, length, xcoreCard32(request + at.oldTag));
}

} // namespace

// ---- The table ----

GlxTag *glxAllocTag(ProxyClient *client)
{
    GlxGlobals &glx = globals();
    for (uint32_t i = 1; i < glx.tagCount; i++) {
        if (!glx.tags[i].owner) {
            glx.tags[i].owner = client;
            return &glx.tags[i];
        }
    }
    uint32_t index = glx.tagCount ? glx.tagCount : 1;
    if (index == UINT32_MAX)
        return NULL;
    if (index + 1 > room()) {
        uint32_t grown = roomFor(index + 1);
        auto *tags = static_cast<GlxTag *>(memRealloc(glx.tags, sizeof(GlxTag) * size_t(grown)));
        if (!tags)
            return NULL;
        glx.tags = tags;
        if (index == 1)
            memset(&tags[0], 0, sizeof tags[0]);
    }
    glx.tagCount = index + 1;
    GlxTag *tag = &glx.tags[index];
    memset(tag, 0, sizeof *tag);
    tag->owner = client;
    return tag;
}

uint32_t glxTagNumber(const GlxTag *tag)
{
    return uint32_t(tag - globals().tags);
}

GlxTag *glxTagOfClient(const ProxyClient *client, uint32_t tag)
{
    GlxTag *found = entry(tag);
    return found && found->owner == client && client ? found : NULL;
}

MetaScreen *glxTagScreen(uint32_t tag)
{
    GlxTag *found = glxTagOfClient(currentClient, tag);
    return found ? found->metaScreen : NULL;
}

MetaScreen *glxCheckTag(uint32_t tag, const uint8_t *request, uint32_t length)
{
    MetaScreen *screen = glxTagScreen(tag);
    currentClient->lookupScreen = screen;
    if (!screen)
        xprotoSendExtensionError(GLXBadContextTag, tag, request, length, NULL);
    return screen;
}

void glxTapDrawing(const uint8_t *request, uint32_t length, MetaScreen *screen)
{
    if (xcoreRecords(recordDrawing))
        trellRecordScreenRequest(request, length, screen);
}

bool glxForwardWithTag(uint8_t *request, uint32_t length, uint32_t at)
{
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + at, glxTagServerTag(xcoreCard32(request + at)));
    return copy != NULL;
}

GlxContext *glxTagContext(uint32_t tag)
{
    GlxTag *found = glxTagOfClient(currentClient, tag);
    return found ? found->context : NULL;
}

uint32_t glxTagServerTag(uint32_t tag)
{
    GlxTag *found = entry(tag);
    return found && found->owner ? found->displayTag : 0;
}

void setGLXTagForServer(uint32_t tag, uint32_t displayTag)
{
    if (GlxTag *found = entry(tag)) {
        found->displayTag = displayTag;
        return;
    }
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat("GLX: Invalid tag %u in setGLXTagForServer()", tag));
}

// ---- Bindings ----

MetaScreen *glxTagSetCurrent(GlxTag *tag, GlxContext *context, uint32_t contextId,
                             uint32_t drawableId)
{
    if (drawableId != tag->drawableId || drawableId == 0) {
        GlxDrawable *drawable = NULL;
        GlxPbuffer *pbuffer = NULL;
        if (auto *window = static_cast<ProxyWindow *>(resLookupWindow(drawableId))) {
            tag->metaScreen = window->screen;
            tag->drawableVisual = window->visual;
        } else if ((drawable =
                        static_cast<GlxDrawable *>(resLookup(drawableId, resKindGlxDrawable))) &&
                   drawable->extraReferences < UINT32_MAX) {
            drawable->extraReferences++;
            tag->metaScreen = drawable->metaScreen;
            tag->drawableVisual = drawable->config;
        } else if (!drawable &&
                   (pbuffer =
                        static_cast<GlxPbuffer *>(resLookup(drawableId, resKindGlxPbuffer))) &&
                   pbuffer->extraReferences < UINT16_MAX) {
            // A count that wrapped would free the pbuffer under its tags.
            pbuffer->extraReferences++;
            tag->metaScreen = pbuffer->metaScreen;
            tag->drawableVisual = pbuffer->config;
        } else {
            logStep("UNKNOWN DRAWABLE 0x%x ...", drawableId);
            return NULL;
        }
        // Rebinding to the same GLX pixmap took a second reference just now.
        releaseDrawableOf(tag);
        tag->glxPixmap = drawable;
        tag->pbuffer = pbuffer;
        tag->drawableId = drawableId;
    }
    if (tag->context == context)
        return tag->metaScreen;
    if (tag->context)
        glxReleaseContext(tag->context);
    context->extraReferences++;
    tag->context = context;
    tag->contextId = contextId;
    return tag->metaScreen;
}

void glxReleaseTag(GlxTag *tag, ProxyClient *client)
{
    if (tag->context) {
        releaseOnDisplay(tag, client);
        glxReleaseContext(tag->context);
        tag->context = NULL;
    }
    releaseDrawableOf(tag);
    bufFree(&tag->reassembly);
    GlxGlobals &glx = globals();
    if (glxTagNumber(tag) + 1 == glx.tagCount)
        glx.tagCount--;
    memset(tag, 0, sizeof *tag);
}

void glxReleaseClient(ProxyClient *client)
{
    GlxGlobals &glx = globals();
    if (glx.tags) {
        // Contexts whose last reference goes here are destroyed on the
        // stopping client's own link, whoever's request is being handled.
        ProxyClient *saved = currentClient;
        currentClient = client;
        bool othersHold = false;
        // A release may lower the count: it is read again every time.
        for (uint32_t i = 1; i < glx.tagCount; i++) {
            if (glx.tags[i].owner == client)
                glxReleaseTag(&glx.tags[i], client);
            else if (glx.tags[i].owner)
                othersHold = true;
        }
        currentClient = saved;
        if (!othersHold) {
            free(glx.tags);
            glx.tags = NULL;
            glx.tagCount = 0;
        }
    }
    glxRenderReleaseClient(client);
    dGLReleaseClientMemory(client->index);
    free(client->glxClientInfo);
    client->glxClientInfo = NULL;
    client->glxClientInfoLength = 0;
}

void (*glxClientGoneHook)(uint32_t index) = NULL;

void glxClientGone(uint32_t index)
{
    if (glxClientGoneHook)
        glxClientGoneHook(index);
    dGLEndClientLane(index);
}

void glxWaitAllTags(ProxyClient *client, Head *)
{
    GlxGlobals &glx = globals();
    if (!client || !client->linkCount || !client->links[0] || !glx.major)
        return;
    for (uint32_t i = 1; i < glx.tagCount; i++)
        if (glx.tags[i].owner == client && glx.tags[i].displayTag)
            glxiWriteRequest4(&client->links[0]->writer, 8, glx.tags[i].displayTag);
}

// ---- MakeCurrent (5), MakeContextCurrent (26) ----

void glxMakeCurrent(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    makeCurrent(row, request, length, {4, 0, 8, 12, 5, false});
}

void glxMakeContextCurrent(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    makeCurrent(row, request, length, {8, 12, 16, 4, 26, false});
}

void glxMakeCurrentReadSGI(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 24))
        return;
    // The row converted the head; the vendor layouts know no body of this
    // code, which only the proxy takes apart.
    if (currentClient->parser.swapped)
        swapByLayout("iii", request + 12, request + 24);
    makeCurrent(row, request, length, {12, 0, 20, 8, 17, true});
}

int glxMakeCurrentReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    auto *pending = static_cast<GlxCurrentPending *>(
        xproxyTakePending(currentLink, uint8_t(currentLink->currentOpcode >> 8)));
    if (!pending)
        return 0;
    if (pending->tag) {
        setGLXTagForServer(pending->tag, wireGet32(reply + 8));
        wirePut32(reply + 8, pending->tag);
    }
    glxFreeCurrentPending(pending);
    seqSendReply(reply, length, "bbsii");
    return 0;
}
