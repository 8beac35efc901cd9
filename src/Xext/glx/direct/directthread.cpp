// The GL thread of a direct instance and the hand-over of frames to it.
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directlanes.h"
#include "Xext/glx/direct/directvendor.h"

#include <algorithm>
#include <csignal>
#include <new>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xproto.h>
// After Xproto.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>

#include "Proxy/road/sequence.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Xext/glx/direct/directobjects.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/shadows.h"
#include "Xext/trell/trell.h"
#include "runtime/memory.h"

thread_local bool onGlThread = false;
thread_local Job *threadJob = nullptr;
uint32_t jobsRunning = 0;
uint8_t hookedMajor = 0;
uint32_t (*contextHandleOf)(uint32_t id) = NULL;
uint32_t lastTicket = 0;
std::atomic<uint32_t> threadsLetGo{0};
uint32_t snapshotWaiter = 0;
DglSnapshotReads snapshotReads = NULL;
uint32_t lanesHeldOpen = 0;

thread_local DglLane *dglThreadLane = nullptr;
DglHandOverFaults dglHandOverFaults = {};

namespace {

void holdEntry(LogChannel *channel, const char *sourceFile, int line, const char *message)
{
    if (!threadJob)
        return;
    try {
        threadJob->held.push_back({channel, sourceFile, line, message});
    } catch (const std::bad_alloc &) {
        // The entry is lost, not the frame.
    }
}

void holdError(uint8_t code, uint32_t badValue)
{
    if (!threadJob)
        return;
    try {
        threadJob->answers.push_back({0, code, badValue, nullptr, {}});
    } catch (const std::bad_alloc &) {
        // The client then lacks one error, not its turn.
    }
}

void holdReply(uint8_t minor, const uint8_t *reply, uint32_t length, const char *layout)
{
    if (!threadJob)
        return;
    try {
        threadJob->answers.push_back({minor, 0, 0, layout, {reply, reply + length}});
    } catch (const std::bad_alloc &) {
        holdError(BadAlloc, length); // as a reply the proxy cannot build
    }
}

constexpr GlxiAnswerHold answerHold = {holdReply, holdError};

void runJob(DglInstance *instance, Job *job)
{
    threadJob = job;
    const uint8_t *commands = job->commands.data();
    switch (job->kind) {
    case JobKind::render:
        dGLRunRender(instance, job->tag, commands, commands + job->commands.size());
        break;
    case JobKind::renderLarge:
        dGLRunRenderLarge(instance, job->tag, commands, uint32_t(job->commands.size()));
        break;
    case JobKind::swap: dGLSwapBuffers(instance, job->tag, job->drawable); break;
    case JobKind::release:
        if (dGLLane(instance).currentTag)
            instance->entryPoints.glXMakeCurrent(instance->display, None, NULL);
        dGLLane(instance).currentTag = 0;
        break;
    case JobKind::finish: dGLFinishTags(instance, job->tag); break;
    case JobKind::call: job->work(instance); break;
    case JobKind::request:
        job->runner(instance, job->tag, commands, uint32_t(job->commands.size()));
        break;
    }
    threadJob = nullptr;
}

void threadMain(DglThread *thread)
{
    DglInstance *instance = thread->instance;
    onGlThread = true;
    dglThreadLane = &thread->lane;
    memScratchOffForThread();
    logHoldOnThisThread(holdEntry);
    glxiHoldAnswersOnThisThread(&answerHold);
    std::unique_lock<std::mutex> lock(thread->mutex);
    for (;;) {
        thread->wake.wait(lock, [thread] { return !thread->queue.empty() || thread->stop; });
        if (thread->queue.empty() || thread->letGo)
            break;
        Job *job = thread->queue.front();
        thread->queue.pop_front();
        lock.unlock();
        runJob(instance, job);
        job->primitiveAfter = int8_t(thread->lane.inBeginEnd);
        lock.lock();
        if (thread->letGo) {
            // The instance and the loop went on without it.
            if (job != &thread->release)
                delete job;
            continue;
        }
        thread->done.push_back(job);
        thread->ran.notify_one();
        // The loop hears of the jobs once the queue is empty, not of each.
        if (thread->queue.empty()) {
            uint64_t one = 1;
            // The counter only wakes the loop; a full one wakes it as well.
            if (write(thread->eventFd, &one, sizeof one) < 0) {
            }
        }
    }
    if (thread->letGo) {
        lock.unlock();
        threadsLetGo--;
    }
}

// What a job that ended left of a primitive on its lane: a frame that leaves
// one open holds the lane for its client; whatever ends with none open lets
// go. A client that ends its primitive and begins the next within a time-out
// gave the others no turn worth the name: its time runs on from the first
// glBegin, so that primitives of half the time-out each, one after the
// other, are cut off as one that never ends would be.
void learnPrimitive(DglThread *thread, const Job *job)
{
    if (job->primitiveAfter == 0) {
        closePrimitive(thread);
        return;
    }
    // A client's call is a primitive carried over (dGLCarryPrimitive).
    bool frame = job->kind == JobKind::render || job->kind == JobKind::renderLarge ||
                 (job->kind == JobKind::call && job->owner);
    if (job->primitiveAfter < 0 || thread->open.client || !job->clientIndex || !frame)
        return;
    auto &open = thread->open;
    int64_t now = loopNowMs();
    if (open.lastClient != job->clientIndex || now < open.ended ||
        now - open.ended >= beginTimeoutOf(thread->instance))
        open.since = now;
    try {
        open.name = job->clientName;
    } catch (const std::bad_alloc &) {
        open.name.clear();
    }
    open.client = open.lastClient = job->clientIndex;
    open.tag = job->tag;
    lanesHeldOpen++;
}

// What a request answered on the GL thread goes to its client now, behind
// whatever of its answers a display still owes (the sequence barrier), as
// when the request is served here: the client's later requests waited.
void writeAnswers(Job *job, ProxyClient *client)
{
    for (HeldAnswer &answer : job->answers) {
        if (answer.errorCode) {
            core11SendXError(answer.errorCode, answer.badValue, job->commands.data(),
                             uint32_t(job->commands.size()), job->sequence, NULL, client);
            continue;
        }
        wirePut16(answer.bytes.data() + 2, job->sequence);
        seqSendClientReply(hookedMajor, answer.minor, answer.bytes.data(),
                           uint32_t(answer.bytes.size()), answer.layout, client);
    }
}

// Read watcher of the event descriptor: the GL thread's queue ran empty.
int frameDone(void *user)
{
    auto *thread = static_cast<DglThread *>(user);
    DglInstance *instance = thread->instance;
    uint64_t count;
    if (read(thread->eventFd, &count, sizeof count) < 0) {
    }
    endJobs(thread, false);
    if (!thread->inFlight) {
        bool reload = thread->reloadWhenIdle;
        thread->reloadWhenIdle = false;
        std::vector<std::function<void()>> idle;
        idle.swap(thread->whenIdle);
        // A reload among them stops this thread: neither it nor its watcher
        // is touched after.
        for (const auto &work : idle)
            work();
        bool stays = false;
        for (const DglThread *each = instance->thread; each; each = each->next)
            stays = stays || each == thread;
        if (reload && stays)
            dGLReloadLibrary(instance);
    }
    // Those waiting ask again: a lane they need may be free now.
    resumeWaiters();
    return 1;
}

// No thread could be started for a lane: the request that needed it is
// refused, and so is each after it until one can be; logged once for them.
void threadRefused(DglInstance *instance, const char *why)
{
    if (!instance->threadRefused)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("GLXvorn: No GL thread (%s): GL requests that need one are refused "
                          "until one can be started",
                          why));
    instance->threadRefused = 1;
}

// The thread for the current client's request on the tag, when it may go
// there at all; NULL when it must run here. What runs on that lane already
// is this client's (the others' requests for the lane wait): the lane's
// state is its thread's meanwhile, but for the tags, which only the main
// thread changes; a primitive a frame leaves open stays open there. One left
// open on this thread (a frame that could not be handed over) keeps the
// client's frames here until it ends. refused is set when the request
// needs a lane whose thread cannot be started: it is answered BadAlloc,
// not run here.
DglThread *mayDetach(DglInstance *instance, uint32_t tag, bool *refused)
{
    *refused = false;
    if (onGlThread || !currentClient || !dGLTagInUse(instance, tag))
        return NULL;
    DglThread *thread = tagThread(instance, tag);
    // Its frames on another lane, or others' work on this one: the request
    // waited in its input for them (followsFrames, visitRequestLanes) when
    // the tag is its own; a swap interval names the binding of its
    // drawable, which goes to that lane as a creation does then.
    if (currentClient->glFramesAhead && framesThread(currentClient) != thread)
        return NULL;
    bool ahead = thread && thread->inFlight;
    if (ahead && busyForOthers(thread, currentClient))
        return NULL;
    // A primitive a frame for the tag left open here, whose carry to its
    // lane found no thread or job then, goes there first: the request would
    // run inside it here. Another binding's stays here, its client's next
    // frame carries it; the request runs here meanwhile, as the lane's job
    // would be taken for its client's.
    if (!ahead && dGLLane(instance).inBeginEnd) {
        if (dGLLane(instance).currentTag != tag)
            return NULL;
        dGLCarryPrimitive(instance, tag);
        if (dGLLane(instance).inBeginEnd) {
            *refused = true;
            return NULL;
        }
    }
    if (!thread && !(thread = threadOf(instance, instance->tags[tag].lane))) {
        *refused = true;
        return NULL;
    }
    // A binding's first use: what the client made of its drawables reaches
    // the display before the lane's connection names them. Only this thread
    // may touch the client's link; the lane then makes the context current
    // as for any frame (and so does this thread, should the frame stay).
    if (instance->tags[tag].fresh) {
        // Another lane still holds its drawables: the request waited for it
        // to let go of them (firstUseWaits), unless the release could not be
        // queued. Refused then, as it would take them back here.
        if (drawablesHeldElsewhere(instance, tag, false)) {
            *refused = true;
            return NULL;
        }
        glxSyncClientDisplay(currentClient, instance->display);
        instance->tags[tag].fresh = 0;
    }
    return thread;
}

// The current request is answered BadAlloc instead of running here: the
// lane's thread or a job for it could not be had. A request whose bytes the
// caller does not hold (a frame's commands, a swap) is named by its minor.
bool refuseHere(uint8_t minor, const uint8_t *request = NULL, uint32_t length = 0)
{
    const uint8_t named[4] = {hookedMajor, minor, 1, 0};
    if (!request) {
        request = named;
        length = sizeof named;
    }
    xprotoSendError(BadAlloc, 0, request, length, NULL);
    return true;
}

// The client is not read until its requests on the GL thread have run.
void pauseOwner(ProxyClient *client)
{
    client->glWaiting = frameRunning;
    client->parser.yielded = 1; // resumed by a turn, not the re-parse timer
    xprotoFailParse(&client->parser, NULL);
    xmainUpdateFlowControl(client);
}

// A client with as many requests ahead as it may have waits. false, the job
// deleted, when it could not be handed over.
bool detach(DglInstance *instance, DglThread *thread, Job *job)
{
    if (!handOver(instance, thread, job))
        return false;
    ProxyClient *client = currentClient;
    thread->framesOf = client;
    client->glTicket = 0;
    client->glFramesAhead++;
    if (client->glFramesAhead >= framesAheadLimit)
        pauseOwner(client);
    return true;
}

// A request whose job may make or delete the program and shader names the
// shadows map: a single or vendor code that goes to the GL thread only once
// the lane is idle, any but those that may follow frames.
bool changesNames(const uint8_t *request, uint32_t length)
{
    if (request[1] == X_GLXVendorPrivate || request[1] == X_GLXVendorPrivateWithReply)
        return length < 8 || !dGLVendorDetachable(wireGet32(request + 4, 0));
    return !dGLSingleDetachable(request[1]);
}

} // namespace

int64_t beginTimeoutOf(const DglInstance *instance)
{
    return instance->beginTimeout ? instance->beginTimeout : dglDefaultBeginTimeout;
}

// The lane holds no open primitive any more (as far as this thread knows).
void closePrimitive(DglThread *thread)
{
    if (!thread->open.client)
        return;
    thread->open.client = 0;
    thread->open.ended = loopNowMs();
    loopCancel(thread->open.timer);
    thread->open.timer = nullptr;
    lanesHeldOpen--;
}

// Whether the lane holds a primitive open that the client's requests for it
// wait behind: another client's, not denied for overstaying.
bool heldOpenFor(const DglThread *thread, const ProxyClient *client)
{
    return thread && thread->open.client && (!client || client->index != thread->open.client) &&
           !dGLHoldDenied(thread->instance, thread->open.client);
}

// Frees what was made of a thread that never ran.
void discard(DglThread *thread)
{
    closePrimitive(thread);
    free(thread->lane.scratch);
    loopCancel(thread->watcher);
    if (thread->eventFd >= 0)
        close(thread->eventFd);
    delete thread;
}

// Every client that waited for a frame is read again, in the order they
// began to wait, and those whose frame was just done after them all: the
// first to come hands over the next frame, so GL clients take turns rather
// than the fastest drawing all. Those whose own frame still runs elsewhere
// stay paused.
void resumeWaiters()
{
    std::vector<ProxyClient *> waiters;
    for (ProxyClient *client = clientList; client; client = client->next) {
        if (client->glWaiting != waitingForFrame)
            continue;
        try {
            waiters.push_back(client);
        } catch (const std::bad_alloc &) {
            // Out of memory: the rest in the list's order.
            client->glWaiting = 0;
            xmainUpdateFlowControl(client);
        }
    }
    std::sort(waiters.begin(), waiters.end(),
              [](const ProxyClient *a, const ProxyClient *b) { return a->glTicket < b->glTicket; });
    for (ProxyClient *client : waiters) {
        client->glWaiting = 0;
        xmainUpdateFlowControl(client);
    }
    for (ProxyClient *client = clientList; client; client = client->next) {
        if (client->glWaiting != frameDoneWaiting)
            continue;
        client->glWaiting = 0;
        xmainResumeBehindOthers(client);
    }
}

// Whether a lane held for a snapshot still works: the snapshot waits for
// it, and the held lanes that went idle meanwhile may take work again.
bool heldLaneWorks()
{
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next)
        for (const DglThread *thread = instance->thread; thread; thread = thread->next)
            if (thread->heldForSnapshot && thread->inFlight)
                return true;
    return false;
}

// Ends a job the GL thread ran: its log entries, and its client, once none
// of its requests is left there, is read again (after those that waited).
void endJob(DglThread *thread, Job *job)
{
    if (job->changesNames)
        thread->namesInFlight--;
    learnPrimitive(thread, job);
    if (!--thread->inFlight) {
        jobsRunning--;
        thread->framesOf = nullptr;
        if (thread->heldForSnapshot && !thread->heldForCopy && heldLaneWorks())
            thread->heldForSnapshot = false;
    }
    for (const HeldEntry &entry : job->held)
        logEmit(entry.channel, entry.sourceFile, entry.line, logFormat("%s", entry.text.c_str()));
    // The recordings that flush at a swap see the frame's end now.
    if (job->kind == JobKind::swap && recordingCount)
        trellFlushOnSwap();
    for (ProxyClient *client = clientList; client; client = client->next) {
        if (client != job->owner)
            continue;
        // The model learns what the library made before the client hears
        // of it; for a client gone, its share groups' records went with it.
        // The work is the client's own: its tags are found by it.
        ProxyClient *served = currentClient;
        currentClient = client;
        for (const auto &work : job->atEnd)
            work();
        currentClient = served;
        writeAnswers(job, client);
        if (client->glFramesAhead && !--client->glFramesAhead && client->glWaiting == frameRunning)
            client->glWaiting = frameDoneWaiting;
        break;
    }
    if (job == &thread->finish) {
        thread->finishInFlight = false;
        // Nothing reached the library since: an image read waits for none.
        if (thread->handed == thread->finishAt)
            thread->finished = true;
    }
    if (job == &thread->release || job == &thread->finish)
        job->held.clear();
    else
        delete job;
}

// The jobs run so far; with wait, until none is left in flight.
void endJobs(DglThread *thread, bool wait)
{
    while (thread->inFlight) {
        std::deque<Job *> done;
        {
            std::unique_lock<std::mutex> lock(thread->mutex);
            if (wait)
                thread->ran.wait(lock, [thread] { return !thread->done.empty(); });
            done.swap(thread->done);
        }
        if (done.empty())
            return;
        for (Job *job : done)
            endJob(thread, job);
    }
}

// The lane's thread; NULL when it has none.
DglThread *laneThread(const DglInstance *instance, uint32_t laneKey)
{
    for (DglThread *thread = instance->thread; thread; thread = thread->next)
        if (thread->laneKey == laneKey && !thread->parked)
            return thread;
    return NULL;
}

// The thread of the lane the tag's context runs on; NULL for none yet or a
// tag not bound.
DglThread *tagThread(const DglInstance *instance, uint32_t tag)
{
    return dGLTagInUse(instance, tag) ? laneThread(instance, instance->tags[tag].lane) : NULL;
}

// The lane's thread, started when it has none; NULL when none can be had,
// which a later request tries again. The instance's Display is
// the proxy's own Xlib connection, opened with Xlib's locks on (libX11 1.8
// initialises threads by itself), which every lane's library calls share.
DglThread *threadOf(DglInstance *instance, uint32_t laneKey)
{
    if (instance->threadFailed)
        return NULL;
    if (DglThread *known = laneThread(instance, laneKey))
        return known;
    for (DglThread *thread = instance->thread; thread; thread = thread->next) {
        if (thread->parked) {
            thread->parked = false;
            thread->laneKey = laneKey;
            instance->threadRefused = 0;
            return thread;
        }
    }
    auto *thread = new (std::nothrow) DglThread;
    if (!thread) {
        threadRefused(instance, logOutOfMemory(__FILE__, __LINE__));
        return NULL;
    }
    if (dglHandOverFaults.noThread)
        errno = EMFILE;
    else
        thread->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (thread->eventFd >= 0)
        thread->watcher = loopAddReadWatcher(thread->eventFd, frameDone, thread);
    if (!thread->watcher) {
        threadRefused(instance, thread->eventFd < 0 ? msgErrno(errno) : "no poll slot");
        discard(thread);
        return NULL;
    }
    // Signals stay the main thread's.
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    try {
        thread->instance = instance;
        thread->laneKey = laneKey;
        thread->thread = std::thread(threadMain, thread);
    } catch (const std::system_error &failure) {
        pthread_sigmask(SIG_SETMASK, &kept, NULL);
        threadRefused(instance, failure.what());
        discard(thread);
        return NULL;
    }
    pthread_sigmask(SIG_SETMASK, &kept, NULL);
    thread->next = instance->thread;
    instance->thread = thread;
    instance->threadRefused = 0;
    return thread;
}

// false when the queue could not grow: the job is the caller's again.
bool hand(DglThread *thread, Job *job)
{
    bool first;
    try {
        std::lock_guard<std::mutex> lock(thread->mutex);
        first = thread->queue.empty();
        thread->queue.push_back(job);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!thread->inFlight++)
        jobsRunning++;
    thread->handed++;
    if (job != &thread->finish)
        thread->finished = false;
    if (first)
        thread->wake.notify_one();
    return true;
}

// The tag has been made current before: the first time synchronises the
// client's link on the main thread.
bool tagReady(const DglInstance *instance, uint32_t tag)
{
    return dGLTagInUse(instance, tag) && !instance->tags[tag].fresh;
}

// The lane holds work of others than the client: what its thread runs is
// not only the client's own frames.
bool busyForOthers(const DglThread *thread, const ProxyClient *client)
{
    if (!thread || !thread->inFlight)
        return false;
    return !client || thread->framesOf != client || thread->inFlight != client->glFramesAhead;
}

// The lane whose thread holds the client's frames; NULL when none does or
// that lane holds others' work as well.
DglThread *framesThread(const ProxyClient *client)
{
    for (DglInstance *instance = dglGlobals.instances; instance; instance = instance->next)
        for (DglThread *thread = instance->thread; thread; thread = thread->next)
            if (thread->inFlight && thread->framesOf == client)
                return thread->inFlight == client->glFramesAhead ? thread : NULL;
    return NULL;
}

Job *newJob(JobKind kind, uint32_t tag)
{
    if (dglHandOverFaults.noJob)
        return NULL;
    auto *job = new (std::nothrow)
        Job{kind, tag, 0, {}, currentClient, 0, {}, {}, {}, nullptr, 0, {}, {}, false, -1};
    if (!job)
        return NULL;
    try {
        job->clientIndex = currentClient ? currentClient->index : 0;
        job->sequence = currentClient ? uint16_t(currentClient->requestCount) : 0;
        job->clientName = scrClientName(currentClient);
    } catch (const std::bad_alloc &) {
        delete job;
        return NULL;
    }
    return job;
}

// The job behind the lane's, this thread's context let go of first when it
// is one of that lane's and the lane was idle; false, the job deleted, when
// there was no room.
bool handOver(DglInstance *instance, DglThread *thread, Job *job)
{
    uint32_t mine = dGLLane(instance).currentTag;
    if (!thread->inFlight && mine &&
        (!dGLTagInUse(instance, mine) || instance->tags[mine].lane == thread->laneKey)) {
        instance->entryPoints.glXMakeCurrent(instance->display, None, NULL);
        dGLLane(instance).currentTag = 0;
    }
    if (!hand(thread, job)) {
        delete job;
        return false;
    }
    return true;
}

// A library call of no client's behind the lane's work: the lane's requests
// wait for it as everyone's. false when it could not be handed over.
bool handCall(DglInstance *instance, DglThread *thread, std::function<void(DglInstance *)> work)
{
    Job *job = newJob(JobKind::call, 0);
    if (!job)
        return false;
    job->owner = nullptr;
    job->work = std::move(work);
    return handOver(instance, thread, job);
}

// The lane's thread lets go of its current context, its work ended first.
void takeFrom(DglThread *thread)
{
    endJobs(thread, true);
    if (!thread->lane.currentTag)
        return;
    // Without room for it the context stays there, and making it current
    // here fails with an X error of its own.
    if (hand(thread, &thread->release))
        endJobs(thread, true);
    else
        logOutOfMemory(__FILE__, __LINE__);
}

bool dGLDetachRender(DglInstance *instance, uint32_t tag, const uint8_t *start, const uint8_t *end,
                     bool large)
{
    // The state copy's own commands run here: the shadows must learn
    // nothing of them, and a job's end would come after the copy.
    if (proxyState->extensions.glx.copyInProgress)
        return false;
    // One walk over a frame's commands on this thread: whether they may go,
    // and whether they name programs or shaders.
    bool names = false;
    if (large ? !dGLRenderLargeDetachable(start, uint32_t(end - start))
              : !dGLRenderDetachable(start, end, &names))
        return false;
    uint8_t minor = large ? X_GLXRenderLarge : X_GLXRender;
    bool refused;
    DglThread *thread = mayDetach(instance, tag, &refused);
    if (!thread)
        return refused && refuseHere(minor);
    if (large)
        names = dGLRenderNamesObjects(start, end, true);
    // The names map by what the jobs before made: one that may have made or
    // deleted some ends here first (followsFrames held such a frame back).
    if (names && thread->namesInFlight)
        endJobs(thread, true);
    Job *job = newJob(large ? JobKind::renderLarge : JobKind::render, tag);
    if (!job)
        return refuseHere(minor);
    try {
        job->commands.assign(start, end);
    } catch (const std::bad_alloc &) {
        delete job;
        return refuseHere(minor);
    }
    if (names)
        dGLMapRenderNames(instance, tag, job->commands.data(),
                          job->commands.data() + job->commands.size(), large);
    return detach(instance, thread, job) || refuseHere(minor);
}

void dGLCarryPrimitive(DglInstance *instance, uint32_t tag)
{
    if (onGlThread || !currentClient || !dGLLane(instance).inBeginEnd ||
        proxyState->extensions.glx.copyInProgress || !tagReady(instance, tag) ||
        currentClient->glFramesAhead)
        return;
    DglThread *thread = threadOf(instance, instance->tags[tag].lane);
    if (!thread || thread->inFlight)
        return;
    Job *job = newJob(JobKind::call, tag);
    if (!job)
        return;
    // The library keeps the primitive with the context, which the lane's
    // thread makes current at its next use there.
    job->work = [](DglInstance *on) { dGLLane(on).inBeginEnd = 1; };
    if (detach(instance, thread, job))
        dGLLane(instance).inBeginEnd = 0;
}

bool dGLDetachSwap(DglInstance *instance, uint32_t tag, uint32_t drawable)
{
    // A swap on the GL thread runs there already.
    if (onGlThread)
        return false;
    bool refused;
    DglThread *thread = mayDetach(instance, tag, &refused);
    if (!thread)
        return refused && refuseHere(X_GLXSwapBuffers);
    Job *job = newJob(JobKind::swap, tag);
    if (!job)
        return refuseHere(X_GLXSwapBuffers);
    job->drawable = drawable;
    return detach(instance, thread, job) || refuseHere(X_GLXSwapBuffers);
}

void dGLAtJobEnd(std::function<void()> work)
{
    if (!threadJob) {
        work();
        return;
    }
    try {
        threadJob->atEnd.push_back(std::move(work));
    } catch (const std::bad_alloc &) {
        logOutOfMemory(__FILE__, __LINE__);
    }
}

bool dGLSingleDetachable(uint8_t minor)
{
    // GetString is answered from the features; the object singles whose
    // names map through the shadows (170-180, 195-202) and DeleteBuffers
    // (186), which the shadows follow, wait for the thread to be idle, so
    // that they map by what the jobs before them made.
    if (minor >= X_GLsop_NewList && minor <= X_GLsop_GetMinmaxParameteriv)
        return minor != X_GLsop_GetString;
    return (minor >= 160 && minor <= 169) || (minor >= 187 && minor <= 194);
}

bool dGLDetachRequest(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length,
                      DglRequestRunner runner)
{
    bool refused;
    DglThread *thread = mayDetach(instance, tag, &refused);
    if (!thread)
        return refused && refuseHere(request[1], request, length);
    Job *job = newJob(JobKind::request, tag);
    if (!job)
        return refuseHere(request[1], request, length);
    try {
        job->commands.assign(request, request + length);
    } catch (const std::bad_alloc &) {
        delete job;
        return refuseHere(request[1], request, length);
    }
    job->runner = runner;
    bool changes = job->changesNames = changesNames(request, length);
    if (!detach(instance, thread, job))
        return refuseHere(request[1], request, length);
    if (changes)
        thread->namesInFlight++;
    return true;
}

DglHandOver dGLDetachCreation(DglInstance *instance, uint32_t lane, const uint8_t *request,
                              uint32_t length, uint8_t error,
                              std::function<bool(DglInstance *)> work)
{
    if (onGlThread || !currentClient || proxyState->extensions.glx.copyInProgress)
        return DglHandOver::here;
    DglThread *thread = threadOf(instance, lane);
    if (!thread)
        return DglHandOver::refused;
    Job *job = newJob(JobKind::call, 0);
    if (!job)
        return DglHandOver::refused;
    try {
        job->commands.assign(request, request + length);
        job->work = [work = std::move(work), error](DglInstance *on) {
            if (!work(on) && error)
                holdError(error, 0);
        };
    } catch (const std::bad_alloc &) {
        delete job;
        return DglHandOver::refused;
    }
    // The lane may hold others' work too (a destroy handed there): it stays
    // theirs to the others' requests, which wait for it as before.
    bool others = busyForOthers(thread, currentClient);
    if (!handOver(instance, thread, job))
        return DglHandOver::refused;
    if (!others)
        thread->framesOf = currentClient;
    currentClient->glTicket = 0;
    if (++currentClient->glFramesAhead >= framesAheadLimit)
        pauseOwner(currentClient);
    return DglHandOver::handed;
}

void dGLSettle(DglInstance *instance)
{
    if (onGlThread || !instance)
        return;
    // Another client's lane is not waited for: its requests that need it
    // waited in their input (xprotoRequestWaits). Whatever follows may reach
    // the library here.
    for (DglThread *thread = instance->thread; thread; thread = thread->next) {
        thread->finished = false;
        if (!busyForOthers(thread, currentClient))
            endJobs(thread, true);
    }
}

void dGLTakeLibrary(DglInstance *instance)
{
    if (onGlThread || !instance)
        return;
    for (DglThread *thread = instance->thread; thread; thread = thread->next)
        if (!busyForOthers(thread, currentClient))
            takeFrom(thread);
}

void dGLTakeTag(DglInstance *instance, uint32_t tag)
{
    if (onGlThread || !instance)
        return;
    if (DglThread *thread = tagThread(instance, tag))
        takeFrom(thread);
    dGLTakeLibrary(instance);
}

bool dGLBusy(const DglInstance *instance)
{
    if (onGlThread || !instance)
        return false;
    for (const DglThread *thread = instance->thread; thread; thread = thread->next)
        if (thread->inFlight)
            return true;
    return false;
}

bool dGLLaneNeedsFinish(const DglInstance *instance, uint32_t lane)
{
    // One holding a primitive open is finished on its own thread only
    // (finishBeforeImage): here its context would finish inside the
    // primitive, as a client's error, and its count would go undrawn.
    const DglThread *thread = laneThread(instance, lane);
    return !thread || (!thread->inFlight && !thread->finished && !thread->open.client);
}

bool dGLDefer(DglInstance *instance, uint32_t lane, std::function<void(DglInstance *)> work)
{
    // An idle lane's library is this thread's to use at once, but for one
    // holding a primitive open: its state is its thread's to clear.
    DglThread *thread = instance ? laneThread(instance, lane) : NULL;
    if (onGlThread || !thread || (!thread->inFlight && !thread->open.client))
        return false;
    return handCall(instance, thread, std::move(work));
}

uint32_t dGLDrawableLane(const DglInstance *instance, uint32_t drawable)
{
    for (uint32_t tag = instance->tagCount; tag >= 1; tag--) {
        const DglTagSlot &slot = instance->tags[tag];
        if (!slot.context || (slot.draw != drawable && slot.read != drawable))
            continue;
        const DglThread *thread = laneThread(instance, slot.lane);
        if (thread && thread->inFlight)
            return slot.lane;
    }
    return UINT32_MAX;
}

void dGLDropFrames(DglInstance *instance, uint32_t tag)
{
    DglThread *thread = instance ? tagThread(instance, tag) : NULL;
    if (onGlThread || !thread || !thread->inFlight)
        return;
    std::vector<Job *> dropped;
    {
        std::lock_guard<std::mutex> lock(thread->mutex);
        for (auto at = thread->queue.begin(); at != thread->queue.end();) {
            if ((*at)->kind != JobKind::call && (*at)->kind != JobKind::release &&
                (*at)->tag == tag) {
                try {
                    dropped.push_back(*at);
                } catch (const std::bad_alloc &) {
                    break; // the rest runs, on a context that goes after it
                }
                at = thread->queue.erase(at);
            } else {
                ++at;
            }
        }
    }
    for (Job *job : dropped) {
        job->held.clear();
        job->primitiveAfter = -1;
        endJob(thread, job);
    }
    if (!thread->inFlight)
        resumeWaiters();
}

void dGLReloadWhenIdle(DglInstance *instance)
{
    for (DglThread *thread = instance->thread; thread; thread = thread->next) {
        if (thread->inFlight) {
            thread->reloadWhenIdle = true;
            return;
        }
    }
}

void dGLWhenLaneIdle(DglInstance *instance, uint32_t lane, std::function<void()> work)
{
    DglThread *thread = laneThread(instance, lane);
    if (!onGlThread && thread && thread->inFlight) {
        try {
            thread->whenIdle.push_back(std::move(work));
            return;
        } catch (const std::bad_alloc &) {
            // Out of memory: the lane is waited for instead.
            endJobs(thread, true);
        }
    }
    work();
}

void dGLWhenIdle(DglInstance *instance, std::function<void()> work)
{
    for (DglThread *thread = instance->thread; thread && !onGlThread; thread = thread->next) {
        if (!thread->inFlight)
            continue;
        // Asked again once that lane is idle, for the others.
        dGLWhenLaneIdle(instance, thread->laneKey,
                        [instance, work = std::move(work)] { dGLWhenIdle(instance, work); });
        return;
    }
    work();
}

bool dGLOnThread()
{
    return onGlThread;
}

const char *dGLClientName()
{
    if (onGlThread)
        return threadJob ? threadJob->clientName.c_str() : "?";
    return scrClientName(currentClient);
}

uint32_t dGLClientIndex()
{
    if (onGlThread)
        return threadJob ? threadJob->clientIndex : 0;
    return currentClient ? currentClient->index : 0;
}
