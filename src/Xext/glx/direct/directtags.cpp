// Xext/glx/direct/directtags.cpp - tags, contexts and drawables on the GL library of
// a direct Head, and the denials of open primitives.
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"

#include <X11/Xutil.h>
#include <algorithm>

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/glxdirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/shadows.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

namespace {

const char *clientName()
{
    return dGLClientName();
}

const char *displayName(const DglInstance *instance)
{
    return xmiscShortDisplayName(instance->display);
}

// The GL thread's current context let go of, in a job there.
void releaseCurrent(DglInstance *instance)
{
    if (dGLLane(instance).currentTag)
        instance->entryPoints.glXMakeCurrent(instance->display, None, NULL);
    dGLLane(instance).currentTag = 0;
}

// Destroys a library drawable and gives back its count; the last library
// resource reloads the library.
void dropResource(DglInstance *instance, uint32_t *count)
{
    if (*count == 0)
        return;
    if (--*count == 0)
        dGLReloadLibrary(instance);
}

XVisualInfo *visualInfo(Display *display, int screen, uint32_t visualId)
{
    XVisualInfo pattern;
    memset(&pattern, 0, sizeof pattern);
    pattern.visualid = visualId;
    pattern.screen = screen;
    int found = 0;
    return XGetVisualInfo(display, VisualIDMask | VisualScreenMask, &pattern, &found);
}

} // namespace

Head *dGLDirectHead(const MetaScreen *screen)
{
    for (Head *head = screen ? screen->heads : NULL; head; head = head->next)
        if (head->dglInstance)
            return head;
    return NULL;
}

// ---- Tags ----

bool dGLTagInUse(const DglInstance *instance, uint32_t tag)
{
    return tag != 0 && tag <= instance->tagCount && instance->tags[tag].context;
}

Display *dGLTagDisplay(const DglInstance *instance, uint32_t tag)
{
    return dGLTagInUse(instance, tag) ? instance->tags[tag].display : instance->display;
}

// Here rather than with the other window hooks (glxdirect), whose byte-order
// conversions the fuzzers link without the budget.
void dGLWindowResized(const Head *head, uint32_t window, uint32_t width, uint32_t height)
{
    if (head && head->dglInstance)
        dGLResizeWindow(head->dglInstance, window, width, height);
}

uint32_t dGLBindTag(DglInstance *instance, uint32_t contextHandle, uint32_t draw, uint32_t read,
                    uint32_t owner, DglDrawableSize drawSize, DglDrawableSize readSize)
{
    dGLSettle(instance);
    GLXContext context = dGLContextOfHandle(instance, contextHandle);
    if (!context) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    for (uint32_t tag = instance->tagCount; tag >= 1; tag--) {
        DglTagSlot &slot = instance->tags[tag];
        if (slot.context == context && slot.draw == draw && slot.read == read) {
            slot.owner = owner;
            return tag;
        }
    }
    // The library gives the drawables buffers at the binding's first use.
    if (!dGLChargeDrawables(instance, draw, read, drawSize, readSize))
        return 0;
    uint32_t tag = instance->tagCount;
    while (tag >= 1 && instance->tags[tag].context)
        tag--;
    if (tag == 0) {
        // The table holds 255 bindings; the caller answers BadAlloc.
        if (instance->tagCount + 1 >= dglTagSlots)
            return 0;
        tag = ++instance->tagCount;
    }
    DglTagSlot &slot = instance->tags[tag];
    slot.context = context;
    slot.draw = draw;
    slot.read = read;
    slot.fresh = 1;
    slot.queued = 0;
    slot.owner = owner;
    slot.lane = 0;
    slot.display = instance->display;
    for (const DglContextHandle *each = instance->contextHandles; each; each = each->next) {
        if (each->handle == contextHandle) {
            slot.lane = each->lane;
            slot.display = each->display;
        }
    }
    return tag;
}

bool dGLCanBind(DglInstance *instance, uint32_t contextHandle, uint32_t draw, uint32_t read)
{
    const DglContextHandle *record = instance->contextHandles;
    while (record && record->handle != contextHandle)
        record = record->next;
    if (!record)
        return true;
    for (uint32_t drawable : {draw, read}) {
        Display *maker = dGLMakerOfXid(instance, drawable);
        if (maker && maker != record->display) {
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("GLXvorn: Drawable 0x%x of another GL client's connection refused "
                              "for a context of %s",
                              drawable, clientName()));
            return false;
        }
    }
    return true;
}

void dGLMakeCurrent(DglInstance *instance, uint32_t tag)
{
    dGLTakeTag(instance, tag);
    if (!dGLTagInUse(instance, tag)) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Invalid tag #%u for %s by %s", tag, displayName(instance),
                          clientName()));
        return;
    }
    if (instance->tags[tag].fresh) {
        // What the client made of the drawables reaches the display before
        // the library's own connection names them.
        instance->tags[tag].fresh = 0;
        glxSyncClientDisplay(currentClient, instance->display);
    }
    const DglTagSlot &slot = instance->tags[tag];
    instance->entryPoints.glXMakeContextCurrent(slot.display, slot.draw, slot.read, slot.context);
    dGLLane(instance).currentTag = tag;
}

DglEntryPoints &dGLEnter(DglInstance *instance, uint32_t tag)
{
    dGLSettle(instance);
    if (tag != dGLLane(instance).currentTag)
        dGLMakeCurrent(instance, tag);
    return instance->entryPoints;
}

void dGLDestroyTag(DglInstance *instance, uint32_t tag)
{
    // The library lets go of the context on the GL thread, behind whatever
    // runs there; the slot is the main thread's and goes here at once.
    // The GL thread's frames write inBeginEnd too: it is cleared there
    // (dGLDefer hands the job to a lane that holds a primitive open even
    // while it is idle), and the main thread learns it when the job ends.
    dGLDropFrames(instance, tag);
    bool inUse = dGLTagInUse(instance, tag);
    if (inUse ? !dGLDefer(instance, instance->tags[tag].lane,
                          [](DglInstance *on) {
                              releaseCurrent(on);
                              dGLLane(on).inBeginEnd = 0;
                          })
              : !dGLBusy(instance)) {
        dGLSettle(instance);
        if (tag != dGLLane(instance).currentTag)
            dGLMakeCurrent(instance, tag);
        instance->entryPoints.glXMakeCurrent(instance->display, None, NULL);
        dGLLane(instance).currentTag = 0;
        dGLLane(instance).inBeginEnd = 0;
    }
    if (tag > instance->tagCount || tag == 0) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Unknown tag %u in dGLDestroyTag(%s) by %s", tag, displayName(instance),
                          clientName()));
    } else if (tag == instance->tagCount) {
        uint32_t below = tag - 1;
        while (below >= 1 && !instance->tags[below].context)
            below--;
        instance->tagCount = below;
        // The slot lies above tagCount now, which makes it free; its
        // context goes too, so that no later count can see it bound again.
        instance->tags[tag].context = NULL;
    } else {
        instance->tags[tag].context = NULL;
    }
    // The lanes charge under the budget's lock as they run.
    dGLReleaseDrawables(instance);
}

void dGLSyncDrawable(DglInstance *instance, uint32_t drawable)
{
    for (uint32_t tag = instance->tagCount; tag >= 1; tag--) {
        const DglTagSlot &slot = instance->tags[tag];
        if (slot.draw == drawable && (tag == dGLLane(instance).currentTag || !slot.fresh)) {
            glxSyncClientDisplay(currentClient, instance->display);
            return;
        }
    }
}

// ---- Open primitives ----

void dGLDenyHold(DglInstance *instance, uint32_t client, int64_t until)
{
    // The slot of the client, or else the one that frees first, takes it.
    auto *slot = &instance->exclusiveDenied[0];
    for (auto &each : instance->exclusiveDenied) {
        if (each.client == client) {
            slot = &each;
            break;
        }
        if (each.until < slot->until)
            slot = &each;
    }
    slot->client = client;
    slot->until = until;
}

bool dGLHoldDenied(const DglInstance *instance, uint32_t client)
{
    int64_t now = loopNowMs();
    for (const auto &each : instance->exclusiveDenied)
        if (each.client == client && each.until > now)
            return true;
    return false;
}

// ---- Contexts ----

uint32_t dGLCreateContext(DglInstance *instance, int screen, uint32_t visualId,
                          uint32_t shareHandle, const uint32_t *attributes, uint32_t attributePairs)
{
    dGLSettle(instance);
    const DglEntryPoints &gl = instance->entryPoints;
    GLXContext share = dGLContextOfHandle(instance, shareHandle);
    if (attributes && attributePairs > dglMaxAttributePairs)
        return 0;
    // Asked of the instance's own connection before the lane's is opened:
    // one opened for a context the library cannot make would stay until the
    // client leaves. The library makes no context of an attribute list
    // without a config.
    XVisualInfo *info = visualInfo(instance->display, screen, visualId);
    if (!info || (attributes && !dGLFindFBConfigBy(instance, screen, GLX_VISUAL_ID, visualId))) {
        if (info)
            XFree(info);
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: Unknown visual #%u in dGLCreateContext by %s", visualId,
                          clientName()));
        return 0;
    }
    Display *display = dGLLaneDisplay(instance, dGLNewContextLane(instance, shareHandle));
    if (attributes) {
        XFree(info);
        int list[2 * dglMaxAttributePairs + 1];
        for (uint32_t i = 0; i < 2 * attributePairs; i++)
            list[i] = (int)attributes[i];
        list[2 * attributePairs] = 0;
        GLXFBConfig config = dGLFindFBConfigBy(instance, screen, GLX_VISUAL_ID, visualId, display);
        return dGLAddContext(instance,
                             gl.glXCreateContextAttribsARB(display, config, share, True, list),
                             shareHandle, display);
    }
    uint32_t handle = dGLAddContext(instance, gl.glXCreateContext(display, info, share, True),
                                    shareHandle, display);
    XFree(info);
    return handle;
}

uint32_t dGLCreateNewContext(DglInstance *instance, int screen, uint32_t fbconfigId,
                             uint32_t renderType, uint32_t shareHandle)
{
    dGLSettle(instance);
    // Found on the instance's own connection first: no lane connection is
    // opened for a config that does not exist.
    GLXFBConfig config = dGLFindFBConfigBy(instance, screen, GLX_FBCONFIG_ID, fbconfigId);
    Display *display = NULL;
    if (config) {
        display = dGLLaneDisplay(instance, dGLNewContextLane(instance, shareHandle));
        config = dGLFindFBConfigBy(instance, screen, GLX_FBCONFIG_ID, fbconfigId, display);
    }
    if (!config) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    GLXContext share = dGLContextOfHandle(instance, shareHandle);
    return dGLAddContext(instance,
                         instance->entryPoints.glXCreateNewContext(display, config, (int)renderType,
                                                                   share, True),
                         shareHandle, display);
}

int dGLCopyContext(DglInstance *instance, uint32_t sourceHandle, uint32_t destinationHandle,
                   uint32_t mask, uint32_t tag)
{
    dGLTakeLibrary(instance);
    // Tag 0 binds nothing: the copy then reads the source as it stands.
    if (tag && tag != dGLLane(instance).currentTag)
        dGLMakeCurrent(instance, tag);
    GLXContext source = dGLContextOfHandle(instance, sourceHandle);
    GLXContext destination = dGLContextOfHandle(instance, destinationHandle);
    Display *display = instance->display;
    for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
        if (each->handle == sourceHandle)
            display = each->display;
    if (!source || !destination) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    const DglEntryPoints &gl = instance->entryPoints;
    if (tag && tag == dGLLane(instance).currentTag)
        gl.glFlush();
    // A library may hand the copy to the display, which refuses contexts it
    // does not render; the client is told, so its error is waited for here.
    xtgtTrapErrors(display);
    gl.glXCopyContext(display, source, destination, mask);
    XSync(display, False);
    return xtgtUntrapErrors() ? 0 : 1;
}

void dGLDestroyContext(DglInstance *instance, uint32_t contextHandle)
{
    DglContextHandle *record = instance->contextHandles;
    while (record && record->handle != contextHandle)
        record = record->next;
    if (!record) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("Unknown context 0x%x in dGLDestroyContext(%s) by %s", contextHandle,
                          displayName(instance), clientName()));
        return;
    }
    for (uint32_t tag = instance->tagCount; tag >= 1; tag--)
        if (tag <= instance->tagCount && instance->tags[tag].context == record->context)
            dGLDestroyTag(instance, tag);
    // On the GL thread, which may be busy for long: the blocks the library
    // may still write go with the context there.
    if (dGLDefer(instance, record->lane,
                 [context = record->context, display = record->display,
                  select = record->selectBuffer,
                  feedback = record->feedbackBuffer](DglInstance *on) {
                     releaseCurrent(on);
                     on->entryPoints.glXDestroyContext(display, context);
                     free(select);
                     free(feedback);
                 })) {
        record->selectBuffer = record->feedbackBuffer = NULL;
    } else {
        dGLTakeLibrary(instance);
        instance->entryPoints.glXDestroyContext(record->display, record->context);
    }
    // The GL thread's frames still walk the records (pending errors) and
    // read the group's list costs: the record goes once the thread is idle.
    dGLWhenLaneIdle(instance, record->lane, [instance, handle = record->handle] {
        DglContextHandle *going = instance->contextHandles;
        while (going && going->handle != handle)
            going = going->next;
        if (!going)
            return;
        // The library frees a share group's objects with its last context.
        uint32_t group = going->group;
        uint32_t lane = going->lane;
        dGLFreeContextHandle(instance, going);
        bool groupLives = false;
        for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
            groupLives = groupLives || each->group == group;
        if (!groupLives)
            dGLReleaseGroupMemory(instance, group);
        dGLEndLaneIfUnused(instance, lane);
        if (!instance->contextHandles)
            dGLReloadLibrary(instance);
    });
}

// ---- Drawables ----

uint32_t dGLCreatePbuffer(DglInstance *instance, int screen, uint32_t fbconfigId, uint32_t width,
                          uint32_t height, uint32_t largest, uint32_t preserved)
{
    dGLSettle(instance);
    // On the client's own connection, with the contexts it makes; opened
    // only for a config that exists.
    GLXFBConfig config = dGLFindFBConfigBy(instance, screen, GLX_FBCONFIG_ID, fbconfigId);
    Display *display = NULL;
    if (config) {
        display = dGLLaneDisplay(instance, dGLClientIndex());
        config = dGLFindFBConfigBy(instance, screen, GLX_FBCONFIG_ID, fbconfigId, display);
    }
    GLXPbuffer pbuffer = 0;
    if (config) {
        const int list[] = {GLX_PBUFFER_WIDTH,
                            (int)width,
                            GLX_PBUFFER_HEIGHT,
                            (int)height,
                            GLX_LARGEST_PBUFFER,
                            (int)largest,
                            GLX_PRESERVED_CONTENTS,
                            (int)preserved,
                            None};
        pbuffer = instance->entryPoints.glXCreatePbuffer(display, config, list);
    }
    if (!pbuffer) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    instance->pbufferCount++;
    dGLNoteDrawableSize(instance, uint32_t(pbuffer), width, height);
    return (uint32_t)pbuffer;
}

void dGLDestroyPbuffer(DglInstance *instance, uint32_t pbuffer)
{
    if (!dGLDefer(instance, dGLDrawableLane(instance, pbuffer), [pbuffer](DglInstance *on) {
            on->entryPoints.glXDestroyPbuffer(dGLDisplayOfXid(on, pbuffer), pbuffer);
        })) {
        dGLTakeLibrary(instance);
        instance->entryPoints.glXDestroyPbuffer(dGLDisplayOfXid(instance, pbuffer), pbuffer);
    }
    dGLForgetDrawableSize(instance, pbuffer);
    dropResource(instance, &instance->pbufferCount);
}

uint32_t dGLCreateGLXPixmap(DglInstance *instance, int screen, uint32_t visualId, uint32_t pixmap,
                            DglDrawableSize size)
{
    dGLSettle(instance);
    XVisualInfo *info = visualInfo(instance->display, screen, visualId);
    GLXPixmap glxPixmap = 0;
    if (info) {
        glxSyncClientDisplay(currentClient, instance->display);
        // On the client's own connection, with the contexts it makes.
        Display *display = dGLLaneDisplay(instance, dGLClientIndex());
        glxPixmap = instance->entryPoints.glXCreateGLXPixmap(display, info, pixmap);
        XFree(info);
    }
    if (!glxPixmap) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    instance->glxPixmapCount++;
    dGLNoteDrawableSize(instance, uint32_t(glxPixmap), size.width, size.height);
    return (uint32_t)glxPixmap;
}

void dGLDestroyGLXPixmap(DglInstance *instance, uint32_t glxPixmap)
{
    if (!dGLDefer(instance, dGLDrawableLane(instance, glxPixmap), [glxPixmap](DglInstance *on) {
            on->entryPoints.glXDestroyGLXPixmap(dGLDisplayOfXid(on, glxPixmap), glxPixmap);
        })) {
        dGLTakeLibrary(instance);
        instance->entryPoints.glXDestroyGLXPixmap(dGLDisplayOfXid(instance, glxPixmap), glxPixmap);
    }
    dGLForgetDrawableSize(instance, glxPixmap);
    dropResource(instance, &instance->glxPixmapCount);
}

void dGLDestroyWindow(DglInstance *instance, uint32_t glxWindow)
{
    if (!dGLDefer(instance, dGLDrawableLane(instance, glxWindow), [glxWindow](DglInstance *on) {
            on->entryPoints.glXDestroyWindow(dGLDisplayOfXid(on, glxWindow), glxWindow);
        })) {
        dGLTakeLibrary(instance);
        instance->entryPoints.glXDestroyWindow(dGLDisplayOfXid(instance, glxWindow), glxWindow);
    }
    dropResource(instance, &instance->glxWindowCount);
}

void dGLSwapInterval(DglInstance *instance, uint32_t drawable, int interval)
{
    dGLSettle(instance);
    glxSyncClientDisplay(currentClient, instance->display);
    Display *display = instance->display;
    for (uint32_t tag = instance->tagCount; tag >= 1; tag--) {
        if (instance->tags[tag].context && instance->tags[tag].draw == drawable) {
            if (tag != dGLLane(instance).currentTag)
                dGLMakeCurrent(instance, tag);
            display = instance->tags[tag].display;
            break;
        }
    }
    instance->entryPoints.glXSwapIntervalEXT(display, drawable, interval);
}

// ---- Image reads ----

void dGLFinishAll(DglInstance *instance)
{
    // The client reading the image has no frame on a lane (its requests
    // would wait): the image shows what the others' lanes drew so far, as on
    // a display that draws while it is read.
    dGLSettle(instance);
    dGLFinishTags(instance, dglEveryLane);
}

void dGLFinishTags(DglInstance *instance, uint32_t lane)
{
    const DglEntryPoints &gl = instance->entryPoints;
    for (uint32_t tag = instance->tagCount; tag >= 1; tag--) {
        const DglTagSlot &slot = instance->tags[tag];
        // A tag never made current drew nothing; making it current would
        // synchronise the client's link, which only the main thread may.
        if (!slot.context || slot.fresh)
            continue;
        if (lane == dglEveryLane ? !dGLLaneNeedsFinish(instance, slot.lane) : slot.lane != lane)
            continue;
        if (tag != dGLLane(instance).currentTag)
            dGLMakeCurrent(instance, tag);
        if (dGLLane(instance).inBeginEnd) {
            // The library finishes nothing of an open primitive: what it holds
            // of it stays counted, or a primitive held open across requests
            // would grow past the client's room with every image read.
            gl.glFlush();
            gl.glXWaitGL();
            continue;
        }
        gl.glFinish();
        dGLQueuedDrawn(instance);
    }
}

void dGLSyncDisplays()
{
    if (const char *message = xproxySyncAllClients())
        logProblem(message, __FILE__, __LINE__);
}
