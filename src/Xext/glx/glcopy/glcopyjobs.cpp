// Xext/glx/glcopy/glcopyjobs.cpp - the GLX objects of the state copy and what every
// context copy needs around its state: client infos, GLX pixmaps, pbuffers
// (with their pixels where the proxy renders them), the contexts in their
// order, the source and target tags a context is read and written under,
// the 1x1 scratch windows that bind a context no tag binds, and the end of
// the jobs an asynchronous snapshot keeps.
//
// Contexts without a share list are copied first: a context created with
// one names a context the reader must already have.
#include "Xext/glx/glcopy/glcopy.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Proxy/config/plurivoxparser.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/render.h"
#include "Xext/glx/indirect/rendertable.h"
#include "Xext/glx/tags.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/strings.h"

namespace {

// NoGLXCopyContext of the configured workarounds: the display cannot copy
// a context's state, so a job's context shares the original's objects.
constexpr uint32_t workaroundNoGlxCopyContext = 0x80000;

enum : uint8_t {
    minorCopyContext = 10,
    minorClientInfo = 20,
    minorCreatePbuffer = 27,
    singleRenderMode = 107,
    singleFlush = 142,
};
enum : uint16_t {
    opPushName = glxRenderOpcode("glPushName"),
    opDrawPixels = glxRenderOpcode("glDrawPixels"),
};

GlxGlobals &globals()
{
    return proxyState->extensions.glx;
}

struct Found {
    uint32_t id;
    void *object;
    ProxyClient *owner;
};

int collect(uint32_t id, void *object, ProxyClient *owner, void *user1, void *)
{
    static_cast<std::vector<Found> *>(user1)->push_back(Found{id, object, owner});
    return 1;
}

std::vector<Found> listOfKind(uint32_t kind)
{
    std::vector<Found> found;
    resForEachOfKind(kind, collect, &found, NULL);
    return found;
}

uint32_t screenNumber(const MetaScreen *screen)
{
    return screen ? uint32_t(screen->screenNumber) : 0;
}

// ---- Scratch windows ----

// A 1x1 window of the visual on the target, under the MetaScreen's root;
// its id, or 0 when the writer had no room.
uint32_t targetScratchWindow(RequestWriter *writer, ProxyClient *client, MetaScreen *screen,
                             const VisualRecord *visual)
{
    uint32_t colormap = resNewId(client), window = resNewId(client);
    XSetWindowAttributes attributes = {};
    attributes.border_pixel = 0;
    attributes.colormap = colormap;
    uint32_t visualId = visual ? visual->visualId : 0;
    if (!xprotoWriteCreateColormap(writer, colormap, screen->rootId, visualId, AllocNone) ||
        !xprotoWriteCreateWindow(writer, window, screen->rootId, 0, 0, 1, 1, 0, InputOutput,
                                 visualId, visual ? visual->depth : 0, CWBorderPixel | CWColormap,
                                 &attributes) ||
        !xprotoWriteFreeColormap(writer, colormap))
        return 0;
    return window;
}

// The same on a forwarding Head, written on the source link: ids of the
// job's client, which the display knows as they are.
uint32_t sourceScratchWindow(GlCopyJob *job, const VisualRecord *visual)
{
    Head *head = job->head;
    uint32_t colormap = resNewId(job->client), window = resNewId(job->client);
    uint32_t displayVisual = xproxyVisualToDisplay(visual ? visual->visualId : 0, head);
    XSetWindowAttributes attributes = {};
    attributes.colormap = colormap;
    if (!xprotoWriteCreateColormap(job->sourceWriter, colormap, head->rootWindow, displayVisual,
                                   AllocNone) ||
        !xprotoWriteCreateWindow(job->sourceWriter, window, head->rootWindow, 0, 0, 1, 1, 0,
                                 InputOutput, displayVisual, visual ? visual->depth : 0,
                                 CWBorderPixel | CWColormap, &attributes) ||
        !xprotoWriteFreeColormap(job->sourceWriter, colormap))
        return 0;
    return window;
}

// A tag of the copy's own for the target when no tag of the client binds
// the context to a drawable of its visual; released with the job.
bool takeTemporaryTargetTag(GlCopyJob *job, ProxyClient *client)
{
    GlxTag *own = glxAllocTag(client);
    if (!own)
        return false;
    job->temporaryTargetTag = own;
    job->targetTag = glxTagNumber(own);
    logStep("Using temporary dst tag #%u for context 0x%x ...", job->targetTag, job->contextId);
    return true;
}

void freeJob(GlCopyJob *job)
{
    glcopyForgetTextureReads(job);
    glxFreeCommandBuffer(&job->restoreCommands);
    glxFreeCommandBuffer(&job->targetCommands);
    free(job);
}

// Lets go of what the set-up bound on the target for the copy.
int releaseTemporaryTargetTag(GlCopyJob *job)
{
    if (!job->temporaryTargetTag)
        return 1;
    logStep("Removing temporary dst tag #%u ...", job->targetTag);
    int written = glxiWriteMakeCurrent(job->targetWriter, 0, 0, job->targetTag);
    glxReleaseTag(job->temporaryTargetTag, NULL);
    job->temporaryTargetTag = NULL;
    return written && xprotoWriteDestroyWindow(job->targetWriter, job->targetDrawable);
}

// ---- Pbuffers ----

// The pixels of a pbuffer the proxy renders, read here through a context
// of its own when no GL thread read them before the snapshot; NULL or a
// message that ends the copy (pixels empty: none to copy).
const char *readPbufferHere(GlxPbuffer *pbuffer, ProxyClient *owner, uint32_t format,
                            std::vector<uint8_t> *pixels)
{
    Head *head = pbuffer->metaScreen->heads;
    DglInstance *instance = head->dglInstance;
    uint32_t visualId = pbuffer->config ? pbuffer->config->visualId : 0;
    uint32_t handle =
        dGLCreateContext(instance, head->screen, xproxyVisualToDisplay(visualId, head), 0, NULL, 0);
    if (!handle)
        return msgOutOfMemory(__FILE__, __LINE__);
    GlxTag *readTag = glxAllocTag(owner);
    if (!readTag) {
        dGLDestroyContext(instance, handle);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    uint32_t bound = dGLBindTag(instance, handle, pbuffer->directHandle, pbuffer->directHandle,
                                glxTagNumber(readTag));
    if (bound) {
        uint32_t count = 0, elementSize = 1;
        const uint8_t *image = dGLReadPixels(instance, bound, 0, 0, pbuffer->width, pbuffer->height,
                                             format, GL_UNSIGNED_BYTE, 0, 0, &count, &elementSize);
        if (image)
            pixels->assign(image, image + size_t(count) * elementSize);
        dGLDestroyTag(instance, bound);
    }
    glxReleaseTag(readTag, NULL);
    dGLDestroyContext(instance, handle);
    return pixels->empty() && bound ? msgOutOfMemory(__FILE__, __LINE__) : NULL;
}

// The pixels of a pbuffer the proxy renders, as its lane read them before
// the snapshot or read here, drawn on the target into the pbuffer by a
// context made for it.
const char *copyPbufferPixels(GlxPbuffer *pbuffer, uint32_t id, ProxyClient *owner,
                              RequestWriter *target)
{
    Head *head = pbuffer->metaScreen->heads;
    const VisualRecord *config = pbuffer->config;
    uint32_t visualId = config ? config->visualId : 0;
    uint32_t format = config && config->glAlphaSize ? GL_RGBA : GL_RGB;
    std::vector<uint8_t> pixels;
    int ahead = glcopyPbufferReadAhead(pbuffer, id, &pixels);
    if (ahead < 0) {
        // As a faulty source: the pbuffer stays, its pixels are left out.
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Pixels of GLX pbuffer 0x%x on %s not read", id, head->name));
        return NULL;
    }
    if (ahead == 0)
        if (const char *message = readPbufferHere(pbuffer, owner, format, &pixels))
            return message;
    if (pixels.empty())
        return NULL;

    uint32_t context = resNewId(owner);
    if (!glxiWriteCreateContext(target, context, visualId, screenNumber(pbuffer->metaScreen), 0))
        return msgOutOfMemory(__FILE__, __LINE__);
    GlxTag *drawTag = glxAllocTag(owner);
    if (!drawTag)
        return msgOutOfMemory(__FILE__, __LINE__);
    uint32_t tag = glxTagNumber(drawTag);
    trellRecordGlxTag(target, tag, owner ? owner->index : 0, id, context);
    // swap bytes, LSB first, padding, row length, skip rows, skip pixels,
    // alignment, width, height, format, type.
    uint32_t head36[9] = {0, 0, 0, 0, 4, pbuffer->width, pbuffer->height, format, GL_UNSIGNED_BYTE};
    pixels.resize((pixels.size() + 3) & ~size_t(3), 0);
    GlxCommandBuffer commands{};
    glxAppendCommand2(&commands, opDrawPixels, head36, sizeof head36, pixels.data(),
                      uint32_t(pixels.size()));
    glxiSendCommandBuffer(&commands, target, tag);
    glxFreeCommandBuffer(&commands);
    int written = glxiWriteMakeCurrent(target, 0, 0, tag);
    glxReleaseTag(drawTag, NULL);
    if (!written || !glxiWriteDestroyContext(target, context))
        return msgOutOfMemory(__FILE__, __LINE__);
    return NULL;
}

const char *copyPbuffer(GlxPbuffer *pbuffer, uint32_t id, ProxyClient *owner, RequestWriter *target)
{
    if (!trellWriterCoversClientScreen(owner, pbuffer->metaScreen, target))
        return NULL;
    if (!trellEnsureVisualForWriter(pbuffer->config, target))
        return msgOutOfMemory(__FILE__, __LINE__);
    uint8_t *request = glxiReserve(target, minorCreatePbuffer, 52);
    if (!request)
        return msgOutOfMemory(__FILE__, __LINE__);
    uint32_t words[12] = {screenNumber(pbuffer->metaScreen),
                          pbuffer->config ? pbuffer->config->visualId : 0,
                          id,
                          4,
                          GLX_PBUFFER_WIDTH,
                          pbuffer->width,
                          GLX_PBUFFER_HEIGHT,
                          pbuffer->height,
                          GLX_LARGEST_PBUFFER,
                          pbuffer->largest,
                          GLX_PRESERVED_CONTENTS,
                          pbuffer->preserved};
    for (int i = 0; i < 12; i++)
        wirePut32(request + 4 + 4 * i, target->swapped ? __builtin_bswap32(words[i]) : words[i]);
    Head *head = pbuffer->metaScreen ? pbuffer->metaScreen->heads : NULL;
    if (head && head->dglInstance && pbuffer->directHandle)
        return copyPbufferPixels(pbuffer, id, owner, target);
    return NULL;
}

// ---- Context set-up and clean-up ----

// The display's tag of the context on a forwarding Head: the client's
// binding when it draws into a drawable of the context's visual, else the
// context made current on a scratch window (the client's binding moved
// there until the clean-up puts it back).
const char *bindForwardedSource(GlCopyJob *job, GlxContext *context, GlxTag *tag, bool sameVisual)
{
    if (!job->sourceLink)
        return msgFormat("No link to %s for GLX context 0x%x", job->head->name, job->contextId);
    if (tag) {
        job->sourceTag = glxTagServerTag(job->targetTag);
        if (!job->sourceTag)
            logProblem("UNE", __FILE__, __LINE__);
    }
    if (job->sourceTag && sameVisual) {
        glcopyFlushSource(job);
        return NULL;
    }
    job->sourceDrawable = sourceScratchWindow(job, context->config);
    if (!job->sourceDrawable)
        return msgOutOfMemory(__FILE__, __LINE__);
    job->sourceScratchWindow = 1;
    job->temporarySourceTag = job->sourceTag == 0;
    uint32_t oldTag = job->sourceTag;
    job->sourceTag = 0;
    if (!glxiMakeCurrentOnHead(job->sourceLink, job->head, job->sourceDrawable,
                               glxiMapContextId(job->contextId, job->head), oldTag,
                               &job->sourceTag))
        return msgOutOfMemory(__FILE__, __LINE__);
    if (const char *message = xproxySyncLink(job->sourceLink))
        return message;
    if (!job->sourceTag)
        return msgFormat("GLX context 0x%x not made current on %s", job->contextId,
                         job->head->name);
    return NULL;
}

// The source let go of on a forwarding Head: the copy's own binding
// released, or the client's put back on its drawable under the display's
// new tag.
const char *releaseForwardedSource(GlCopyJob *job)
{
    if (!job->sourceScratchWindow || !job->sourceTag)
        return NULL;
    uint32_t answered = 0;
    if (job->temporarySourceTag) {
        logStep("Removing temporary src tag #%u ...", job->sourceTag);
        if (!glxiMakeCurrentOnHead(job->sourceLink, job->head, 0, 0, job->sourceTag, &answered))
            return msgOutOfMemory(__FILE__, __LINE__);
    } else {
        GlxTag *tag = glxTagOfClient(job->client, job->targetTag);
        if (!tag || !glxiMakeCurrentOnHead(job->sourceLink, job->head,
                                           glxiMapDrawableId(tag->drawableId, job->head),
                                           glxiMapContextId(job->contextId, job->head),
                                           job->sourceTag, &answered))
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    if (const char *message = xproxySyncLink(job->sourceLink))
        return message;
    if (!job->temporarySourceTag)
        setGLXTagForServer(job->targetTag, answered);
    return xprotoWriteDestroyWindow(job->sourceWriter, job->sourceDrawable)
               ? NULL
               : msgOutOfMemory(__FILE__, __LINE__);
}

// The tag the source is read under, made current: the client's own when
// it binds the context to a drawable of the context's visual, else one
// bound to a scratch window. On a forwarding Head only the target side is
// set up.
const char *bindSource(GlCopyJob *job, GlxContext *context, GlxTag *tag)
{
    Head *head = job->head;
    DglInstance *instance = head->dglInstance;
    bool sameVisual = tag && tag->drawableVisual == context->config;
    if (tag) {
        job->targetTag = glxTagNumber(tag);
        if (instance) {
            job->sourceTag = glxTagServerTag(job->targetTag);
            if (job->sourceTag)
                glcopyFlushSource(job);
        }
        if (sameVisual)
            job->targetDrawable = tag->drawableId;
    } else {
        if (!takeTemporaryTargetTag(job, job->client))
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    if (!sameVisual) {
        job->targetDrawable =
            targetScratchWindow(job->targetWriter, job->client, job->metaScreen, context->config);
        if (!job->targetDrawable)
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    if (!instance)
        return bindForwardedSource(job, context, tag, sameVisual);
    if (!sameVisual || !job->sourceTag) {
        job->sourceDrawable = glcopyDirectScratchWindow(head, context->config);
        if (!job->sourceDrawable)
            return msgFormat("No visual 0x%x on %s for GLX context 0x%x",
                             context->config ? context->config->visualId : 0, head->name,
                             job->contextId);
        job->sourceScratchWindow = 1;
        job->sourceTag = dGLBindTag(instance, context->directHandle, job->sourceDrawable,
                                    job->sourceDrawable, job->targetTag);
        if (!job->sourceTag)
            return msgOutOfMemory(__FILE__, __LINE__);
        job->temporarySourceTag = 1;
    }
    dGLFinish(instance, job->sourceTag);
    return NULL;
}

const char *cleanUp(GlCopyJob *job)
{
    DglInstance *instance = job->head->dglInstance;
    if (job->temporarySourceTag && instance) {
        logStep("Removing temporary src tag #%u ...", job->sourceTag);
        dGLDestroyTag(instance, job->sourceTag);
    }
    if (job->sourceScratchWindow && instance) {
        XDestroyWindow(instance->display, job->sourceDrawable);
        XSync(instance->display, False);
    }
    if (!instance)
        if (const char *message = releaseForwardedSource(job))
            return message;
    if (!glxiWriteRequest4(job->targetWriter, singleFlush, job->targetTag))
        return msgOutOfMemory(__FILE__, __LINE__);
    return releaseTemporaryTargetTag(job) ? NULL : msgOutOfMemory(__FILE__, __LINE__);
}

const char *copyRenderMode(GlCopyJob *job)
{
    switch (job->renderMode) {
    case GL_RENDER: return NULL;
    case GL_FEEDBACK:
        logStep("Render mode GL_FEEDBACK...");
        return glxiWriteRequest8(job->targetWriter, singleRenderMode, job->targetTag, GL_FEEDBACK)
                   ? NULL
                   : msgOutOfMemory(__FILE__, __LINE__);
    case GL_SELECT: {
        logStep("Render mode GL_SELECT...");
        if (!glxiWriteRequest8(job->targetWriter, singleRenderMode, job->targetTag, GL_SELECT))
            return msgOutOfMemory(__FILE__, __LINE__);
        GlxCommandBuffer names{};
        uint32_t zero = 0;
        for (uint32_t i = 0; i < job->nameStackDepth && i < 1024; i++)
            glxAppendCommand(&names, opPushName, &zero, 4);
        glxiSendCommandBuffer(&names, job->targetWriter, job->targetTag);
        glxFreeCommandBuffer(&names);
        return NULL;
    }
    default:
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Invalid GL render mode: 0x%x", job->renderMode));
        return NULL;
    }
}

const char *copyContextWithState(GlCopyJob *job)
{
    // The binding is the reader's even when the state cannot follow: the
    // client's later requests name its tag.
    trellRecordGlxTag(job->targetWriter, job->targetTag, job->client ? job->client->index : 0,
                      job->targetDrawable, job->contextId);
    glcopyQuerySetUp(job);
    if (job->sourceFault)
        return job->sourceFault;
    if (job->rgbaMode > 1) {
        const char *message = msgFormat("Invalid RGBA mode for GLX context 0x%x from display %s",
                                        job->contextId, job->head->name);
        // A display's nonsense ends this context's copy, not the snapshot.
        if (!job->head->dglInstance)
            job->sourceFault = message;
        return message;
    }
    if (job->rgbaMode != 1)
        job->rgbaMode = 0;
    if (const char *message = glcopyContextState(job))
        return message;
    // A context created with a share list finds the objects of its group
    // already made by the context it shares with.
    if (!job->context->shareListId)
        if (const char *message = glcopyGroupObjects(job))
            return message;
    return copyRenderMode(job);
}

} // namespace

// ---- Tags ----

GlxTag *glcopyFindTagOfContext(const GlxContext *context)
{
    GlxGlobals &glx = globals();
    for (uint32_t i = 1; i < glx.tagCount; i++)
        if (glx.tags[i].owner && glx.tags[i].context == context)
            return &glx.tags[i];
    return NULL;
}

// ---- Scratch windows ----

uint32_t glcopyDirectScratchWindow(Head *head, const VisualRecord *visual)
{
    Display *display = head->dglInstance->display;
    XVisualInfo wanted = {};
    wanted.visualid = xproxyVisualToDisplay(visual ? visual->visualId : 0, head);
    wanted.screen = head->screen;
    int count = 0;
    XVisualInfo *info = XGetVisualInfo(display, VisualIDMask | VisualScreenMask, &wanted, &count);
    if (!info)
        return 0;
    Window parent = head->rootWindow ? head->rootWindow : RootWindow(display, head->screen);
    XSetWindowAttributes attributes = {};
    attributes.colormap = XCreateColormap(display, parent, info->visual, AllocNone);
    Window window = XCreateWindow(display, parent, 0, 0, 1, 1, 0, info->depth, InputOutput,
                                  info->visual, CWBorderPixel | CWColormap, &attributes);
    XFreeColormap(display, attributes.colormap);
    XFree(info);
    XSync(display, False);
    return uint32_t(window);
}

// ---- Steps of resCopyState ----

const char *glcopyClientInfoAndPixmaps(StateCopy *copy)
{
    if (!globals().record)
        return NULL;
    RequestWriter *target = copy->writer;
    for (ProxyClient *client = clientList; client; client = client->next) {
        if (!client->glxClientVersion || !trellWriterCoversClientScreen(client, NULL, target))
            continue;
        uint32_t size = client->glxClientInfo ? client->glxClientInfoLength : 0;
        uint8_t *request = glxiReserve(target, minorClientInfo, 16 + ((size + 3) & ~3u));
        if (!request)
            return msgOutOfMemory(__FILE__, __LINE__);
        uint32_t words[3] = {client->glxClientVersion / 64, client->glxClientVersion % 64, size};
        for (int i = 0; i < 3; i++)
            wirePut32(request + 4 + 4 * i,
                      target->swapped ? __builtin_bswap32(words[i]) : words[i]);
        if (size)
            memcpy(request + 16, client->glxClientInfo, size);
    }
    return NULL;
}

int glcopyGlxPixmap(GlxDrawable *drawable, uint32_t id, ProxyClient *client, RequestWriter *target)
{
    if (!trellWriterCoversClientScreen(client, drawable->metaScreen, target))
        return 1;
    if (!trellEnsureVisualForWriter(drawable->config, target))
        return 0;
    return glxiWriteCreateGLXPixmap(target, id, screenNumber(drawable->metaScreen),
                                    drawable->config ? drawable->config->visualId : 0,
                                    drawable->xDrawableId);
}

const char *glcopyPbuffersAndContexts(StateCopy *copy)
{
    if (!globals().record)
        return NULL;
    std::vector<Found> pbuffers = listOfKind(resKindGlxPbuffer);
    if (!pbuffers.empty())
        logStep("Copying %d GLX pbuffers...", int(pbuffers.size()));
    for (size_t i = pbuffers.size(); i-- > 0;)
        if (const char *message = copyPbuffer(static_cast<GlxPbuffer *>(pbuffers[i].object),
                                              pbuffers[i].id, pbuffers[i].owner, copy->writer))
            return message;
    std::vector<Found> contexts = listOfKind(resKindGlxContext);
    if (contexts.empty()) {
        glcopyDropReadAhead(); // the contexts read went before the copy
        return NULL;
    }
    logStep("Copying %d GLX contexts ...", int(contexts.size()));
    globals().copyInProgress = 1;
    const char *message = NULL;
    for (int withShareList = 0; withShareList < 2 && !message; withShareList++)
        for (size_t i = contexts.size(); i-- > 0 && !message;) {
            auto *context = static_cast<GlxContext *>(contexts[i].object);
            if ((context->shareListId != 0) == (withShareList != 0))
                message = glcopyContext(context, contexts[i].owner, copy);
        }
    globals().copyInProgress = 0;
    glcopyDropReadAhead();
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        Head *head = screen->heads;
        for (uint16_t i = 0; head && i < screen->headCount; i++, head = head->next)
            if (head->dglInstance)
                dGLResetScratch(head->dglInstance);
    }
    return message;
}

const char *glcopyContext(GlxContext *context, ProxyClient *client, StateCopy *copy)
{
    RequestWriter *target = copy->writer;
    MetaScreen *screen = context->metaScreen;
    if (!screen || !screen->heads || !trellWriterCoversClientScreen(client, screen, target))
        return NULL;
    if (!trellEnsureVisualForWriter(context->config, target))
        return msgOutOfMemory(__FILE__, __LINE__);
    uint32_t visualId = context->config ? context->config->visualId : 0;
    if (!glxiWriteCreateContext(target, context->contextId, visualId, screenNumber(screen),
                                context->shareListId))
        return msgOutOfMemory(__FILE__, __LINE__);
    Head *head = screen->heads;
    if (!head->dglInstance && !(client && client->linkCount && client->links[0])) {
        logProblem("UNE", __FILE__, __LINE__);
        return NULL; // no link reaches the display: the context stays at its defaults
    }
    auto *job = static_cast<GlCopyJob *>(calloc(1, sizeof(GlCopyJob)));
    if (!job)
        return msgOutOfMemory(__FILE__, __LINE__);
    job->client = client;
    job->metaScreen = screen;
    job->head = head;
    job->sourceLink = client && client->linkCount ? client->links[0] : NULL;
    job->sourceWriter = job->sourceLink ? &job->sourceLink->writer : NULL;
    job->lastLevelUnit = -1;
    job->targetWriter = target;
    job->contextId = context->contextId;
    job->visualId = visualId;
    job->context = context;
    // A forwarding Head's images come through the asynchronous snapshot's job.
    job->texturesLater = copy->asyncLink && !head->dglInstance;
    const char *message = bindSource(job, context, glcopyFindTagOfContext(context));
    if (!message)
        message = copyContextWithState(job);
    const char *fault = job->sourceFault;
    const char *cleaned = cleanUp(job);
    freeJob(job);
    if (fault && message == fault) {
        logEmit(logWarningChannel, __FILE__, __LINE__, logFormat("%s", fault));
        return cleaned;
    }
    return message ? message : cleaned;
}

// ---- Jobs of an asynchronous snapshot ----

namespace {

// Whether the context has a job: forwarded, created without a share list,
// covered.
bool takesJob(const GlxContext *context, const ProxyClient *client, const StateCopy *copy)
{
    const MetaScreen *screen = context->metaScreen;
    return copy->asyncLink && screen && screen->heads && !screen->heads->dglInstance &&
           !context->shareListId && trellWriterCoversClientScreen(client, screen, copy->writer);
}

GlCopyJob *jobOf(const GlxContext *context, StateCopy *copy)
{
    for (auto *job = static_cast<GlCopyJob *>(copy->glJobs); job; job = job->next)
        if (job->context == context)
            return job;
    return NULL;
}

// The job's context or the drawable its tag draws into went while the
// snapshot went on: its commands are dropped. Logged.
bool jobGone(const GlCopyJob *job)
{
    const char *what = NULL;
    if (resLookup(job->contextId, resKindGlxContext) != job->context)
        what = "context";
    else if (!job->temporaryTargetTag && !resLookupAny(job->targetDrawable))
        what = "drawable";
    if (!what)
        return false;
    logStep("GLX %s of context 0x%x went during the snapshot: its copy ends ...", what,
            job->contextId);
    return true;
}

} // namespace

const char *glcopyStartContextJob(GlxContext *context, ProxyClient *client, StateCopy *copy)
{
    if (!takesJob(context, client, copy))
        return NULL;
    DisplayLink *link = copy->asyncLink;
    auto *job = static_cast<GlCopyJob *>(calloc(1, sizeof(GlCopyJob)));
    if (!job)
        return msgOutOfMemory(__FILE__, __LINE__);
    job->client = link->owner;
    job->sourceLink = link;
    job->sourceWriter = &link->writer;
    job->metaScreen = context->metaScreen;
    job->head = context->metaScreen->heads;
    job->copyContext = resNewId(link->owner);
    job->lastLevelUnit = -1;
    job->targetWriter = copy->writer;
    job->contextId = context->contextId;
    job->visualId = context->config ? context->config->visualId : 0;
    job->context = context;
    // Appended at the tail: the jobs finish in the order they started.
    GlCopyJob **tail = reinterpret_cast<GlCopyJob **>(&copy->glJobs);
    while (*tail)
        tail = &(*tail)->next;
    *tail = job;

    Head *head = job->head;
    uint32_t original = glxiMapContextId(job->contextId, head);
    bool share = (proxyConfig.workarounds & workaroundNoGlxCopyContext) != 0;
    if (!glxiWriteCreateContext(job->sourceWriter, job->copyContext,
                                xproxyVisualToDisplay(job->visualId, head), uint32_t(head->screen),
                                share ? original : 0) ||
        (!share && !glxiWriteRequest16(job->sourceWriter, minorCopyContext, original,
                                       job->copyContext, GL_TEXTURE_BIT, 0)))
        return msgOutOfMemory(__FILE__, __LINE__);
    job->sourceDrawable = sourceScratchWindow(job, context->config);
    if (!job->sourceDrawable)
        return msgOutOfMemory(__FILE__, __LINE__);
    job->sourceScratchWindow = 1;
    job->temporarySourceTag = 1;
    if (!glxiMakeCurrentOnHead(link, head, job->sourceDrawable, job->copyContext, 0,
                               &job->sourceTag))
        return msgOutOfMemory(__FILE__, __LINE__);
    if (const char *message = xproxySendSync(link))
        return message;
    job->awaitedSync = link->syncRequest;
    return NULL;
}

const char *glcopyBindContext(GlxContext *context, ProxyClient *client, StateCopy *copy)
{
    GlCopyJob *job = takesJob(context, client, copy) ? jobOf(context, copy) : NULL;
    if (!job)
        return NULL;
    DisplayLink *link = copy->asyncLink;
    // Every binding of the jobs answered, its tag known.
    if (const char *message = xproxySyncLink(link))
        return message;
    GlxTag *tag = glcopyFindTagOfContext(context);
    if (tag && tag->drawableVisual == context->config) {
        job->targetTag = glxTagNumber(tag);
        job->targetDrawable = tag->drawableId;
    } else {
        if (!takeTemporaryTargetTag(job, link->owner))
            return msgOutOfMemory(__FILE__, __LINE__);
        job->targetDrawable =
            targetScratchWindow(copy->writer, client, context->metaScreen, context->config);
        if (!job->targetDrawable)
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    trellRecordGlxTag(copy->writer, job->targetTag, client ? client->index : 0, job->targetDrawable,
                      job->contextId);
    job->activeUnit = GL_TEXTURE0;
    // Their replies add to targetCommands until the jobs end.
    if (!glcopyTextureImages(job, context))
        return msgOutOfMemory(__FILE__, __LINE__);
    glxiSendCommandBuffer(&job->targetCommands, job->targetWriter, job->targetTag);
    glxFreeCommandBuffer(&job->targetCommands);
    return NULL;
}

void glcopyFinishJobs(StateCopy *copy)
{
    while (auto *job = static_cast<GlCopyJob *>(copy->glJobs)) {
        if (!jobGone(job))
            glxiSendCommandBuffer(&job->targetCommands, job->targetWriter, job->targetTag);
        releaseTemporaryTargetTag(job);
        copy->glJobs = job->next;
        freeJob(job);
    }
}
