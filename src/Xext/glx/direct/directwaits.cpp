// What a client's request waits for while the GL threads work: the lanes it
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directlanes.h"
#include "Xext/glx/direct/directvendor.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include <X11/Xproto.h>
// After Xproto.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>
#include <X11/extensions/shmproto.h>

#include "Proxy/road/xmain.h"
#include "Proxy/road/wire.h"
#include "Xext/extblock.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/tags.h"
#include "Xext/trell/trell.h"
#include "runtime/units.h"
#include "xhelpers/misc.h"

namespace {

// A binding's first use by the client's GLX request (its tag word) waits
// while another lane holds its drawables, which it lets go of meanwhile
// (drawablesHeldElsewhere).
bool firstUseWaits(const uint8_t *request, uint32_t available, bool swapped)
{
    bool vendor = request[1] == X_GLXVendorPrivate || request[1] == X_GLXVendorPrivateWithReply;
    if (!(vendor || request[1] == X_GLXRender || request[1] == X_GLXRenderLarge ||
          request[1] == X_GLXSwapBuffers || request[1] >= X_GLsop_NewList))
        return false;
    size_t at = vendor ? offsetof(xGLXVendorPrivateReq, contextTag) : 4;
    if (at + 4 > available)
        return false;
    uint32_t tag = glxTagServerTag(wireGet32(request + at, swapped));
    bool waits = false;
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next)
        if (dGLTagInUse(instance, tag) && instance->tags[tag].fresh)
            waits = drawablesHeldElsewhere(instance, tag, true) || waits;
    return waits;
}

// The client kept those waiting for the lane past the time-out: its
// primitive ends on its behalf there, behind what runs, and the others are
// served again. What it sends of the primitive later draws nothing.
int endHeldPrimitive(void *data)
{
    auto *thread = static_cast<DglThread *>(data);
    DglInstance *instance = thread->instance;
    thread->open.timer = nullptr; // the loop cancels a timer that fired
    if (!thread->open.client)
        return 0;
    int64_t timeout = beginTimeoutOf(instance);
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: %s stayed between glBegin and glEnd for %s on %s; its "
                      "primitive is ended",
                      thread->open.name.c_str(), timeDurationMsText(timeout),
                      xmiscShortDisplayName(instance->display)));
    // Counted for the client, not the primitive: its next glBegin would hold
    // the others again for as long.
    dGLDenyHold(instance, thread->open.client,
                loopNowMs() + int64_t(dglExclusiveDeniedTimeouts) * timeout);
    uint32_t tag = thread->open.tag;
    Job *job = dGLTagInUse(instance, tag) ? newJob(JobKind::call, 0) : NULL;
    if (job) {
        job->owner = nullptr;
        job->clientIndex = thread->open.client;
        try {
            job->clientName = thread->open.name;
        } catch (const std::bad_alloc &) {
        }
        // The binding as it is now: the slot is the main thread's, and a
        // destroy of the tag runs there after this job.
        job->work = [tag, slot = instance->tags[tag]](DglInstance *on) {
            if (!dGLLane(on).inBeginEnd)
                return;
            if (tag != dGLLane(on).currentTag) {
                on->entryPoints.glXMakeContextCurrent(slot.display, slot.draw, slot.read,
                                                      slot.context);
                dGLLane(on).currentTag = tag;
            }
            on->entryPoints.glEnd();
            dGLLane(on).inBeginEnd = 0;
        };
        // Without room for it the primitive stays open, holding nobody.
        handOver(instance, thread, job);
    }
    resumeWaiters();
    return 0;
}

// Someone waits for the lane its open primitive holds: it is ended once its
// client held the lane for the time-out, counted from its first glBegin.
void armHold(DglThread *thread)
{
    if (thread->open.timer || !thread->open.client)
        return;
    int64_t left = thread->open.since + beginTimeoutOf(thread->instance) - loopNowMs();
    thread->open.timer =
        loopAddTimer(uint64_t(std::max<int64_t>(1, left)), endHeldPrimitive, thread);
}

// A request that may follow a client's frames onto the GL thread: another
// frame (a GLXRenderLarge's pieces gather here first).
bool mayFollowFrames(const uint8_t *request)
{
    return request[0] == hookedMajor &&
           (request[1] == X_GLXRender || request[1] == X_GLXRenderLarge ||
            request[1] == X_GLXSwapBuffers || dGLSingleDetachable(request[1]) ||
            request[1] == X_GLXVendorPrivate || request[1] == X_GLXVendorPrivateWithReply);
}

// Whether the request, a frame of a client whose frames run on a lane, is
// known to follow them there (dGLDetachRender or dGLDetachSwap will take
// it): its handler must not meet the library while the thread works.
// Anything else waits until the lane is done; so does a frame in the other
// byte order or in BIG-REQUESTS form, a GLXRenderLarge, and one for a tag of
// another lane.
bool followsFrames(ProxyClient *client, const uint8_t *request, uint32_t length)
{
    if (!mayFollowFrames(request) || client->parser.swapped || request[1] == X_GLXRenderLarge ||
        length < sz_xGLXRenderReq)
        return false;
    DglThread *thread = framesThread(client);
    DglInstance *instance = thread ? thread->instance : NULL;
    if (!instance || thread->heldForSnapshot)
        return false;
    bool vendor = request[1] == X_GLXVendorPrivate || request[1] == X_GLXVendorPrivateWithReply;
    if (vendor && (length < 12 || !dGLVendorDetachable(wireGet32(request + 4, 0))))
        return false;
    uint32_t tag = glxTagServerTag(wireGet32(request + (vendor ? 8 : 4), 0));
    if (!tagReady(instance, tag) || instance->tags[tag].lane != thread->laneKey)
        return false;
    if (vendor || request[1] == X_GLXSwapBuffers || dGLSingleDetachable(request[1]))
        return true;
    const uint8_t *commands = request + sz_xGLXRenderReq, *end = request + length;
    bool names = false;
    return dGLRenderDetachable(commands, end, &names) && (!thread->namesInFlight || !names);
}

// The lane of the context (a GLX context id of a client) on each instance
// that has it.
template <typename Visit> void visitContextLane(uint32_t id, Visit visit)
{
    uint32_t handle = id && contextHandleOf ? contextHandleOf(id) : 0;
    if (!handle)
        return;
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next)
        for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
            if (each->handle == handle)
                visit(laneThread(instance, each->lane));
}

// The lane of the tag (the client's number for it) on each instance; every
// lane for a tag the program does not know, whose handler need not be
// guessed.
template <typename Visit> void visitTagLane(uint32_t clientTag, Visit visit)
{
    uint32_t tag = glxTagServerTag(clientTag);
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next) {
        if (dGLTagInUse(instance, tag)) {
            visit(tagThread(instance, tag));
        } else if (clientTag && !tag) {
            for (DglThread *thread = instance->thread; thread; thread = thread->next)
                visit(thread);
        }
    }
}

// The lanes whose library the GLX request (whole, or its first words) may
// use on the main thread: those of the tag and the contexts it names. A
// request that names neither needs no lane; a context's destroy goes to its
// lane behind what runs there and needs none either.
template <typename Visit>
void visitRequestLanes(const uint8_t *request, uint32_t available, bool swapped, Visit visit)
{
    auto word = [&](size_t at) {
        return at + 4 <= available ? wireGet32(request + at, swapped) : 0;
    };
    switch (request[1]) {
    case X_GLXRender:
    case X_GLXRenderLarge:
    case X_GLXWaitGL:
    case X_GLXWaitX:
    case X_GLXSwapBuffers:
    case X_GLXUseXFont: visitTagLane(word(4), visit); break;
    case X_GLXVendorPrivate:
    case X_GLXVendorPrivateWithReply:
        visitTagLane(word(offsetof(xGLXVendorPrivateReq, contextTag)), visit);
        break;
    case X_GLXMakeCurrent:
        visitTagLane(word(offsetof(xGLXMakeCurrentReq, oldContextTag)), visit);
        visitContextLane(word(offsetof(xGLXMakeCurrentReq, context)), visit);
        break;
    case X_GLXMakeContextCurrent:
        visitTagLane(word(offsetof(xGLXMakeContextCurrentReq, oldContextTag)), visit);
        visitContextLane(word(offsetof(xGLXMakeContextCurrentReq, context)), visit);
        break;
    case X_GLXCopyContext:
        visitTagLane(word(offsetof(xGLXCopyContextReq, contextTag)), visit);
        visitContextLane(word(offsetof(xGLXCopyContextReq, source)), visit);
        visitContextLane(word(offsetof(xGLXCopyContextReq, dest)), visit);
        break;
    case X_GLXCreateContext:
        visitContextLane(word(offsetof(xGLXCreateContextReq, shareList)), visit);
        break;
    case X_GLXCreateNewContext:
        visitContextLane(word(offsetof(xGLXCreateNewContextReq, shareList)), visit);
        break;
    case X_GLXCreateContextAttribsARB:
        visitContextLane(word(offsetof(xGLXCreateContextAttribsARBReq, shareList)), visit);
        break;
    default:
        // The GL singles carry their tag where a render does.
        if (request[1] >= X_GLsop_NewList)
            visitTagLane(word(4), visit);
        break;
    }
}

// A core or MIT-SHM GetImage, which shows what GL drew (dGLFinishAll).
bool readsImage(const uint8_t *request)
{
    const ExtensionRecord *shm = proxyState->extensions.shmRecord;
    return request[0] == X_GetImage ||
           (shm && shm->major && request[0] == shm->major && request[1] == X_ShmGetImage);
}

// Whether an image read waits in its client's input for a finish of every
// lane's tags on its thread, handed here: the library may still rasterise
// what any frame or call left it, for as long as the client made it work,
// and the main thread must not wait for that in glFinish. A lane that works
// for someone shows what it drew so far instead, as a display that draws
// while it is read.
bool finishBeforeImage()
{
    bool wait = false;
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next) {
        for (uint32_t tag = 1; tag <= instance->tagCount; tag++) {
            if (!tagReady(instance, tag))
                continue;
            DglThread *thread = threadOf(instance, instance->tags[tag].lane);
            if (!thread || thread->finished)
                continue;
            if (thread->finishInFlight) {
                wait = true;
                continue;
            }
            if (thread->inFlight)
                continue;
            // This thread's context goes, so that the lane may make any of
            // its own current; a finish that cannot be queued is done here
            // instead.
            if (dGLLane(instance).currentTag) {
                instance->entryPoints.glXMakeCurrent(instance->display, None, NULL);
                dGLLane(instance).currentTag = 0;
            }
            thread->finish.tag = thread->laneKey;
            thread->finishAt = thread->handed + 1;
            if (!hand(thread, &thread->finish))
                continue;
            thread->finishInFlight = true;
            wait = true;
        }
    }
    return wait;
}

// Whether the client's snapshot waits in its input for the lanes that work
// for clients still here, each finished first as for an image read. The
// lanes working when none held for it does are held: they take no new work,
// so they drain within what was queued. One that goes idle while another
// held one works is let go meanwhile (a GL client drawing short frames
// beside long work goes on); the last stays held until the snapshot is
// taken, so that its client cannot start new long work just before. A lane
// of a client that left is not waited for: its contexts left the model
// with it, and the copy reads none of them.
bool drainBeforeSnapshot(ProxyClient *client)
{
    bool finishing = finishBeforeImage();
    bool held = heldLaneWorks(), wait = finishing;
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next) {
        for (DglThread *thread = instance->thread; thread; thread = thread->next) {
            // A primitive left open is waited for until it ends or is ended
            // at the time-out, its client free to send its glEnd.
            if (heldOpenFor(thread, client)) {
                armHold(thread);
                if (!thread->inFlight)
                    thread->heldForSnapshot = false;
                wait = true;
            }
            if (!thread->inFlight || (thread->laneKey & departedLanes))
                continue;
            if (!held)
                thread->heldForSnapshot = true;
            wait = true;
        }
    }
    if (wait)
        snapshotWaiter = client->index;
    else if (snapshotWaiter)
        releaseSnapshotLanes();
    return wait;
}

// Once every lane drained and finished: the state copy's reads handed to
// the lanes of the contexts it copies, which the snapshot waits for as it
// waited for their frames; the lanes stay held until it is taken. false
// when nothing was handed: none to read, or read already for this request.
bool readBeforeSnapshot(ProxyClient *client)
{
    if (!snapshotReads || !snapshotReads(client))
        return false;
    snapshotWaiter = client->index;
    return true;
}

bool requestWaits(ProxyClient *client, const uint8_t *request, uint32_t available)
{
    // Whatever else it sends comes after its frames, as it sent them.
    if (client->glFramesAhead) {
        uint32_t length = 4u * wireGet16(request + 2, int(client->parser.swapped));
        // A partial one is asked again once it is whole.
        if (length && available < length && request[0] == hookedMajor)
            return false;
        if (client->glFramesAhead < framesAheadLimit && length &&
            followsFrames(client, request, length))
            return false;
        client->glWaiting = frameRunning;
        xmainUpdateFlowControl(client);
        return true;
    }
    // The copy reads the library here once no lane works and each has
    // finished what it drew (the library's renderer would hold the reads
    // here for that): it meets nothing in flight, and the state it records
    // is that after every frame the program had taken before the snapshot
    // was asked for.
    if (trellRequestTakesSnapshot(client, request, available) &&
        (drainBeforeSnapshot(client) || readBeforeSnapshot(client))) {
        client->glWaiting = waitingForFrame;
        if (!client->glTicket)
            client->glTicket = ++lastTicket;
        xmainUpdateFlowControl(client);
        return true;
    }
    if (readsImage(request) && finishBeforeImage()) {
        client->glWaiting = waitingForFrame;
        if (!client->glTicket)
            client->glTicket = ++lastTicket;
        xmainUpdateFlowControl(client);
        return true;
    }
    if (request[0] == hookedMajor && firstUseWaits(request, available, client->parser.swapped)) {
        client->glWaiting = waitingForFrame;
        if (!client->glTicket)
            client->glTicket = ++lastTicket;
        xmainUpdateFlowControl(client);
        return true;
    }
    if ((!jobsRunning && !snapshotWaiter && !lanesHeldOpen) || request[0] != hookedMajor)
        return false;
    // It waits only for a lane it needs that works for someone else, holds
    // another client's primitive open or is held for a snapshot.
    bool waits = false;
    visitRequestLanes(request, available, client->parser.swapped, [&](DglThread *thread) {
        if (heldOpenFor(thread, client)) {
            armHold(thread);
            waits = true;
        }
        waits = waits || busyForOthers(thread, client) || (thread && thread->heldForSnapshot);
    });
    if (!waits)
        return false;
    client->glWaiting = waitingForFrame;
    if (!client->glTicket)
        client->glTicket = ++lastTicket;
    xmainUpdateFlowControl(client);
    return true;
}

// A GLX request that reached its handler all the same waits for the lanes
// it needs, unless it is a frame of the client whose frames they are. None
// should: xprotoRequestWaits kept them in their clients' input.
void beforeRequest(const uint8_t *request)
{
    if (!jobsRunning || request[0] != hookedMajor)
        return;
    if (currentClient && currentClient->glFramesAhead && mayFollowFrames(request))
        return;
    uint32_t length =
        currentClient ? 4u * wireGet16(request + 2, currentClient->parser.swapped) : 8;
    visitRequestLanes(request, std::max<uint32_t>(length, 8),
                      currentClient && currentClient->parser.swapped, [](DglThread *thread) {
                          if (thread)
                              endJobs(thread, true);
                      });
}

} // namespace

// Whether a lane other than the tag's, or this thread, may hold a context
// current on the tag's drawables: a busy lane with a tag on them (what its
// thread holds is its own until it is idle), an idle one or this thread
// with one of them current. The library keeps its own copy of a window's
// front buffer for a context current on it and writes it back to the
// window when that context next finishes: drawing of another context
// meanwhile would be overwritten with what the copy held. Let go of, the
// context takes the window as it is when it is next made current. With
// release, the idle lanes (and this thread) let go of them now; the lanes'
// release runs behind, and the caller waits for it.
bool drawablesHeldElsewhere(DglInstance *instance, uint32_t tag, bool release)
{
    const DglTagSlot &slot = instance->tags[tag];
    auto shares = [&slot](const DglTagSlot &other) {
        return other.context && (other.draw == slot.draw || other.draw == slot.read ||
                                 other.read == slot.draw || other.read == slot.read);
    };
    // This thread's context of the tag's own lane goes at the hand-over.
    uint32_t mine = dGLLane(instance).currentTag;
    bool held = false;
    if (mine && mine != tag && dGLTagInUse(instance, mine) &&
        instance->tags[mine].lane != slot.lane && shares(instance->tags[mine])) {
        if (!release)
            return true;
        instance->entryPoints.glXMakeCurrent(instance->display, None, NULL);
        dGLLane(instance).currentTag = 0;
    }
    for (DglThread *thread = instance->thread; thread; thread = thread->next) {
        if (thread->laneKey == slot.lane)
            continue;
        if (thread->inFlight) {
            for (uint32_t each = 1; each <= instance->tagCount && !held; each++)
                held = dGLTagInUse(instance, each) &&
                       instance->tags[each].lane == thread->laneKey && shares(instance->tags[each]);
            continue;
        }
        uint32_t current = thread->lane.currentTag;
        if (!current || !dGLTagInUse(instance, current) || !shares(instance->tags[current]))
            continue;
        // Without room for the release the caller does not wait: the first
        // use runs here then, which takes the library back.
        if (release && !hand(thread, &thread->release)) {
            logOutOfMemory(__FILE__, __LINE__);
            continue;
        }
        held = true;
    }
    return held;
}

// Every lane let go by a snapshot that was taken or whose client left; the
// clients that waited for them ask again.
void releaseSnapshotLanes()
{
    snapshotWaiter = 0;
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next)
        for (DglThread *thread = instance->thread; thread; thread = thread->next)
            thread->heldForSnapshot = thread->heldForCopy = false;
    resumeWaiters();
}

void dGLSetSnapshotReads(DglSnapshotReads reads)
{
    snapshotReads = reads;
}

bool dGLReadForSnapshot(DglInstance *instance, uint32_t lane,
                        std::function<void(DglInstance *)> work)
{
    DglThread *thread = onGlThread || !instance ? NULL : threadOf(instance, lane);
    if (!thread)
        return false;
    if (!handCall(instance, thread, std::move(work)))
        return false;
    thread->heldForSnapshot = thread->heldForCopy = true;
    return true;
}

void dGLInstallRequestHooks(uint8_t glxMajor, uint32_t (*contextHandle)(uint32_t id))
{
    hookedMajor = glxMajor;
    contextHandleOf = contextHandle;
    xprotoRequestWaits = requestWaits;
    extBeforeRequest = beforeRequest;
}

void dGLRemoveRequestHooks()
{
    xprotoRequestWaits = NULL;
    extBeforeRequest = NULL;
    hookedMajor = 0;
    contextHandleOf = NULL;
}
