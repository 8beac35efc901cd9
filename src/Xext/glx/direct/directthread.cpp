// The GL thread of a direct instance and the hand-over of frames to it.
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directvendor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xproto.h>
// After Xproto.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>
#include <X11/extensions/shmproto.h>

#include "Proxy/model/resource.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xproto.h"
#include "Proxy/extregistry.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "Xext/extblock.h"
#include "Xext/glx/direct/directobjects.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/indirect/glxindirect.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/tags.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/units.h"
#include "xhelpers/misc.h"

namespace {

struct HeldEntry {
    LogChannel *channel;
    const char *sourceFile;
    int line;
    std::string text;
};

enum class JobKind : uint8_t { render, renderLarge, swap, release, finish, call, request };

// A reply or X error a request made on the GL thread, written by the main
// thread when the request's job ends.
struct HeldAnswer {
    uint8_t minor;     // of a reply
    uint8_t errorCode; // 0: a reply
    uint32_t badValue;
    const char *layout;
    std::vector<uint8_t> bytes;
};

struct Job {
    JobKind kind;
    uint32_t tag;
    uint32_t drawable;
    std::vector<uint8_t> commands;
    ProxyClient *owner; // compared with the live clients only, never followed
    uint32_t clientIndex;
    std::string clientName;
    std::vector<HeldEntry> held;
    std::function<void(DglInstance *)> work; // of a call
    // Of a request: its runner, the client's sequence number for it, and
    // what it answered.
    DglRequestRunner runner;
    uint16_t sequence;
    std::vector<HeldAnswer> answers;
    // The main thread's bookkeeping of what the library answered
    // (dGLAtJobEnd), run when the job ends there.
    std::vector<std::function<void()>> atEnd;
    // A request that may make or delete program and shader names the
    // shadows map (DglThread::namesInFlight).
    bool changesNames;
    // The lane's inBeginEnd once the job ran there; -1: it did not run.
    int8_t primitiveAfter;
};

// ProxyClient::glWaiting
constexpr uint8_t waitingForFrame = 1, frameRunning = 2, frameDoneWaiting = 3;
// Requests of one client the GL thread may hold at once: two frames (a
// GLXRender and its swap each), so that it draws the next while the main
// thread hears of the last, and no client queues more than that ahead of
// the others.
constexpr uint8_t framesAheadLimit = 4;

thread_local bool onGlThread = false;
thread_local Job *threadJob = nullptr;
// Lanes whose GL thread runs a job the main thread has not settled.
uint32_t jobsRunning = 0;
uint8_t hookedMajor = 0;
// The library handle of a client's GLX context id; 0 for none.
uint32_t (*contextHandleOf)(uint32_t id) = NULL;
uint32_t lastTicket = 0;
// Threads let go of at a reset or exit while the library still worked for
// them: they end by themselves when it returns.
std::atomic<uint32_t> threadsLetGo{0};
// The lanes of clients that left are numbered apart from clients' indices.
constexpr uint32_t departedLanes = 0x80000000;
uint32_t lastDeparted = 0;
// The client whose snapshot waits for the lanes (drainBeforeSnapshot), by
// index; 0: none, and no lane is held for one.
uint32_t snapshotWaiter = 0;
// The state copy's reads a snapshot waits for once the lanes drained
// (dGLSetSnapshotReads); NULL: the copy reads the library itself.
DglSnapshotReads snapshotReads = NULL;
// Lanes whose thread holds a client's primitive open (DglThread::open).
uint32_t lanesHeldOpen = 0;

} // namespace

thread_local DglLane *dglThreadLane = nullptr;
DglHandOverFaults dglHandOverFaults = {};

// A lane's GL thread: one per client that made a share group's first
// context (DglContextHandle::lane), so that what the library does for one
// client holds no other.
struct DglThread {
    DglThread *next = nullptr;       // DglInstance::thread
    DglInstance *instance = nullptr; // whose lane it is
    uint32_t laneKey = 0;            // DglContextHandle::lane
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake; // a job, or the stop
    std::condition_variable ran;  // a job ran
    std::deque<Job *> queue;      // under mutex: handed, not yet taken by the thread
    std::deque<Job *> done;       // under mutex: run, not yet ended here
    bool stop = false;            // under mutex
    bool letGo = false;           // under mutex: nobody waits for it any more
    uint32_t inFlight = 0;        // main thread: handed and not yet ended here
    // Main thread: the frames in flight are this client's (none: only calls).
    ProxyClient *framesOf = nullptr;
    // Main thread: the instance lost its last library resource while the
    // thread worked; it reloads once the thread is idle.
    bool reloadWhenIdle = false;
    // Main thread: dGLWhenIdle's work, run when inFlight is next 0.
    std::vector<std::function<void()>> whenIdle;
    Job release = {JobKind::release, 0, 0,  {}, nullptr, 0, {}, {}, {},
                   nullptr,          0, {}, {}, false,   -1};
    // The lane's drawing finished before an image of the display is read
    // (finishBeforeImage); finishAt: the jobs handed when it was; finished:
    // nothing reached the lane's library since, so a read waits for none.
    Job finish = {JobKind::finish, 0, 0, {}, nullptr, 0, {}, {}, {}, nullptr, 0, {}, {}, false, -1};
    bool finishInFlight = false;
    bool finished = false;
    uint32_t handed = 0;
    uint32_t finishAt = 0;
    // Main thread: held for a waiting snapshot, the lane takes no new work
    // (drainBeforeSnapshot).
    bool heldForSnapshot = false;
    // Main thread: the state copy read ahead on the lane (dGLReadForSnapshot):
    // held until the snapshot is taken, as what it read must still hold then.
    bool heldForCopy = false;
    // Main thread: the thread outlived its lane and waits, idle, for the
    // instance's next lane (laneKey then matches none).
    bool parked = false;
    // Main thread: requests handed that may make or delete the names the
    // shadows map (Job::changesNames), not yet ended here. A frame naming
    // programs or shaders maps them at its hand-over, so it follows none.
    uint32_t namesInFlight = 0;
    // The executors' state on the GL thread (its currentTag is the tag
    // current there); the main thread reads it only while the thread is idle.
    DglLane lane = {};
    // Main thread: the primitive a client left open on the lane, learnt when
    // the job that left it so ends here. Its client goes on drawing there;
    // the others' GLX requests that need the lane, and a snapshot, wait until
    // it ends, for beginTimeout at most (heldOpenFor).
    struct {
        uint32_t client = 0; // by index; 0: none is open
        uint32_t tag = 0;
        std::string name; // the client's, for the warning
        // Loop clock: since when its client holds the lane, and when its last
        // primitive there ended; lastClient: whose that was.
        int64_t since = 0;
        int64_t ended = 0;
        uint32_t lastClient = 0;
        Order *timer = nullptr; // armed once someone waits for the lane
    } open;
    int eventFd = -1;
    Order *watcher = nullptr;
};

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

// The lane's thread; NULL when it has none.
DglThread *laneThread(const DglInstance *instance, uint32_t laneKey)
{
    for (DglThread *thread = instance->thread; thread; thread = thread->next)
        if (thread->laneKey == laneKey && !thread->parked)
            return thread;
    return NULL;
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

// The thread of the lane the tag's context runs on; NULL for none yet or a
// tag not bound.
DglThread *tagThread(const DglInstance *instance, uint32_t tag)
{
    return dGLTagInUse(instance, tag) ? laneThread(instance, instance->tags[tag].lane) : NULL;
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
        ahead = thread && thread->inFlight;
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

namespace {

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

} // namespace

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

namespace {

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
