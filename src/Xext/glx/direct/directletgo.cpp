// Parking, stopping and letting go of the GL threads of a direct instance.
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directlanes.h"

#include <chrono>

#include "Proxy/road/clientconnection.h"
#include "Xext/glx/direct/directsingles.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"

namespace {

uint32_t lastDeparted = 0;

// A thread is let go of at a reset, exit or close only when its work takes
// longer than this: a destroy or a short frame is waited for.
constexpr auto letGoGrace = std::chrono::milliseconds(100);

// The jobs run within the grace ended here; true when none is left.
bool settleWithinGrace(DglThread *thread)
{
    auto deadline = std::chrono::steady_clock::now() + letGoGrace;
    while (thread->inFlight) {
        std::deque<Job *> done;
        {
            std::unique_lock<std::mutex> lock(thread->mutex);
            if (!thread->ran.wait_until(lock, deadline, [thread] { return !thread->done.empty(); }))
                return false;
            done.swap(thread->done);
        }
        for (Job *job : done)
            endJob(thread, job);
    }
    return true;
}

// The thread out of the instance's list (it is there).
void linkUnlinkThread(DglInstance *instance, DglThread *thread)
{
    for (DglThread **at = &instance->thread; *at; at = &(*at)->next) {
        if (*at == thread) {
            *at = thread->next;
            return;
        }
    }
}

// The idle thread of an ended lane waits for the instance's next lane, its
// context let go of and its state as a new thread's.
void park(DglThread *thread)
{
    takeFrom(thread);
    free(thread->lane.scratch);
    thread->lane = {};
    thread->laneKey = departedLanes;
    thread->parked = true;
    thread->framesOf = nullptr;
    thread->finished = false;
    thread->heldForSnapshot = false;
    thread->reloadWhenIdle = false;
}

// An idle thread ended and freed, its context let go of first.
void stopIdle(DglInstance *instance, DglThread *thread)
{
    takeFrom(thread);
    {
        std::lock_guard<std::mutex> lock(thread->mutex);
        thread->stop = true;
    }
    thread->wake.notify_one();
    thread->thread.join();
    linkUnlinkThread(instance, thread);
    discard(thread);
}

// The library works for the thread still: it ends once the library returns,
// keeping the instance and its own record, which are let go of with it
// (dGLCloseInstance leaves the instance's memory alone then).
void letGo(DglInstance *instance, DglThread *thread)
{
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLXvorn: The GL thread of %s is still busy; it is let go of",
                      xmiscShortDisplayName(instance->display)));
    {
        std::lock_guard<std::mutex> lock(thread->mutex);
        for (Job *job : thread->queue)
            if (job != &thread->release && job != &thread->finish)
                delete job;
        thread->queue.clear();
        for (Job *job : thread->done)
            if (job != &thread->release && job != &thread->finish)
                delete job;
        thread->done.clear();
        thread->letGo = true;
        thread->stop = true;
        threadsLetGo++;
    }
    thread->wake.notify_one();
    thread->thread.detach();
    loopCancel(thread->watcher);
    thread->watcher = NULL;
    if (thread->inFlight)
        jobsRunning--;
    thread->inFlight = 0;
    thread->namesInFlight = 0;
    closePrimitive(thread);
    // Its client's later requests no longer wait for frames that are gone.
    for (ProxyClient *client = clientList; client; client = client->next) {
        if (client != thread->framesOf)
            continue;
        client->glFramesAhead = 0;
        if (client->glWaiting == frameRunning)
            client->glWaiting = frameDoneWaiting;
    }
    linkUnlinkThread(instance, thread);
    instance->threadLetGo = 1;
}

} // namespace

bool dGLLetGoOfThreads()
{
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next) {
        for (DglThread *thread = instance->thread; thread;) {
            DglThread *next = thread->next;
            if (!settleWithinGrace(thread)) {
                letGo(instance, thread);
                // What is left of the instance runs here.
                instance->threadFailed = 1;
            }
            thread = next;
        }
    }
    resumeWaiters();
    return threadsLetGo > 0;
}

void dGLParkThreads(DglInstance *instance)
{
    DglThread *kept = NULL;
    for (DglThread *thread = instance->thread; thread && !kept; thread = thread->next)
        if (!thread->inFlight)
            kept = thread;
    if (!kept) {
        dGLStopThread(instance);
        return;
    }
    linkUnlinkThread(instance, kept);
    dGLStopThread(instance);
    kept->next = instance->thread;
    instance->thread = kept;
    park(kept);
}

void dGLStopThread(DglInstance *instance)
{
    while (DglThread *thread = instance->thread) {
        if (!settleWithinGrace(thread)) {
            // Nothing waits for the library: whatever it still does for the
            // thread is let go of with it.
            letGo(instance, thread);
            continue;
        }
        stopIdle(instance, thread);
    }
    resumeWaiters();
}

void dGLEndClientLane(uint32_t client)
{
    // A snapshot's client that left waits for nothing any more.
    if (snapshotWaiter == client)
        releaseSnapshotLanes();
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next) {
        // What stays of the lane - contexts other clients share, work the
        // library still does - is no client's now: a new client given the
        // same index starts a lane of its own.
        uint32_t departed = departedLanes | (++lastDeparted & ~departedLanes);
        {
            std::lock_guard<std::mutex> lock(dglRecordsLock);
            for (DglContextHandle *each = instance->contextHandles; each; each = each->next)
                if (each->lane == client)
                    each->lane = departed;
            for (DglLaneDisplay *each = instance->laneDisplays; each; each = each->next)
                if (each->lane == client)
                    each->lane = departed;
        }
        for (uint32_t tag = 1; tag <= instance->tagCount; tag++)
            if (dGLTagInUse(instance, tag) && instance->tags[tag].lane == client)
                instance->tags[tag].lane = departed;
        if (DglThread *thread = laneThread(instance, client))
            thread->laneKey = departed;
        dGLWhenLaneIdle(instance, departed,
                        [instance, departed] { dGLEndLaneIfUnused(instance, departed); });
    }
}

void dGLEndLaneIfUnused(DglInstance *instance, uint32_t lane)
{
    if (!(lane & departedLanes))
        return;
    for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
        if (each->lane == lane)
            return;
    for (uint32_t tag = 1; tag <= instance->tagCount; tag++)
        if (dGLTagInUse(instance, tag) && instance->tags[tag].lane == lane)
            return;
    DglThread *thread = laneThread(instance, lane);
    if (thread && thread->inFlight)
        return;
    // One idle thread waits for the next lane: a thread the library has run
    // on keeps some of what the library made for it until it ends, so a new
    // one for every client that came and went would add that up.
    bool oneParked = false;
    for (const DglThread *each = instance->thread; each; each = each->next)
        oneParked = oneParked || each->parked;
    if (thread && oneParked)
        stopIdle(instance, thread);
    else if (thread)
        park(thread);
    // The library's renderer for the connection goes with it; nothing of
    // the lane draws any more.
    if (Display *display = dGLTakeLaneDisplay(instance, lane)) {
        XCloseDisplay(display);
        // What the renderer's threads freed lies in their own arenas, which
        // the next lane's threads need not reuse: given back at once, else
        // every client that came and went leaves some behind.
        memTrimHeap();
    }
}

bool dGLContextRoom(DglInstance *instance)
{
    uint32_t working = 0;
    for (const DglThread *thread = instance->thread; thread; thread = thread->next)
        if ((thread->laneKey & departedLanes) && thread->inFlight)
            working++;
    uint32_t limit = instance->leftThreads ? instance->leftThreads : dglDefaultLeftThreads;
    if (working < limit) {
        instance->leftThreadsFull = 0;
        // The creation goes to the client's lane next (or to that of a
        // context it shares, which has its thread): refused here, before the
        // model enters the context, when no thread can be started for it.
        return onGlThread || !currentClient || threadOf(instance, currentClient->index);
    }
    if (!instance->leftThreadsFull)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: %u GL threads still work for clients that left: no new GL "
                          "context until one ends (glxVorn leftThreads)",
                          working));
    instance->leftThreadsFull = 1;
    return false;
}
