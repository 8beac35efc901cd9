// Xext/glx/direct/directtags.cpp - tags, contexts and drawables on the GL library of
// a direct Head, and the denials of open primitives.
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"

#include <X11/Xutil.h>
#include <algorithm>
#include <functional>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/glxdirect.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/shadows.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

// Last: its min and max are macros. A copy's error is learnt on its
// connection (XESetError).
#include <X11/Xlibint.h>
#undef min
#undef max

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

// The library's context of the handle destroyed, when it made one.
void destroyLibraryContext(DglInstance *instance, uint32_t handle)
{
    GLXContext context = dGLContextOfHandle(instance, handle);
    Display *display = NULL;
    {
        std::unique_lock<std::mutex> lock(dglRecordsLock, std::defer_lock);
        if (dGLOnThread())
            lock.lock();
        for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
            if (each->handle == handle)
                display = each->display;
    }
    if (context && display)
        instance->entryPoints.glXDestroyContext(display, context);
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
    // One the library did not make binds nothing: the binding refuses it.
    if (!record || !record->context)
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

namespace {

// What a client asked of a new context, kept for the thread that makes it.
struct ContextAsk {
    int screen;
    uint32_t config;     // a visual id, or the FBConfig's of CreateNewContext
    uint32_t renderType; // of CreateNewContext; 0 for the others
    bool newContext;     // CreateNewContext
    bool attributes;     // list holds the attribute pairs, 0 ended
    int list[2 * dglMaxAttributePairs + 1];
};

// The library's part of a new context, on the thread that runs its lane:
// the config looked up, the lane's connection opened (*display), the
// context made; NULL when the library made none.
GLXContext makeContext(DglInstance *instance, uint32_t lane, uint32_t shareHandle,
                       const ContextAsk &ask, Display **display)
{
    const DglEntryPoints &gl = instance->entryPoints;
    // Asked of the instance's own connection before the lane's is opened:
    // one opened for a context the library cannot make would stay until the
    // client leaves. The library makes no context of an attribute list
    // without a config.
    XVisualInfo *info = NULL;
    bool known;
    if (ask.newContext) {
        known = dGLFindFBConfigBy(instance, ask.screen, GLX_FBCONFIG_ID, ask.config);
    } else {
        info = visualInfo(instance->display, ask.screen, ask.config);
        known = info && (!ask.attributes ||
                         dGLFindFBConfigBy(instance, ask.screen, GLX_VISUAL_ID, ask.config));
    }
    if (!known) {
        if (info)
            XFree(info);
        if (ask.newContext)
            logProblem("UNE", __FILE__, __LINE__);
        else
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("GLXvorn: Unknown visual #%u in dGLCreateContext by %s", ask.config,
                              clientName()));
        return NULL;
    }
    *display = dGLLaneDisplay(instance, lane);
    GLXContext share = dGLContextOfHandle(instance, shareHandle);
    GLXContext context = NULL;
    if (ask.newContext) {
        if (GLXFBConfig config =
                dGLFindFBConfigBy(instance, ask.screen, GLX_FBCONFIG_ID, ask.config, *display))
            context = gl.glXCreateNewContext(*display, config, int(ask.renderType), share, True);
        else
            logProblem("UNE", __FILE__, __LINE__);
    } else if (ask.attributes) {
        GLXFBConfig config =
            dGLFindFBConfigBy(instance, ask.screen, GLX_VISUAL_ID, ask.config, *display);
        context = gl.glXCreateContextAttribsARB(*display, config, share, True, ask.list);
    } else {
        context = gl.glXCreateContext(*display, info, share, True);
    }
    if (info)
        XFree(info);
    return context;
}

// The new context's handle. Handed to the lane's GL thread, its record is
// entered at once and the library fills it there; else the library makes
// it here first, and 0 comes back when it made none.
uint32_t createContext(DglInstance *instance, uint32_t shareHandle, const ContextAsk &ask,
                       const DglCreation *creation)
{
    uint32_t lane = dGLNewContextLane(instance, shareHandle);
    if (uint32_t handle = creation ? dGLAddPendingContext(instance, NULL, shareHandle, NULL) : 0) {
        DglHandOver handed =
            dGLDetachCreation(instance, lane, creation->request, creation->length, creation->error,
                              [handle, lane, shareHandle, ask](DglInstance *on) {
                                  Display *display = NULL;
                                  GLXContext context =
                                      makeContext(on, lane, shareHandle, ask, &display);
                                  if (context)
                                      dGLSetContext(on, handle, context, display);
                                  return context != NULL;
                              });
        if (handed == DglHandOver::handed)
            return handle;
        // Refused as if the lane had made none: the record holds no context.
        if (handed == DglHandOver::refused) {
            glxiSendError(BadAlloc, 0, creation->request, creation->length);
            return handle;
        }
        DglContextHandle *record = instance->contextHandles;
        while (record && record->handle != handle)
            record = record->next;
        if (record)
            dGLFreeContextHandle(instance, record);
    }
    dGLSettle(instance);
    Display *display = NULL;
    GLXContext context = makeContext(instance, lane, shareHandle, ask, &display);
    return dGLAddContext(instance, context, shareHandle, display);
}

} // namespace

uint32_t dGLCreateContext(DglInstance *instance, int screen, uint32_t visualId,
                          uint32_t shareHandle, const uint32_t *attributes, uint32_t attributePairs,
                          const DglCreation *creation)
{
    if (attributes && attributePairs > dglMaxAttributePairs)
        return 0;
    ContextAsk ask = {screen, visualId, 0, false, attributes != NULL, {}};
    for (uint32_t i = 0; attributes && i < 2 * attributePairs; i++)
        ask.list[i] = (int)attributes[i];
    return createContext(instance, shareHandle, ask, creation);
}

uint32_t dGLCreateNewContext(DglInstance *instance, int screen, uint32_t fbconfigId,
                             uint32_t renderType, uint32_t shareHandle, const DglCreation *creation)
{
    ContextAsk ask = {screen, fbconfigId, renderType, true, false, {}};
    return createContext(instance, shareHandle, ask, creation);
}

namespace {

// A copy's X error, learnt on the connection the copy went out on, whoever
// reads it there: the process's trap (xtgtTrapErrors) has one slot, which a
// GL thread must not take while the main thread traps a probe of its own.
struct CopyWatch {
    CopyWatch *next;
    Display *display;
    unsigned long first; // the serial of the copy's first request
    bool refused;
};
std::mutex copyWatchesLock;
CopyWatch *copyWatches = nullptr; // under copyWatchesLock

// The connection's hook ahead of the error handler (XESetError): True
// swallows the error.
int copyErrorSeen(Display *display, xError *error, XExtCodes *, int *)
{
    std::lock_guard<std::mutex> lock(copyWatchesLock);
    for (CopyWatch *watch = copyWatches; watch; watch = watch->next) {
        // The wire carries 16 bits of the serial; the copy's own requests
        // follow its first, earlier ones of another thread do not.
        if (watch->display == display &&
            uint16_t(error->sequenceNumber - uint16_t(watch->first)) < 0x8000) {
            watch->refused = true;
            return True;
        }
    }
    return False;
}

// The hook on the connection (once), and the serial of its next request.
unsigned long watchCopyErrors(Display *display)
{
    LockDisplay(display);
    bool hooked = false;
    for (_XExtension *ext = display->ext_procs; ext && !hooked; ext = ext->next)
        hooked = ext->error == copyErrorSeen;
    UnlockDisplay(display);
    if (!hooked) {
        if (XExtCodes *codes = XAddExtension(display))
            XESetError(display, codes->extension, copyErrorSeen);
    }
    LockDisplay(display);
    unsigned long next = NextRequest(display);
    UnlockDisplay(display);
    return next;
}

const DglContextHandle *contextRecord(const DglInstance *instance, uint32_t handle)
{
    const DglContextHandle *each = instance->contextHandles;
    while (each && each->handle != handle)
        each = each->next;
    return each;
}

// The copy on the library of this thread, which holds it.
int copyContext(DglInstance *instance, uint32_t sourceHandle, uint32_t destinationHandle,
                uint32_t mask, uint32_t tag)
{
    // Tag 0 binds nothing: the copy then reads the source as it stands.
    if (tag && tag != dGLLane(instance).currentTag)
        dGLMakeCurrent(instance, tag);
    GLXContext source = dGLContextOfHandle(instance, sourceHandle);
    GLXContext destination = dGLContextOfHandle(instance, destinationHandle);
    const DglContextHandle *record = contextRecord(instance, sourceHandle);
    Display *display = record && record->display ? record->display : instance->display;
    if (!source || !destination) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    const DglEntryPoints &gl = instance->entryPoints;
    if (tag && tag == dGLLane(instance).currentTag)
        gl.glFlush();
    // A library may hand the copy to the display, which refuses contexts it
    // does not render; the client is told, so its error is waited for here.
    CopyWatch watch = {nullptr, display, watchCopyErrors(display), false};
    {
        std::lock_guard<std::mutex> lock(copyWatchesLock);
        watch.next = copyWatches;
        copyWatches = &watch;
    }
    gl.glXCopyContext(display, source, destination, mask);
    XSync(display, False);
    std::lock_guard<std::mutex> lock(copyWatchesLock);
    CopyWatch **at = &copyWatches;
    while (*at != &watch)
        at = &(*at)->next;
    *at = watch.next;
    return watch.refused ? 0 : 1;
}

} // namespace

int dGLCopyContext(DglInstance *instance, uint32_t sourceHandle, uint32_t destinationHandle,
                   uint32_t mask, uint32_t tag, const DglCreation *asked)
{
    const DglContextHandle *source = contextRecord(instance, sourceHandle);
    const DglContextHandle *destination = contextRecord(instance, destinationHandle);
    // Contexts of two lanes' connections: the library hands the copy to the
    // display on the source's, which knows neither context and refuses it.
    if (source && destination && source->display && destination->display &&
        source->display != destination->display)
        return 0;
    // The source's lane copies behind what runs there, when the destination
    // is its as well; a binding's first use stays here, where the client's
    // link may be synchronised.
    if (asked && source && destination && source->lane == destination->lane &&
        !(tag && dGLTagInUse(instance, tag) && instance->tags[tag].fresh) &&
        !dGLLane(instance).inBeginEnd) {
        DglHandOver handed =
            dGLDetachCreation(instance, source->lane, asked->request, asked->length, 0,
                              [sourceHandle, destinationHandle, mask, tag](DglInstance *on) {
                                  if (!copyContext(on, sourceHandle, destinationHandle, mask, tag))
                                      glxiSendError(BadValue, mask, NULL, 0);
                                  return true;
                              });
        if (handed == DglHandOver::refused)
            glxiSendError(BadAlloc, 0, asked->request, asked->length);
        if (handed != DglHandOver::here)
            return dglCopyHanded;
    }
    dGLTakeLibrary(instance);
    return copyContext(instance, sourceHandle, destinationHandle, mask, tag);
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
    // A context still in the making on its lane has no tag yet.
    GLXContext context = dGLContextOfHandle(instance, contextHandle);
    for (uint32_t tag = instance->tagCount; context && tag >= 1; tag--)
        if (tag <= instance->tagCount && instance->tags[tag].context == context)
            dGLDestroyTag(instance, tag);
    // On the GL thread, which may be busy for long: the blocks the library
    // may still write go with the context there. The context itself may be
    // still in the making there: it is read when the destroy runs.
    if (dGLDefer(instance, record->lane,
                 [handle = record->handle, select = record->selectBuffer,
                  feedback = record->feedbackBuffer](DglInstance *on) {
                     releaseCurrent(on);
                     destroyLibraryContext(on, handle);
                     free(select);
                     free(feedback);
                 })) {
        record->selectBuffer = record->feedbackBuffer = NULL;
    } else {
        dGLTakeLibrary(instance);
        destroyLibraryContext(instance, record->handle);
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

namespace {

// The library's drawable (a pbuffer, a GLX pixmap) made by make on the
// current client's lane, counted and its size noted. Handed to the lane's
// GL thread when creation allows: dglCreationHanded then, made told the XID
// (0: none) here when the job ends.
uint32_t createDrawable(DglInstance *instance, uint32_t *count, DglDrawableSize size,
                        const DglCreation *creation, std::function<void(uint32_t)> made,
                        std::function<uint32_t(DglInstance *, uint32_t lane)> make)
{
    auto counted = [instance, count, size](uint32_t xid) {
        if (!xid)
            return;
        ++*count;
        dGLNoteDrawableSize(instance, xid, size.width, size.height);
    };
    uint32_t lane = dGLClientIndex();
    DglHandOver handed = DglHandOver::here;
    if (creation && made)
        handed = dGLDetachCreation(instance, lane, creation->request, creation->length,
                                   creation->error, [lane, make, made, counted](DglInstance *on) {
                                       uint32_t xid = make(on, lane);
                                       dGLAtJobEnd([xid, made, counted] {
                                           counted(xid);
                                           made(xid);
                                       });
                                       return xid != 0;
                                   });
    // Refused, none is made: the creator answers BadAlloc for it.
    if (handed != DglHandOver::here)
        return handed == DglHandOver::handed ? dglCreationHanded : 0;
    dGLSettle(instance);
    uint32_t xid = make(instance, lane);
    counted(xid);
    return xid;
}

} // namespace

uint32_t dGLCreatePbuffer(DglInstance *instance, int screen, uint32_t fbconfigId, uint32_t width,
                          uint32_t height, uint32_t largest, uint32_t preserved,
                          const DglCreation *creation, std::function<void(uint32_t)> made)
{
    auto make = [screen, fbconfigId, width, height, largest, preserved](DglInstance *on,
                                                                        uint32_t lane) -> uint32_t {
        // On the client's own connection, with the contexts it makes; opened
        // only for a config that exists.
        GLXFBConfig config = dGLFindFBConfigBy(on, screen, GLX_FBCONFIG_ID, fbconfigId);
        Display *display = NULL;
        if (config) {
            display = dGLLaneDisplay(on, lane);
            config = dGLFindFBConfigBy(on, screen, GLX_FBCONFIG_ID, fbconfigId, display);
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
            pbuffer = on->entryPoints.glXCreatePbuffer(display, config, list);
        }
        if (!pbuffer)
            logProblem("UNE", __FILE__, __LINE__);
        return uint32_t(pbuffer);
    };
    return createDrawable(instance, &instance->pbufferCount, {width, height}, creation,
                          std::move(made), make);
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
                            DglDrawableSize size, const DglCreation *creation,
                            std::function<void(uint32_t)> made)
{
    // The X pixmap reaches the display before the lane's connection names
    // it; only this thread may touch the client's link.
    glxSyncClientDisplay(currentClient, instance->display);
    auto make = [screen, visualId, pixmap](DglInstance *on, uint32_t lane) -> uint32_t {
        XVisualInfo *info = visualInfo(on->display, screen, visualId);
        GLXPixmap glxPixmap = 0;
        if (info) {
            // On the client's own connection, with the contexts it makes.
            Display *display = dGLLaneDisplay(on, lane);
            glxPixmap = on->entryPoints.glXCreateGLXPixmap(display, info, pixmap);
            XFree(info);
        }
        if (!glxPixmap)
            logProblem("UNE", __FILE__, __LINE__);
        return uint32_t(glxPixmap);
    };
    return createDrawable(instance, &instance->glxPixmapCount, size, creation, std::move(made),
                          make);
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

namespace {

// The interval of the tag's draw drawable, on the thread that holds the
// library; tag 0: whatever is current there.
void swapIntervalOn(DglInstance *instance, uint32_t tag, uint32_t drawable, int interval)
{
    Display *display = instance->display;
    if (tag) {
        if (tag != dGLLane(instance).currentTag)
            dGLMakeCurrent(instance, tag);
        display = instance->tags[tag].display;
    }
    instance->entryPoints.glXSwapIntervalEXT(display, drawable, interval);
}

void runSwapInterval(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t)
{
    swapIntervalOn(instance, tag, instance->tags[tag].draw, int(xcoreCard32(request + 16)));
}

} // namespace

void dGLSwapInterval(DglInstance *instance, uint32_t drawable, int interval,
                     const DglCreation *asked)
{
    uint32_t tag = instance->tagCount;
    while (tag >= 1 && !(instance->tags[tag].context && instance->tags[tag].draw == drawable))
        tag--;
    glxSyncClientDisplay(currentClient, instance->display);
    // On the lane of the binding that draws there, behind what runs there;
    // with none, on the client's own lane.
    if (asked && tag &&
        dGLDetachRequest(instance, tag, asked->request, asked->length, runSwapInterval))
        return;
    if (asked && (!tag || !instance->tags[tag].fresh)) {
        DglHandOver handed =
            dGLDetachCreation(instance,
                              tag ? instance->tags[tag].lane : dGLNewContextLane(instance, 0),
                              asked->request, asked->length, 0,
                              [tag, drawable, interval](DglInstance *on) {
                                  swapIntervalOn(on, tag, drawable, interval);
                                  return true;
                              });
        if (handed == DglHandOver::refused)
            glxiSendError(BadAlloc, 0, asked->request, asked->length);
        if (handed != DglHandOver::here)
            return;
    }
    dGLSettle(instance);
    swapIntervalOn(instance, tag, drawable, interval);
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
