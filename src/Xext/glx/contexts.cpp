// Xext/glx/contexts.cpp - GLX contexts and share groups: the creators,
// destroy, the requests that name a context or a tag, and the texture
// table of a share group.
//
// On a direct Head the proxy's own GL library makes the contexts
// (directtags.h); otherwise each request here is forwarded on the client's
// first DisplayLink to the first Head of its MetaScreen. Context ids need no mapping there: a
// client's ids lie in the range of its own link. Context tags do: the display's tag replaces the
// client's in every forwarded copy.
//
// A client that asks for a direct context renders it with its own GL
// library and brings the result as core requests (images) through the
// proxy; no GL work of that context ever comes here. Its GL library checks
// the creation with GLXIsDirect and gives the context up unless the answer
// matches what it asked for, so the proxy keeps the client's choice: the
// display makes the same kind of context (a direct one needs no indirect
// GLX there), and GLXIsDirect answers it. Every other context is indirect.
#include "Xext/glx/contexts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/sequence.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/tags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

#include <X11/X.h>
#include <X11/Xmd.h>
#include <GL/glxproto.h>

namespace {

constexpr uint32_t glTexture0 = 0x84C0;
constexpr uint32_t textureBlock = 1024;
constexpr uint8_t minorGenTextures = 145;
constexpr uint8_t minorQueryContext = 25;
constexpr uint8_t minorCreateNewContext = 24, minorCreateContextAttribs = 34;

// Attributes of a GLXQueryContext reply and the render types (GL/glxtokens.h).
constexpr uint32_t glxShareContext = 0x800A, glxVisualId = 0x800B, glxScreen = 0x800C,
                   glxRenderType = 0x8011, glxFbConfigId = 0x8013;
constexpr uint32_t glxRgbaType = 0x8014, glxColorIndexType = 0x8015;

uint32_t roundToBlock(uint32_t count)
{
    return (count + textureBlock - 1) / textureBlock * textureBlock;
}

// The room of a group's table as its count gives it; it may understate
// what was allocated (the count went down), never overstate it.
uint32_t textureRoom(const GlxShareGroup *group)
{
    return group->textures ? roundToBlock(group->textureCount ? group->textureCount : 1) : 0;
}

Head *firstHead(const MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

// Where a creator keeps its fields; the context id is at 4 and the screen at
// 12 in all three.
struct CreateFields {
    uint8_t config;
    uint8_t shareList;
    uint8_t isDirect;
    bool namesFbConfig;   // an FBConfig, else a visual
    bool declaresVersion; // the client is taken for a GLX 1.0 one when it said none
};

// The context made on the Head's GL library in place of a forward.
void createOnLibrary(const ExtRequestRow *row, uint8_t *request, uint32_t length,
                     GlxContext *context, Head *head, CreateFields at)
{
    DglInstance *instance = head->dglInstance;
    uint32_t configId = xcoreCard32(request + at.config);
    uint32_t share = glxiMapContextId(context->shareListId, head);
    // The library makes it on its GL thread: a failure there is answered
    // then, as here.
    DglCreation creation = {request, length, 0};
    switch (row->minor) {
    case minorCreateNewContext:
        context->directHandle =
            dGLCreateNewContext(instance, head->screen, glxiMapVisualId(configId, head),
                                xcoreCard32(request + 16), share, &creation);
        break;
    case minorCreateContextAttribs:
        creation.error = BadAlloc;
        context->directHandle =
            dGLCreateContext(instance, head->screen, xproxyVisualToDisplay(configId, head), share,
                             reinterpret_cast<const uint32_t *>(request + 28),
                             xcoreCard32(request + 24), &creation);
        // The only creator that can tell the client: the context stays.
        if (!context->directHandle)
            xprotoSendError(BadAlloc, 0, request, length, NULL);
        break;
    default:
        context->directHandle =
            dGLCreateContext(instance, head->screen, xproxyVisualToDisplay(configId, head), share,
                             NULL, 0, &creation);
        break;
    }
}

// The render type a creator asked for: CreateNewContext names it, an
// attribute list may, and otherwise the visual's kind decides.
uint32_t renderTypeOf(uint8_t minor, const uint8_t *request, const VisualRecord *config)
{
    uint32_t type = config->glRgba ? glxRgbaType : glxColorIndexType;
    if (minor == minorCreateNewContext)
        return xcoreCard32(request + 16);
    if (minor == minorCreateContextAttribs) {
        // The length check before the step covered every pair.
        uint32_t pairs = xcoreCard32(request + 24);
        for (uint32_t i = 0; i < pairs; i++)
            if (xcoreCard32(request + 28 + 8 * i) == glxRenderType)
                type = xcoreCard32(request + 32 + 8 * i);
    }
    return type;
}

void createContext(const ExtRequestRow *row, uint8_t *request, uint32_t length, CreateFields at)
{
    uint32_t number = xcoreCard32(request + 12);
    MetaScreen *screen = glxScreenByNumber(number);
    if (!screen) {
        xprotoSendError(BadValue, number, request, length, "invalid screen");
        return;
    }
    currentClient->lookupScreen = screen;
    extBlockTap(row, request, length);
    uint32_t id = xcoreCard32(request + 4);
    if (!extBlockFreshId(id, request, length))
        return;
    uint32_t shareListId = xcoreCard32(request + at.shareList);
    GlxContext *shareList = NULL;
    if (shareListId &&
        !(shareList = static_cast<GlxContext *>(resLookup(shareListId, resKindGlxContext)))) {
        xprotoSendExtensionError(GLXBadContext, shareListId, request, length, NULL);
        return;
    }
    uint32_t configId = xcoreCard32(request + at.config);
    VisualRecord *config = scrFindVisual(screen, configId);
    if (!config || !config->glxVersion) {
        xprotoSendError(BadValue, configId, request, length,
                        at.namesFbConfig ? "invalid fbconfig" : "invalid visual");
        return;
    }
    // Threads still busy for clients that left bound what the library may
    // be made to keep doing.
    if (Head *direct = dGLDirectHead(screen); direct && !dGLContextRoom(direct->dglInstance)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    auto *context = static_cast<GlxContext *>(calloc(1, sizeof(GlxContext)));
    if (!context || !glxShareGroupAttach(context, shareList)) {
        free(context);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    context->config = config;
    context->contextId = id;
    context->shareListId = shareListId;
    context->clientDirect = request[at.isDirect] ? 1 : 0;
    context->renderType = renderTypeOf(row->minor, request, config);
    if (!resAdd(id, resKindGlxContext, context)) {
        // Without its MetaScreen the release tells no display.
        glxReleaseContext(context);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    context->metaScreen = screen;
    if (at.declaresVersion && currentClient->glxClientVersion == 0)
        currentClient->glxClientVersion = unitVersionCode(1, 0);
    if (Head *direct = dGLDirectHead(screen)) {
        createOnLibrary(row, request, length, context, direct, at);
        return;
    }
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return;
    Head *head = firstHead(screen);
    wirePut32(copy + at.config, at.namesFbConfig ? glxiMapVisualId(configId, head)
                                                 : xproxyVisualToDisplay(configId, head));
    wirePut32(copy + at.shareList, glxiMapContextId(shareListId, head));
    copy[at.isDirect] = context->clientDirect;
    // A display that refuses the creation takes the id out of the model again.
    xcoreQueuePending(pendingUndoCreate, reinterpret_cast<void *>(uintptr_t(id)), NULL);
}

GlxContext *contextOf(uint32_t id)
{
    return static_cast<GlxContext *>(resLookup(id, resKindGlxContext));
}

// The Head whose library serves a CopyContext: that of the first of source,
// destination and tag that the proxy knows, when it renders GL itself.
Head *copyHead(uint32_t source, uint32_t destination, uint32_t tag)
{
    MetaScreen *screen = NULL;
    if (GlxContext *context = contextOf(source))
        screen = context->metaScreen;
    else if (GlxContext *context = contextOf(destination))
        screen = context->metaScreen;
    else if (tag)
        screen = glxTagScreen(tag);
    return dGLDirectHead(screen);
}

// The copy on the library, with the checks a display makes in its order:
// the tag, both contexts, their screen, a destination that no binding holds
// (only tags hold a context's extra references), and a tag that binds the
// source. A copy the library cannot make is refused as a display refuses it.
void copyOnLibrary(const uint8_t *request, uint32_t length, Head *head)
{
    uint32_t sourceId = xcoreCard32(request + 4), destinationId = xcoreCard32(request + 8);
    uint32_t mask = xcoreCard32(request + 12), tag = xcoreCard32(request + 16);
    if (tag && !glxTagScreen(tag)) {
        xprotoSendExtensionError(GLXBadContextTag, tag, request, length, NULL);
        return;
    }
    GlxContext *source = contextOf(sourceId), *destination = contextOf(destinationId);
    if (!source || !destination) {
        uint32_t unknown = source ? destinationId : sourceId;
        xprotoSendExtensionError(GLXBadContext, unknown, request, length, NULL);
        return;
    }
    if (source->metaScreen != destination->metaScreen) {
        xprotoSendError(BadMatch, sourceId, request, length, NULL);
        return;
    }
    if (destination->extraReferences) {
        xprotoSendError(BadAccess, destinationId, request, length, NULL);
        return;
    }
    if (tag && glxTagContext(tag) != source) {
        xprotoSendError(BadMatch, sourceId, request, length, NULL);
        return;
    }
    // Handed to a lane, the copy answers there.
    const DglCreation asked = {request, length, 0};
    if (!dGLCopyContext(head->dglInstance, source->directHandle, destination->directHandle, mask,
                        glxTagServerTag(tag), &asked))
        xprotoSendError(BadValue, mask, request, length, NULL);
}

// The pairs a display gives in its order, with the ids the client made the
// context with: a visual of the proxy is also the FBConfig of its id.
void replyQueryContext(const GlxContext *context, const Head *head)
{
    const uint32_t pairs[] = {glxShareContext, context->shareListId,
                              glxVisualId,     context->config->visualId,
                              glxScreen,       glxClientScreenNumber(head),
                              glxFbConfigId,   context->config->visualId,
                              glxRenderType,   context->renderType};
    uint8_t reply[32 + sizeof pairs] = {};
    wirePut16(reply + 2, currentClient->requestCount & 0xFFFF);
    wirePut32(reply + 8, sizeof pairs / 8);
    for (size_t i = 0; i < sizeof pairs / 4; i++)
        wirePut32(reply + 32 + 4 * i, pairs[i]);
    seqSendClientReply(proxyState->extensions.glx.major, minorQueryContext, reply, sizeof reply,
                       "bbsI", currentClient);
}

void wait(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t tag = xcoreCard32(request + 4);
    MetaScreen *screen = glxTagScreen(tag);
    if (!screen) {
        xprotoSendExtensionError(GLXBadContextTag, tag, request, length, NULL);
        return;
    }
    currentClient->lookupScreen = screen;
    extBlockTap(row, request, length);
    if (Head *direct = dGLDirectHead(screen)) {
        if (row->minor == 8)
            dGLWaitGL(direct->dglInstance, glxTagServerTag(tag));
        else
            dGLWaitX(direct->dglInstance, glxTagServerTag(tag));
        return;
    }
    glxForwardWithTag(request, length, 4);
}

} // namespace

// ---- Share groups ----

int glxShareGroupAttach(GlxContext *context, GlxContext *shareList)
{
    if (shareList) {
        GlxShareGroup *group = shareList->shareGroup;
        if (group->extraReferences == UINT32_MAX)
            return 0;
        group->extraReferences++;
        context->shareGroup = group;
        return 1;
    }
    auto *group = static_cast<GlxShareGroup *>(calloc(1, sizeof(GlxShareGroup)));
    auto *textures = static_cast<GlxTextureEntry *>(calloc(textureBlock, sizeof(GlxTextureEntry)));
    if (!group || !textures) {
        free(group);
        free(textures);
        return 0;
    }
    group->textures = textures;
    group->textureCount = 1;
    context->shareGroup = group;
    return 1;
}

void glxShareGroupAddTexture(uint32_t name, GlxShareGroup *group)
{
    if (name >= glxTextureNameLimit) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("GLX: texture name %u beyond %u not tracked", name,
                          glxTextureNameLimit - 1));
        return;
    }
    uint32_t needed = name + 1;
    uint32_t room = textureRoom(group);
    if (needed > room) {
        uint32_t grown = roundToBlock(needed);
        auto *textures = static_cast<GlxTextureEntry *>(
            memRealloc(group->textures, sizeof(GlxTextureEntry) * size_t(grown)));
        if (!textures) {
            logOutOfMemory(__FILE__, __LINE__);
            return;
        }
        memset(&textures[room], 0, sizeof(GlxTextureEntry) * size_t(grown - room));
        group->textures = textures;
    }
    if (group->textureCount < needed)
        group->textureCount = needed;
    group->textures[name] = GlxTextureEntry{0, glTexture0, 0};
}

void glxShareGroupRemoveTexture(uint32_t name, GlxShareGroup *group)
{
    if (name == 0 || name >= group->textureCount)
        return;
    if (name == group->textureCount - 1)
        group->textureCount--;
    else
        group->textures[name].target = 0;
}

void glxiReplyGenTextures(uint32_t tag, const uint32_t *names, uint32_t count)
{
    if (GlxShareGroup *group = glxiTagShareGroup(tag)) {
        for (uint32_t i = count; i-- > 0;)
            glxShareGroupAddTexture(names[i], group);
    } else {
        logProblem("UNE", __FILE__, __LINE__);
    }
    glxiReplyValuesWithResult(0, names, count, 4, currentClient, minorGenTextures);
}

// ---- MakeCurrent pending data ----

GlxCurrentPending *glxNewCurrentPending(uint32_t tag, uint32_t oldTag, uint32_t drawable,
                                        uint32_t contextId)
{
    auto *pending = static_cast<GlxCurrentPending *>(memAlloc(sizeof(GlxCurrentPending)));
    if (!pending) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    *pending = GlxCurrentPending{tag, oldTag, drawable, contextId, NULL, 0};
    return pending;
}

void glxFreeCurrentPending(void *pending)
{
    free(pending);
}

// ---- CreateContext (3) ----

void glxCreateContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    createContext(row, request, length, {8, 16, 20, false, true});
}

// ---- DestroyContext (4) ----
// Not forwarded: the display learns of it from the release at the last
// reference, which a context tag may still hold.

void glxDestroyContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    resLookupDrawable(currentClient, id);
    extBlockTap(row, request, length);
    if (!resLookup(id, resKindGlxContext)) {
        xprotoSendExtensionError(GLXBadContext, id, request, length, NULL);
        return;
    }
    resRemove(id, resKindNone);
}

// ---- IsDirect (6) ----

// An id the proxy does not know is the display's to judge.

void glxIsDirect(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint32_t id = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, id);
    // A known context is answered from its record, whichever Head renders it:
    // the client's own choice, which its GL library checks.
    if (auto *context = static_cast<GlxContext *>(resLookup(id, resKindGlxContext))) {
        glxiReplyIsDirect(context->clientDirect, currentClient);
        return;
    }
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, glxiMapContextId(id, firstHead(screen)));
}

void glxIsDirectReply(uint8_t *reply, uint32_t)
{
    reply[8] = 0;
}

// ---- WaitGL (8), WaitX (9) ----

void glxWaitGL(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    wait(row, request, length);
}

void glxWaitX(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    wait(row, request, length);
}

// ---- CopyContext (10) ----
// Forwarded, neither context checked, when no Head that renders GL itself
// serves the contexts or the tag: the display reports what it finds.

void glxCopyContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t source = xcoreCard32(request + 4), destination = xcoreCard32(request + 8);
    Head *head = firstHead(resLookupDrawable(currentClient, source));
    extBlockTap(row, request, length);
    if (Head *direct = copyHead(source, destination, xcoreCard32(request + 16))) {
        copyOnLibrary(request, length, direct);
        return;
    }
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return;
    wirePut32(copy + 4, glxiMapContextId(source, head));
    wirePut32(copy + 8, glxiMapContextId(destination, head));
    wirePut32(copy + 16, glxTagServerTag(xcoreCard32(request + 16)));
}

// ---- SwapBuffers (11) ----

void glxSwapBuffers(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t drawable = xcoreCard32(request + 8);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    Head *head = firstHead(screen);
    extBlockTap(row, request, length);
    if (Head *direct = dGLDirectHead(screen)) {
        dGLSwapBuffers(direct->dglInstance, glxTagServerTag(xcoreCard32(request + 4)),
                       glxiMapDrawableId(drawable, direct));
        if (recordingCount)
            trellFlushOnSwap();
        return;
    }
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return;
    wirePut32(copy + 4, glxTagServerTag(xcoreCard32(request + 4)));
    wirePut32(copy + 8, glxiMapDrawableId(drawable, head));
    if (recordingCount)
        trellFlushOnSwap();
}

// ---- CreateNewContext (24) ----

void glxCreateNewContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (request[24])
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Direct rendering in GLXCreateNewContext requested by %s",
                          scrClientName(currentClient)));
    createContext(row, request, length, {8, 20, 24, true, false});
}

// ---- QueryContext (25) ----
// A context of a Head that renders GL itself is answered from its record;
// any other goes to the display, which answers with its own FBConfig, visual
// and screen, which the reply turns back into the client's.

void glxQueryContext(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    Head *head = firstHead(resLookupDrawable(currentClient, id));
    extBlockTap(row, request, length);
    if (GlxContext *context = contextOf(id)) {
        if (Head *direct = dGLDirectHead(context->metaScreen)) {
            replyQueryContext(context, direct);
            return;
        }
    }
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return;
    wirePut32(copy + 4, glxiMapContextId(id, head));
    xcoreQueuePending(minorQueryContext, head, NULL);
}

void glxQueryContextReply(uint8_t *reply, uint32_t length)
{
    auto *head = static_cast<Head *>(xproxyTakePending(currentLink, minorQueryContext));
    if (!head || !head->metaScreen || length < 32)
        return;
    // Pairs beyond the reply's own bytes are not there to be read.
    uint64_t count = std::min<uint64_t>(xcoreCard32(reply + 8), (length - 32) / 8);
    for (uint64_t i = 0; i < count; i++) {
        uint8_t *pair = reply + 32 + 8 * i;
        uint32_t value = xcoreCard32(pair + 4);
        switch (xcoreCard32(pair)) {
        case glxFbConfigId:
            wirePut32(pair + 4, glxClientFbConfigId(head->metaScreen, value));
            break;
        case glxVisualId: wirePut32(pair + 4, xproxyVisualFromDisplay(value, NULL, head)); break;
        case glxScreen:
            if (value == (uint32_t)head->screen)
                wirePut32(pair + 4, glxClientScreenNumber(head));
            break;
        }
    }
}

// ---- CreateContextAttribsARB (34) ----

void glxCreateContextAttribs(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    // Attribute pairs of 8 bytes follow the fixed part.
    if (!xcoreCheckLength(request, length, 28 + 8 * uint64_t(xcoreCard32(request + 24))))
        return;
    createContext(row, request, length, {8, 16, 20, true, true});
}
